# Imported by the benchmarks' Python parts: figure(...) prints the summary line
# of bench/common/figure.h (and appends it to $QV_BENCH_SUMMARY) through the
# bench_figure tool of the build in $BUILD; figure_pairs(...) does it for
# interleaved pairs (ours[i] measured just before reference[i]),
# figure_worst(...) for a limit or a count judged by its worst run, and
# figure_failed(...) writes the failing line of a figure that could not be
# measured.
import json
import os
import subprocess
import sys


def _tool():
    return os.path.join(os.environ["BUILD"], "bench", "common", "bench_figure")


def figure(name, ours, unit, reference, reference_value, goal):
    sys.stdout.flush()
    subprocess.run([_tool(), name, repr(float(ours)), unit, reference, repr(float(reference_value)), goal], check=True)


def figure_pairs(name, unit, reference, goal, ours, theirs):
    if len(ours) != len(theirs):
        raise ValueError(f"{name}: {len(ours)} runs of ours against {len(theirs)} of the reference")
    args = []
    for o, r in zip(ours, theirs):
        args += [repr(float(o)), repr(float(r))]
    sys.stdout.flush()
    subprocess.run([_tool(), "--pairs", name, unit, reference, goal] + args, check=True)


def figure_worst(name, unit, reference, goal, ours, limit):
    args = []
    for o in ours:
        args += [repr(float(o)), repr(float(limit))]
    sys.stdout.flush()
    subprocess.run([_tool(), "--worst", name, unit, reference, goal] + args, check=True)


def figure_failed(name, unit, reference, goal, why):
    sys.stdout.flush()
    subprocess.run([_tool(), "--failed", name, unit, reference, goal, str(why)], check=True)


def gbench_rounds(command, rounds=None):
    """Runs a Google Benchmark program `rounds` times (BENCH_PAIRS, at least 5),
    each run measuring every benchmark once in the order it registers them,
    so that ours and the reference of one round are measured one after the
    other. Returns {run_name: [the run's result dict of each round]}."""
    rounds = rounds or max(5, int(os.environ.get("BENCH_PAIRS", "5")))
    out = {}
    for _ in range(rounds):
        res = subprocess.run(command + ["--benchmark_repetitions=1", "--benchmark_format=json"],
                             check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        for b in json.loads(res.stdout)["benchmarks"]:
            if b.get("run_type", "iteration") == "iteration":
                out.setdefault(b["run_name"], []).append(b)
    return out


def median(values):
    v = sorted(values)
    n = len(v)
    return v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2
