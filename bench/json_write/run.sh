#!/usr/bin/env bash
# Runs the JSON writing benchmark against the release build in $BUILD and
# prints each writer's figure beside RapidJSON's Writer and nlohmann/json's
# dump, with the ratios: interleaved pairs, every writer measured once a
# round, ours before the references (figure.py gbench_rounds).
set -euo pipefail
: "${BUILD:?BUILD must name the release build folder}"
. "$(cd "$(dirname "$0")" && pwd)/../common/figure.sh"
bin="$BUILD/bench/json_write/json_write_bench"
[ -x "$bin" ] || { echo "missing $bin (configure with -DQV_BENCH=ON)"; exit 1; }
python3 - "$bin" <<'PY'
import os, sys
sys.path.insert(0, os.environ["QV_BENCH_COMMON"])
from figure import figure_pairs, gbench_rounds, median
runs = gbench_rounds([sys.argv[1], "--benchmark_min_time=0.2"])
fig = {k: [r["bytes_per_second"] / 1e6 for r in v] for k, v in runs.items()}
print(f"{'data':<15}{'writer':<18}{'MB/s':>9}{'rapidjson MB/s':>16}{'ratio':>7}{'nlohmann MB/s':>15}{'ratio':>7}")
for s in ["compare_1000", "listing_10000"]:
    rj = fig.get(f"{s}/rapidjson_writer")
    nl = fig.get(f"{s}/nlohmann_dump")
    for o in ["SJSONSerializer", "JDSerializer", "JSONCategories"]:
        me = fig.get(f"{s}/{o}")
        if me and rj and nl:
            m, r, n = median(me), median(rj), median(nl)
            print(f"{s:<15}{o:<18}{m:>9.1f}{r:>16.1f}{m/r:>7.2f}{n:>15.1f}{m/n:>7.2f}")
            figure_pairs(f"{o} writes {s}", "MB/s", "RapidJSON Writer", ">=0.5", me, rj)
            figure_pairs(f"{o} writes {s}", "MB/s", "nlohmann/json dump", ">=1.0", me, nl)
PY
