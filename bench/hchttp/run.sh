#!/usr/bin/env bash
# HCHTTPRequest against a libcurl multi program: rounds of 4,000 small GETs
# over keep-alive at concurrency 1 and 4 (15 interleaved pairs each), against
# the same loopback server in the same run; then HCHTTP range requests beside curl (see below). Needs
# BUILD=<release build dir configured with -DQV_BENCH=ON>, nginx and curl.
set -euo pipefail
: "${BUILD:?set BUILD to the release build folder}"
. "$(cd "$(dirname "$0")" && pwd)/../common/figure.sh"
bin="$BUILD/bench/hchttp/hchttp_small_gets"
[ -x "$bin" ] || { echo "missing $bin (configure with -DQV_BENCH=ON)"; exit 1; }
# Two cores: the server's threads on one, the client's on the other, each
# thread pinned. Only the process was pinned before, and the scheduler chose
# per round whether the client shared the server's core: curl's one thread
# then answered its server by a switch on the same core (13 us) while our
# three threads mostly crossed cores, and on a loaded machine a wake-up across
# cores waits behind the other core's work (40 us for the bare round trip
# below when the two threads are pinned apart), so the ratio swung 0.15-3.7
# with placement, not with the library. Now each client has one core of its
# own and every request crosses to the server and back once, ours as curl's;
# our two threads (network and main) share the client's core, as they take
# turns and never run at once at width 1.
server_cpu="${HCHTTP_SERVER_CPU:-$(( $(nproc) - 2 ))}"
client_cpu="${HCHTTP_CLIENT_CPU:-$(( $(nproc) - 1 ))}"
pin=()
if command -v taskset >/dev/null && [ "$(nproc)" -ge 2 ]; then
  pin=(env HCHTTP_SERVER_CPUS="$server_cpu" HCHTTP_NETWORK_CPUS="$client_cpu" HCHTTP_MAIN_CPUS="$client_cpu"
       taskset -c "$server_cpu,$client_cpu")
fi
"${pin[@]}" "$bin" "${HCHTTP_BENCH_COUNT:-4000}" "${HCHTTP_BENCH_ROUNDS:-15}"
# What the thread model alone costs a request on the client's core: a bare
# round trip main -> network -> main through eventfd and epoll_wait.
"${pin[@]}" "$BUILD/bench/hchttp/hchttp_hop_floor" 100000
# A file of 512 MiB through HCDataCompressor/HCDataDecompressor between
# files, beside gzip(1), as interleaved pairs: each run streams for a second
# or more through the same fixed buffers at the same level, so half the
# gigabyte of the single run it replaces keeps the measure and the pairs in
# time (HCHTTP_GZIP_MIB=1024 for the gigabyte).
# A failure writes its failing lines there; the ranges still run.
status=0
"$BUILD/bench/hchttp/hchttp_gzip_files" "${HCHTTP_GZIP_MIB:-512}" || status=1

# 1 GiB as 1,024 "Range" requests of 1 MiB, one after the other on one kept
# connection, written from the data callbacks; curl fetches the same ranges
# in the same run, into a file as well. Then again with the main thread
# sleeping 1 ms in every callback, to see what the read-ahead costs in memory.
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../common/nginx.sh"
trap nginx_cleanup EXIT
RANGES="${HCHTTP_RANGES:-1024}"
BLOCK=1048576
mkdir -p "$work/www"
head -c "$((RANGES * BLOCK))" /dev/urandom > "$work/www/big.bin"
chmod 644 "$work/www/big.bin"
nginx_start
url="http://127.0.0.1:$HTTP_PORT/big.bin"
ranges_bin="$BUILD/bench/hchttp/hchttp_range_blocks"
curl_ranges_config "$url" "$RANGES" "$BLOCK" - "$work/ranges.curl"
name="$RANGES x 1 MiB ranges to a file, one connection"
pairs=(); conns=""; curl_conns=""; why=""
for i in $(seq "$BENCH_PAIRS"); do
  line="$("$ranges_bin" "$url" "$RANGES" "$BLOCK" "$work/ours.bin")" || { why="ours failed in run $i"; break; }
  conns="$(echo "$line" | field connections)"
  start=$(date +%s.%N)
  curl_conns="$(curl -s -K "$work/ranges.curl" 2>&1 >"$work/curl.bin" | awk '{s+=$1} END {print s}')"
  end=$(date +%s.%N)
  # Every run's file checked, outside the timed part.
  cmp -s "$work/ours.bin" "$work/www/big.bin" || { why="the ranges fetched in run $i differ from the file served"; break; }
  cmp -s "$work/curl.bin" "$work/www/big.bin" || { why="curl's ranges in run $i differ from the file served"; break; }
  pairs+=("$(echo "$line" | field MBps)" "$(python3 -c "print(f'{$RANGES*$BLOCK/($end-$start)/1e6:.1f}')")")
done
if [ -n "$why" ]; then
  figure_failed "$name" MB/s "curl -K, to a file" ">=0.8" "$why"
  exit 1
fi
# And curl throwing the bytes away, the bound of what a client can reach here.
start=$(date +%s.%N)
curl -s -K "$work/ranges.curl" >/dev/null 2>&1
end=$(date +%s.%N)
discarding="$(python3 -c "print(f'{$RANGES*$BLOCK/($end-$start)/1e6:.1f}')")"
echo "$RANGES x 1 MiB ranges to a file: ours over $conns connection(s), curl over $curl_conns connection(s); curl to /dev/null $discarding MB/s"
figure_pairs "$name" MB/s "curl -K, to a file" ">=0.8" "${pairs[@]}"
line="$("$ranges_bin" "$url" "$RANGES" "$BLOCK" "$work/ours.bin" 1)"
cmp -s "$work/ours.bin" "$work/www/big.bin" || { echo "the slowed ranges differ from the file served"; exit 1; }
echo "the same with 1 ms slept per data callback: $(echo "$line" | field MBps) MB/s, $(echo "$line" | field callbacks) callbacks, peak resident growth $(echo "$line" | field rss_growth_kB) kB"
exit $status
