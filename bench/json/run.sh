#!/usr/bin/env bash
# Runs the JSON reading benchmark against the release build in $BUILD and
# prints each figure beside RapidJSON's and nlohmann/json's with the ratios:
# interleaved pairs, every reader measured once a round, ours before the
# references (figure.py gbench_rounds).
set -euo pipefail
: "${BUILD:?BUILD must name the release build folder}"
. "$(cd "$(dirname "$0")" && pwd)/../common/figure.sh"
bin="$BUILD/bench/json/json_bench"
[ -x "$bin" ] || { echo "missing $bin (configure with -DQV_BENCH=ON)"; exit 1; }
python3 - "$bin" <<'PY'
import os, sys
sys.path.insert(0, os.environ["QV_BENCH_COMMON"])
from figure import figure_pairs, gbench_rounds, median
runs = gbench_rounds([sys.argv[1], "--benchmark_min_time=0.2"])
mbs = {k: [r["bytes_per_second"] / 1e6 for r in v] for k, v in runs.items()}
allocs = {k: median([r.get("allocs_per_doc", 0.0) for r in v]) for k, v in runs.items()}
sets = ["compare_1000", "listing_10000", "error_bodies"]
ours = ["SJSONDeserializer", "JSONDecoder"]
print(f"{'data':<15}{'reader':<19}{'MB/s':>9}{'allocs/doc':>12}{'rapidjson MB/s':>16}{'ratio':>7}{'nlohmann MB/s':>15}{'ratio':>7}")
for s in sets:
    rj = mbs.get(f"{s}/rapidjson_dom")
    nl = mbs.get(f"{s}/nlohmann_json")
    for o in ours:
        me = mbs.get(f"{s}/{o}")
        if not (me and rj and nl):
            continue
        m, r, n = median(me), median(rj), median(nl)
        print(f"{s:<15}{o:<19}{m:>9.1f}{allocs[f'{s}/{o}']:>12.1f}{r:>16.1f}{m/r:>7.2f}{n:>15.1f}{m/n:>7.2f}")
        figure_pairs(f"{o} reads {s}", "MB/s", "RapidJSON DOM", ">=0.8", me, rj)
        figure_pairs(f"{o} reads {s}", "MB/s", "nlohmann/json", ">=1.0", me, nl)
    if rj and nl:
        print(f"{'':<15}{'(allocs/doc: rapidjson':<19} {allocs[f'{s}/rapidjson_dom']:.1f}, nlohmann {allocs[f'{s}/nlohmann_json']:.1f})")
PY
