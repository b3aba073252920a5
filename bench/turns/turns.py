# Two headless Quorva clients of one devcloud account taking turns editing
# the same files a set time apart (bench/turns/run.sh). Each turn one side
# saves every file anew as an editor does (beside it, then renamed over it);
# the clock runs until the other side holds them all byte for byte, and the
# next turn, on the other side, begins the spacing after this one began.
#
# The engine keeps a version in the Trash only when it would survive nowhere
# else, which is the case when two edits race at the service, never when
# they are a minute apart: the figure is the Trash copies both clients made
# in a turn, the worst turn's (a count: any copy fails it), goal 0. Beside it, the copies the sync scenario test kept, where three
# clients' edits do race.
#   python3 turns.py QUORVA [SCENARIO_TEST]
# TURNS (BENCH_PAIRS, at least 5), TURNS_SPACING (60 s), TURNS_FILES (200), TURNS_SETTLE (35 s: a
# compare period and a little more after the last turn), TURNS_TIMEOUT (600 s
# for one wait), TURNS_KEEP=1 keeps the work folder.
import os
import random
import shutil
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

sys.path.insert(0, os.environ["QV_BENCH_COMMON"])
from figure import figure_failed, figure_pairs, figure_worst  # noqa: E402
from qvclients import (Client, DevCloud, Holder, cloud_holds, copy_into, log, make_tree, new_user,  # noqa: E402
                       work_folder, write_stage)

QUORVA = sys.argv[1]
SCENARIO = sys.argv[2] if len(sys.argv) > 2 else ""
# Each turn is one pair of the turn figure: never fewer than five.
TURNS = max(5, int(os.environ.get("TURNS", os.environ.get("BENCH_PAIRS", "5"))))
SPACING = float(os.environ.get("TURNS_SPACING", "60"))
FILES = int(os.environ.get("TURNS_FILES", "200"))
SETTLE = float(os.environ.get("TURNS_SETTLE", "35"))
TIMEOUT = float(os.environ.get("TURNS_TIMEOUT", "600"))

# The engine's log lines when it keeps a version in the Trash: the local
# file replaced by the service's, or the service's replaced by the local one.
KEPT = ("本地文件已移到废纸篓，由云端版本替换:", "云端版本已移到废纸篓，由本地文件替换:")


def scenario_copies(work):
    """[(case, copies kept or None, passed)] of the scenario test's enabled
    seeds, or None when the test program is not built."""
    if not SCENARIO or not os.access(SCENARIO, os.X_OK):
        return None
    out = os.path.join(work, "scenario.xml")
    env = dict(os.environ)
    env.pop("XDG_DATA_HOME", None)  # its Trash under the test's own home
    env["HOME"] = os.path.join(work, "scenario-home")
    os.makedirs(env["HOME"])
    with open(os.path.join(work, "scenario.log"), "wb") as logf:
        try:
            subprocess.run([SCENARIO, "--gtest_filter=Seeds/SyncScenario.*", "--gtest_output=xml:" + out],
                           stdout=logf, stderr=subprocess.STDOUT, env=env, timeout=1200)
        except subprocess.TimeoutExpired:
            pass
    cases = []
    if not os.path.exists(out):
        return cases
    for case in ET.parse(out).getroot().iter("testcase"):
        value = case.get("trash_copies")
        for prop in case.iter("property"):
            if prop.get("name") == "trash_copies":
                value = prop.get("value")
        passed = case.find("failure") is None and case.get("result", "completed") == "completed"
        cases.append((case.get("name").rpartition("/")[2], int(value) if value is not None else None, passed))
    return cases


def final_state(cloud, user, clients, manifest):
    """What differs from the last turn's files: on each client (missing or
    other content, files beyond them) and on the service."""
    wrong = []
    for c in clients:
        left = Holder(c.tree, manifest, TIMEOUT).missing()
        if left:
            wrong.append(f"{c.name}: {left} files without the last turn's content")
        extra = sorted(set(files_below(c.tree)) - set(manifest))
        if extra:
            wrong.append(f"{c.name}: {len(extra)} files beyond the tree: {', '.join(extra[:5])}")
    held = cloud_holds(cloud, user, manifest)
    if held != len(manifest):
        wrong.append(f"service: {len(manifest) - held} files without the last turn's content")
    return wrong


def files_below(root):
    """Relative paths of the files below root that the engine syncs (no hidden names)."""
    out = []
    for folder, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if not d.startswith(".")]
        out += [os.path.relpath(os.path.join(folder, f), root) for f in files if not f.startswith(".")]
    return out


def trashed(*clients):
    return sum(len(c.trashed()) for c in clients)


def per_turn(trash_at):
    """The Trash copies each turn made, from the Trash counted before each
    turn after the first and once at the end; the first turn's count holds
    those of the first sync too, the last's those of the settling time."""
    return [n - (trash_at[i - 1] if i else 0) for i, n in enumerate(trash_at)]


