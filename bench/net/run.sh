#!/usr/bin/env bash
# HTTP read stream against curl, same run, same loopback nginx:
#  - a 1 GiB download to a file over HTTP and over HTTPS (interleaved pairs);
#  - 1,000 sequential 1 MiB range requests over one kept connection.
# Needs BUILD (a Release build with -DQV_BENCH=ON), nginx, curl, openssl.
set -euo pipefail
: "${BUILD:?BUILD must name the release build directory}"
. "$(cd "$(dirname "$0")" && pwd)/../common/figure.sh"
BIN="$BUILD/bench/net/net_bench"
[ -x "$BIN" ] || { echo "missing $BIN"; exit 1; }
SIZE_MB="${NET_BENCH_MB:-1024}"
RANGES="${NET_BENCH_RANGES:-1000}"
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../common/nginx.sh"
trap nginx_cleanup EXIT
mkdir -p "$work/www"
head -c "$((SIZE_MB * 1024 * 1024))" /dev/urandom > "$work/www/big.bin"
chmod 644 "$work/www/big.bin"
nginx_start

bytes=$((SIZE_MB * 1024 * 1024))
for scheme in http https; do
  port=$HTTP_PORT; ca=(); cacurl=()
  if [ $scheme = https ]; then port=$HTTPS_PORT; ca=("$work/cert.pem"); cacurl=(--cacert "$work/cert.pem"); fi
  url="$scheme://localhost:$port/big.bin"
  ours=(); theirs=()
  pairs=()
  for _ in $(seq "$BENCH_PAIRS"); do
    line="$("$BIN" download "$url" "$work/ours.bin" "${ca[@]}")"
    t="$(curl -s "${cacurl[@]}" -o "$work/curl.bin" -w '%{speed_download}' "$url")"
    pairs+=("$(echo "$line" | field MBps)" "$(python3 -c "print(f'{float($t)/1e6:.1f}')")")
  done
  cmp -s "$work/ours.bin" "$work/www/big.bin" || { echo "download over $scheme differs from the file served"; exit 1; }
  figure_pairs "read stream: download ${SIZE_MB} MiB to a file over $scheme" MB/s "curl -o" ">=0.9" "${pairs[@]}"
  rm -f "$work/ours.bin" "$work/curl.bin"
done

# Range requests, interleaved pairs: ours, then curl with one --next per
# range (it keeps its connection). Ours checks each range's status and
# length itself; curl's are checked from its write-out.
name="read stream: $RANGES sequential 1 MiB range requests"
cfg="$work/ranges.curl"
curl_ranges_config "http://127.0.0.1:$HTTP_PORT/big.bin" "$RANGES" 1048576 /dev/null "$cfg"
pairs=(); why=""
for i in $(seq "$BENCH_PAIRS"); do
  line="$("$BIN" ranges "http://127.0.0.1:$HTTP_PORT/big.bin" "$RANGES" 1048576)" || { why="ours failed in run $i"; break; }
  ours_conn="$(echo "$line" | field connections)"
  start=$(date +%s.%N)
  curl -s -K "$cfg" 2>"$work/ranges.out" >/dev/null || { why="curl failed in run $i"; break; }
  end=$(date +%s.%N)
  curl_conns="$(awk '{s+=$1} END {print s}' "$work/ranges.out")"
  bad="$(awk '$2 != 206 || $3 != 1048576' "$work/ranges.out" | wc -l)"
  [ "$(wc -l < "$work/ranges.out")" -eq "$RANGES" ] && [ "$bad" -eq 0 ] || { why="curl's ranges in run $i were not all 206 of 1 MiB"; break; }
  pairs+=("$(echo "$line" | field requests_per_s)" "$(python3 -c "print(f'{$RANGES/($end-$start):.1f}')")")
done
if [ -n "$why" ]; then
  figure_failed "$name" req/s "curl -K, to /dev/null" ">=0.8" "$why"
  exit 1
fi
echo "$RANGES sequential 1 MiB range requests: ours over $ours_conn connection(s), curl over $curl_conns connection(s)"
figure_pairs "$name" req/s "curl -K, to /dev/null" ">=0.8" "${pairs[@]}"
