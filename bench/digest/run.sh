#!/usr/bin/env bash
# Digest benchmarks: file SHA-1 of a 1 GiB file against `openssl dgst -sha1`
# (and `sha1sum` once, for the record), and CRC-32 against zlib, measured as
# interleaved pairs in the same run.
# Needs BUILD=<release build dir configured with -DQV_BENCH=ON>.
set -euo pipefail
: "${BUILD:?set BUILD to the release build folder}"
. "$(cd "$(dirname "$0")" && pwd)/../common/figure.sh"
bin="$BUILD/bench/digest"
for t in digest_filesha1 digest_crc32; do
  [ -x "$bin/$t" ] || { echo "missing $bin/$t (configure with -DQV_BENCH=ON)"; exit 1; }
done

tmp="$(mktemp -d "${TMPDIR:-/tmp}/digest-bench.XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
file="$tmp/1gib"
size=$((1 << 30))
head -c "$size" /dev/urandom > "$file"
cat "$file" > /dev/null  # every tool reads from the page cache

mbs() { awk -v s="$size" -v t="$1" 'BEGIN { printf "%.1f", s / 1e6 / t }'; }

ours4k_hash=$("$bin/digest_filesha1" "$file" 4096 | cut -c1-40)
ours1m_hash=$("$bin/digest_filesha1" "$file" 1048576 | cut -c1-40)
ossl_hash=$(openssl dgst -sha1 -r "$file" | cut -c1-40)
sum_hash=$(sha1sum "$file" | cut -c1-40)
if [ "$ours4k_hash" != "$ossl_hash" ] || [ "$ours1m_hash" != "$ossl_hash" ] || [ "$ours4k_hash" != "$sum_hash" ]; then
  echo "hash mismatch: ours $ours4k_hash / $ours1m_hash openssl $ossl_hash sha1sum $sum_hash"; exit 1
fi

# Interleaved pairs: each of our runs is followed by an openssl run.
pairs4k=(); pairs1m=()
for _ in $(seq "$BENCH_PAIRS"); do
  pairs4k+=("$(mbs "$(wall_time "$bin/digest_filesha1" "$file" 4096)")" "$(mbs "$(wall_time openssl dgst -sha1 "$file")")")
  pairs1m+=("$(mbs "$(wall_time "$bin/digest_filesha1" "$file" 1048576)")" "$(mbs "$(wall_time openssl dgst -sha1 "$file")")")
done
echo "file SHA-1 of 1 GiB (page cache warm; MB/s of $BENCH_PAIRS pairs, ours then openssl dgst -sha1)"
echo "  chunk 4096:    ${pairs4k[*]}"
echo "  chunk 1048576: ${pairs1m[*]}"
echo "  sha1sum once: $(mbs "$(wall_time sha1sum "$file")") MB/s"
figure_pairs "file SHA-1 1 GiB, chunk 4096" MB/s "openssl dgst -sha1" ">=0.95" "${pairs4k[@]}"
figure_pairs "file SHA-1 1 GiB, chunk 1048576" MB/s "openssl dgst -sha1" ">=0.95" "${pairs1m[@]}"

echo "CRC-32 (same buffer, in process; pairs of rounds, ours then zlib)"
python3 - "$bin/digest_crc32" <<'PY'
import os, sys
sys.path.insert(0, os.environ["QV_BENCH_COMMON"])
from figure import figure_pairs, gbench_rounds, median
runs = gbench_rounds([sys.argv[1], "--benchmark_min_time=0.3"])
mbs = {k: [r["bytes_per_second"] / 1e6 for r in v] for k, v in runs.items()}
for size in ("4096", "1048576", "67108864"):
    ours = mbs["BM_NSDataExpand_crc32/" + size]
    ref = mbs["BM_zlib_crc32/" + size]
    print(f"  {size:>9} bytes   crc32 {median(ours):9.1f} MB/s   zlib crc32 {median(ref):9.1f} MB/s")
    figure_pairs(f"CRC-32 of {size} bytes", "MB/s", "zlib crc32", ">=0.9", ours, ref)
c = mbs.get("BM_NSDataExpand_crc32c/1048576")
if c:
    print(f"  other polynomial (CRC-32C, byte table) {median(c):.1f} MB/s (no reference)")
PY