def run_turns(work):
    tree = make_tree(31, FILES)
    cloud = DevCloud(work)
    out = {"turns": [], "trash_at": []}
    try:
        user, password = new_user(cloud, 1)
        a = Client(QUORVA, work, "a", cloud, user, password)
        b = None
        try:
            b = Client(QUORVA, work, "b", cloud, user, password)
            # The files on both, and on the service.
            start = time.monotonic()
            manifest = write_stage(os.path.join(work, "stage0"), tree, "first")
            copy_into(os.path.join(work, "stage0"), a.tree, sorted(manifest))
            took = Holder(b.tree, manifest, TIMEOUT).wait(start, "the first tree")
            log(f"{len(manifest)} files on both clients after {took:.1f} s")
            sizes = dict(tree)
            rnd = random.Random(32)
            for t in range(TURNS):
                if t > 0:
                    # The Trash before this turn: what the last turn (and the time after it) made.
                    out["trash_at"].append(trashed(a, b))
                side, other = (a, b) if t % 2 == 0 else (b, a)
                stage = os.path.join(work, f"stage{t + 1}")
                manifest = write_stage(stage, [(rel, sizes[rel] + rnd.randrange(64)) for rel in sorted(sizes)],
                                       f"turn {t + 1}")
                begin = time.monotonic()
                copy_into(stage, side.tree, sorted(manifest))
                took = Holder(other.tree, manifest, TIMEOUT).wait(begin, f"turn {t + 1}")
                out["turns"].append(took)
                log(f"turn {t + 1}: {side.name} saved {len(manifest)} files, {other.name} holds them after {took:.1f} s")
                shutil.rmtree(stage, ignore_errors=True)
                if t + 1 < TURNS:
                    left = begin + SPACING - time.monotonic()
                    if left > 0:
                        time.sleep(left)
                    else:
                        log(f"turn {t + 1} took longer than the spacing: the next one begins at once")
            # The service too, then a compare period and more, so that a
            # pass coming after the last turn is seen too.
            start = time.monotonic()
            while cloud_holds(cloud, user, manifest) < len(manifest):
                if time.monotonic() - start > TIMEOUT:
                    break
                time.sleep(0.3)
            time.sleep(SETTLE)
            out["wrong"] = final_state(cloud, user, (a, b), manifest)
        finally:
            a.stop()
            if b is not None:
                b.stop()
        out["copies"] = {c.name: c.trashed() for c in (a, b)}
        out["trash_at"].append(sum(len(v) for v in out["copies"].values()))
        out["lines"] = {c.name: c.log_lines(*KEPT) for c in (a, b)}
    finally:
        cloud.stop()
    return out


def main():
    with work_folder("qv-turns-", os.environ.get("TURNS_KEEP") == "1") as work:
        scenario = scenario_copies(work)
        if scenario is None:
            log(f"scenario: {SCENARIO or 'the scenario test'} is not built here, its count of Trash copies is left out")
        else:
            if not scenario:
                log("scenario: the test program ended without a report (see scenario.log with TURNS_KEEP=1)")
            for name, kept, passed in scenario:
                log(f"scenario {name}: {'no count' if kept is None else kept} Trash copies kept where three clients' "
                    f"edits race{'' if passed else ' (the case failed: see scenario.log with TURNS_KEEP=1)'}")
        log(f"{TURNS} turns of {FILES} files, {SPACING:.0f} s apart")
        if scenario is not None:
            counted = [f"{name} kept {kept}" for name, kept, _ in scenario if kept is not None]
            beside = f" (the sync scenario, edits racing: {', '.join(counted) or 'no count'})"
        else:
            beside = " (the sync scenario's count left out: not built)"
        trash_name = (f"two clients taking turns, {FILES} files saved on one then the other {SPACING:.0f} s apart, "
                      f"{TURNS} turns: Trash copies made in a turn, the worst{beside}")
        turn_name = f"two clients taking turns, {FILES} files: each turn until the other holds them all"
        try:
            r = run_turns(work)
        except Exception as e:
            # A client that did not sign in, a turn that never arrived: both figures fail, with a line each.
            figure_failed(trash_name, "copies", "files saved", "<=0", e)
            figure_failed(turn_name, "s", "turn spacing", "<=1.0", e)
            raise SystemExit(f"the turns failed: {e}")

        copies = sum(len(v) for v in r["copies"].values())
        for name in sorted(r["copies"]):
            log(f"client {name}: {len(r['copies'][name])} items in its Trash, {len(r['lines'][name])} log lines of a "
                f"version kept")
            for line in r["lines"][name]:
                log(f"  {name}: {line}")
            for item in r["copies"][name]:
                log(f"  {name} Trash: {item}")
        counts = per_turn(r["trash_at"])
        log(f"Trash copies by turn: {', '.join(map(str, counts))} ({copies} in all)")
        late = [f"turn {i + 1} ({t:.1f} s)" for i, t in enumerate(r["turns"]) if t > SPACING]
        if r["wrong"]:
            for w in r["wrong"]:
                log("final state: " + w)
        else:
            log("final state: both clients and the service hold the last turn's files")
        wrong = "; ".join(r["wrong"])
        # A count that must be 0: each turn is one run against the files it
        # saved, and the worst turn is the figure.
        if wrong:
            figure_failed(trash_name, "copies", "files saved", "<=0", wrong)
        else:
            figure_worst(trash_name, "copies", "files saved", "<=0", counts, FILES)
        # Each turn against the spacing is one pair: the ratio is the median
        # turn's, the highest pair the slowest turn's; a turn past the spacing
        # (the next one began before the other side held the files) fails the
        # figure, whatever the median.
        turns = ", ".join(f"{t:.1f}" for t in r["turns"])
        if late or wrong:
            figure_failed(turn_name, "s", "turn spacing", "<=1.0",
                          f"longer than the spacing of {SPACING:.0f} s: {', '.join(late)}" if late else wrong)
        else:
            figure_pairs(f"{turn_name} (turns {turns} s, slowest {max(r['turns']):.1f} s)", "s", "turn spacing",
                         "<=1.0", r["turns"], [SPACING] * len(r["turns"]))
        if late:
            raise SystemExit(f"longer than the spacing of {SPACING:.0f} s: {', '.join(late)}")
        if r["wrong"]:
            raise SystemExit("the clients and the service do not all hold the last turn's files")

if __name__ == "__main__":
    main()
