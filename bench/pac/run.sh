#!/usr/bin/env bash
# PAC evaluation: 2,000 distinct http URLs through a ~200 KB script of 3,000
# shExpMatch rules, beside the same URLs cached by origin, same run.
# Needs BUILD (a Release build with -DQV_BENCH=ON).
set -euo pipefail
: "${BUILD:?BUILD must name the release build folder}"
bin="$BUILD/bench/pac/pac_bench"
[ -x "$bin" ] || { echo "missing $bin (configure with -DQV_BENCH=ON)"; exit 1; }
"$bin" "${PAC_BENCH_URLS:-2000}" "${PAC_BENCH_HOSTS:-20}" "${PAC_BENCH_RULES:-3000}"
