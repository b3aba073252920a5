# Sourced by benchmark scripts: figure <figure> <ours> <unit> <reference>
# <reference value> <goal> prints the summary line of bench/common/figure.h
# (and appends it to $QV_BENCH_SUMMARY) through the bench_figure tool;
# figure_pairs <figure> <unit> <reference> <goal> <ours> <ref> [<ours> <ref>...]
# does it for interleaved pairs; figure_worst (same arguments, each run
# beside its limit) judges a limit or a count by its worst run;
# figure_failed <figure> <unit> <reference> <goal> <why> writes the failing
# line of a figure that could not be measured. BENCH_PAIRS is how many pairs
# to measure.
# The scripts' Python parts import figure.py from $QV_BENCH_COMMON.
: "${BUILD:?set BUILD to the release build folder}"
QV_BENCH_FIGURE="$BUILD/bench/common/bench_figure"
[ -x "$QV_BENCH_FIGURE" ] || { echo "missing $QV_BENCH_FIGURE (configure with -DQV_BENCH=ON)"; exit 1; }
QV_BENCH_COMMON="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
export QV_BENCH_COMMON
BENCH_PAIRS="${BENCH_PAIRS:-5}"
[ "$BENCH_PAIRS" -ge 5 ] || { echo "BENCH_PAIRS must be at least 5"; exit 1; }
figure() { "$QV_BENCH_FIGURE" "$@"; }
figure_pairs() { "$QV_BENCH_FIGURE" --pairs "$@"; }
figure_worst() { "$QV_BENCH_FIGURE" --worst "$@"; }
figure_failed() { "$QV_BENCH_FIGURE" --failed "$@"; }
# wall_time <command...>: the wall time of one run in seconds, its output discarded.
wall_time() {
  local t0 t1
  t0=$(date +%s.%N); "$@" > /dev/null; t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }'
}
