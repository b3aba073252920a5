# Two headless Quorva clients of one devcloud account beside two Syncthing
# instances, given the same generated tree in the same run (bench/twoclients/
# run.sh). Every figure is a time until the receiving side holds every file
# byte for byte; the clock starts when the tree begins to be written.
#   python3 twoclients.py QUORVA [FILES]
import hashlib
from http.client import HTTPException
import os
import random
import shutil
import socket
import subprocess
import sys
import threading
import time
import urllib.request
import xml.etree.ElementTree as ET

sys.path.insert(0, os.environ["QV_BENCH_COMMON"])
from figure import figure_failed, figure_pairs  # noqa: E402
from qvclients import (TREE, Client, DevCloud, Holder, cloud_holds, copy_into, http, log,  # noqa: E402
                       make_tree, new_user, work_folder, write_stage)

QUORVA = sys.argv[1]
FILES = int(sys.argv[2]) if len(sys.argv) > 2 else 4000
UPDATE_SHARE = 0.30
TIMEOUT = float(os.environ.get("TWOCLIENTS_TIMEOUT", "1800"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# --- Quorva -----------------------------------------------------------------

PERIOD = 30.0        # a compare pass every 30 s ...
PASS_CHANGES = 3000  # ... of at most 3 pages of 1,000 changes


class Compares:
    """Every compare of the root the clients send, polled from devcloud's
    request record while the run goes on (the record keeps only its latest
    requests, and the uploads would push the early compares out)."""

    def __init__(self, cloud):
        self.cloud = cloud
        self.entries = []  # (wall time, token, cursor), in the order the service got them
        self.seq = 0
        self.lock = threading.Lock()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.poll, daemon=True)
        self.thread.start()

    def fetch(self):
        got = self.cloud.hook("GET", f"requests?since={self.seq}&method=COMPARE")["requests"]
        with self.lock:
            for e in got:
                self.seq = max(self.seq, e["seq"])
                target = e["target"]
                if target != "/" and not target.startswith("/?"):
                    continue  # another root (a team or a share); the bench has none
                headers = {k.lower(): v for k, v in e["headers"]}
                token = headers.get("authorization", "").rpartition(":")[0]
                cursor = int(headers.get("x-qv-version", "0") or 0)
                if target.startswith("/?sc="):
                    cursor = int(urllib.request.unquote(target[len("/?sc="):]).split(".")[1])
                self.entries.append((e["time"], token, cursor))

    def poll(self):
        while not self.done.wait(0.5):
            try:
                self.fetch()
            except (OSError, HTTPException):
                pass  # devcloud going away at the end of a round

    def tokens(self):
        with self.lock:
            return {t for _, t, _ in self.entries}

    def wait_for_one(self, what, known=frozenset()):
        """The tokens of the first compares sent with a token not in `known`."""
        deadline = time.monotonic() + 120
        while not self.tokens() - known:
            if time.monotonic() > deadline:
                raise RuntimeError(f"{what} made no compare")
            time.sleep(0.2)
        return self.tokens() - known

    def passes_between(self, since, until, skip_tokens):
        """Passes of the receiver from `since` to `until`: its compares, the
        calls of one pass being sent one after the other."""
        with self.lock:
            times = sorted(t for t, tok, _ in self.entries if since <= t <= until and tok not in skip_tokens)
        return sum(1 for i, t in enumerate(times) if i == 0 or t - times[i - 1] > PERIOD / 3)

    def first_pass(self, since, skip_tokens):
        """Wall time of the first compare of the receiver (the tokens not in
        skip_tokens) after `since` that found changes: the last one sent from
        the cursor the receiver stood at when the phase began; None when the
        receiver made no compare."""
        self.fetch()
        with self.lock:
            mine = [(t, c) for t, tok, c in self.entries if t >= since and tok not in skip_tokens]
        if not mine:
            return None
        # The receiver holds the change, so one of these found it; the next
        # compare, from the moved cursor, may not have come yet.
        start_cursor = mine[0][1]
        moved = next((i for i, (_, c) in enumerate(mine) if c != start_cursor), len(mine))
        return mine[moved - 1][0]


def changes_since(cloud, user, version):
    """Entries the service changed after mount version `version`: the feed
    keeps one change per entry, so these are the changes a client pages."""
    reply = cloud.hook("GET", "tree?username=" + urllib.request.quote(user))
    return sum(1 for n in reply["nodes"] if n["version"] > version), reply["version"]


def mount_version(cloud, user):
    return cloud.hook("GET", "tree?username=" + urllib.request.quote(user))["version"]


def floor_of(measured, changes, first_wait):
    """The timetable's share of a figure: the wait for the receiver's first
    pass that found the change, then one period for each further pass the
    change count needs."""
    passes = max(1, -(-changes // PASS_CHANGES))
    floor = first_wait + (passes - 1) * PERIOD
    return {"measured": measured, "changes": changes, "passes": passes, "first": first_wait,
            "floor": floor, "beyond": measured - floor}


def phase_floor(compares, cloud, user, version, start_wall, measured, skip_tokens, what):
    changes, _ = changes_since(cloud, user, version)
    first = compares.first_pass(start_wall, skip_tokens)
    if first is None:
        raise RuntimeError(f"{what}: no compare of the receiver found the change")
    f = floor_of(measured, changes, first - start_wall)
    # More passes than the count needs: the first ones found only part of
    # the change (the writer was still at it), each further one costs a period.
    f["taken"] = compares.passes_between(first, start_wall + measured, skip_tokens)
    log(f"Quorva: {what}: {changes} changes, {f['passes']} pass(es) needed, {f['taken']} taken, first pass "
        f"{f['first']:.1f} s after the change: floor {f['floor']:.1f} s, beyond it {f['beyond']:.1f} s")
    return f

def run_quorva(work, stage, manifest, stage2, manifest2, changed):
    cloud = DevCloud(work)
    compares = Compares(cloud)
    out = {}
    try:
        user, password = new_user(cloud, 1)
        a = Client(QUORVA, work, "a", cloud, user, password)
        b = None
        try:
            # The writer's compares are told from the receiver's by the token
            # of each sign-in.
            writer = compares.wait_for_one("the first client")
            b = Client(QUORVA, work, "b", cloud, user, password)
            # The receiver's first pass, at its start, is over before the tree
            # is written, as on a computer that has been running: otherwise
            # it falls among the first uploads, finds a few of them, and the
            # rest waits a period longer than the change count needs.
            compares.wait_for_one("the second client", writer)
            version = mount_version(cloud, user)
            start, start_wall = time.monotonic(), time.time()
            copy_into(stage, a.tree, sorted(manifest))
            out["tree"] = Holder(b.tree, manifest, TIMEOUT).wait(start, "Quorva tree")
            log(f"Quorva: tree on the second client after {out['tree']:.1f} s")
            out["tree_floor"] = phase_floor(compares, cloud, user, version, start_wall, out["tree"], writer, "tree")
            version = mount_version(cloud, user)
            start, start_wall = time.monotonic(), time.time()
            copy_into(stage2, a.tree, changed)
            out["update"] = Holder(b.tree, manifest2, TIMEOUT).wait(start, "Quorva update")
            log(f"Quorva: update on the second client after {out['update']:.1f} s")
            out["update_floor"] = phase_floor(compares, cloud, user, version, start_wall, out["update"], writer,
                                              "update")
        finally:
            a.stop()
            if b is not None:
                b.stop()
        # Each direction alone: a new account, one client writing until the
        # service holds the tree, then a new client reading it all.
        user, password = new_user(cloud, 2)
        a = Client(QUORVA, work, "up", cloud, user, password)
        try:
            start = time.monotonic()
            copy_into(stage, a.tree, sorted(manifest))
            while cloud_holds(cloud, user, manifest) < len(manifest):
                if time.monotonic() - start > TIMEOUT:
                    raise RuntimeError("Quorva upload: the service lacks files")
                time.sleep(0.3)
            out["up"] = time.monotonic() - start
            log(f"Quorva: upload alone {out['up']:.1f} s")
        finally:
            a.stop()
        start, start_wall = time.monotonic(), time.time()
        b = Client(QUORVA, work, "down", cloud, user, password)
        try:
            out["down"] = Holder(b.tree, manifest, TIMEOUT).wait(start, "Quorva download")
            log(f"Quorva: download alone {out['down']:.1f} s (from the start of the client)")
            # The only client now: every compare is the receiver's, the first
            # one lists the whole account.
            out["down_floor"] = phase_floor(compares, cloud, user, 0, start_wall, out["down"], set(), "download")
        finally:
            b.stop()
    finally:
        compares.done.set()
        cloud.stop()
    return out


# --- Syncthing --------------------------------------------------------------

class Syncthing:
    """One instance: its own home, listening and serving its GUI/REST on
    127.0.0.1 only, discovery, relays, NAT and usage reports off."""

    def __init__(self, work, name):
        self.home = os.path.join(work, "st-" + name)
        self.folder = os.path.join(work, "st-sync-" + name)
        os.makedirs(self.folder)
        r = subprocess.run(["syncthing", "generate", "--home=" + self.home, "--no-default-folder"],
                           capture_output=True, text=True, check=True)
        self.id = next(w for line in (r.stdout + r.stderr).splitlines() if "Device ID:" in line
                       for w in [line.split("Device ID:")[1].strip()])
        self.gui = free_port()
        self.listen = free_port()
        self.apikey = hashlib.sha256(os.urandom(32)).hexdigest()[:32]
        self.proc = None

    def configure(self, peer):
        path = os.path.join(self.home, "config.xml")
        root = ET.parse(path).getroot()
        gui = root.find("gui")
        gui.find("address").text = f"127.0.0.1:{self.gui}"
        gui.find("apikey").text = self.apikey
        opts = root.find("options")
        for tag, value in (("globalAnnounceEnabled", "false"), ("localAnnounceEnabled", "false"),
                           ("relaysEnabled", "false"), ("natEnabled", "false"), ("startBrowser", "false"),
                           ("urAccepted", "-1"), ("crashReportingEnabled", "false"),
                           ("autoUpgradeIntervalH", "0")):
            opts.find(tag).text = value
        for la in opts.findall("listenAddress"):
            opts.remove(la)
        la = ET.SubElement(opts, "listenAddress")
        la.text = f"tcp://127.0.0.1:{self.listen}"
        # The peer, reached at its loopback address only.
        own = root.find("device")
        dev = ET.fromstring(ET.tostring(own))
        dev.set("id", peer.id)
        dev.set("name", "peer")
        dev.find("address").text = f"tcp://127.0.0.1:{peer.listen}"
        root.insert(list(root).index(own) + 1, dev)
        # The folder with the default folder settings, shared with the peer.
        folder = ET.fromstring(ET.tostring(root.find("defaults/folder")))
        folder.set("id", "bench")
        folder.set("label", "bench")
        folder.set("path", self.folder)
        share = ET.SubElement(folder, "device")
        share.set("id", peer.id)
        share.set("introducedBy", "")
        ET.SubElement(share, "encryptionPassword")
        root.insert(0, folder)
        ET.ElementTree(root).write(path)

    def start(self, work, name):
        self.log = open(os.path.join(work, "st-" + name + ".log"), "wb")
        env = dict(os.environ, STNOUPGRADE="1", STNORESTART="1")
        self.proc = subprocess.Popen(["syncthing", "serve", "--home=" + self.home, "--no-browser", "--no-restart",
                                      "--no-upgrade"], stdout=self.log, stderr=subprocess.STDOUT, env=env)

    def rest(self, path):
        return http("GET", f"http://127.0.0.1:{self.gui}/rest/{path}", headers={"X-API-Key": self.apikey})

    def wait_ready(self, peer):
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            try:
                conns = self.rest("system/connections")["connections"]
                status = self.rest("db/status?folder=bench")
                if conns.get(peer.id, {}).get("connected") and status.get("state") == "idle":
                    return
            except OSError:
                pass
            time.sleep(0.3)
        raise RuntimeError("Syncthing did not connect to its peer")

    def stop(self):
        if self.proc:
            self.proc.terminate()
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.log.close()


def run_syncthing(work, stage, manifest, stage2, manifest2, changed):
    a, b = Syncthing(work, "a"), Syncthing(work, "b")
    a.configure(b)
    b.configure(a)
    out = {}
    try:
        a.start(work, "a")
        b.start(work, "b")
        a.wait_ready(b)
        b.wait_ready(a)
        tree_a, tree_b = os.path.join(a.folder, TREE), os.path.join(b.folder, TREE)
        start = time.monotonic()
        copy_into(stage, tree_a, sorted(manifest))
        out["tree"] = Holder(tree_b, manifest, TIMEOUT).wait(start, "Syncthing tree")
        log(f"Syncthing: tree on the second instance after {out['tree']:.1f} s")
        start = time.monotonic()
        copy_into(stage2, tree_a, changed)
        out["update"] = Holder(tree_b, manifest2, TIMEOUT).wait(start, "Syncthing update")
        log(f"Syncthing: update on the second instance after {out['update']:.1f} s")
    finally:
        a.stop()
        b.stop()
    return out


def main():
    with work_folder("qv-twoclients-", os.environ.get("TWOCLIENTS_KEEP") == "1") as work:
        tree = make_tree(29, FILES)
        stage = os.path.join(work, "stage")
        manifest = write_stage(stage, tree, "first")
        total = sum(s for s, _ in manifest.values())
        # The update: 30% of the files written anew, most a little longer.
        rnd = random.Random(30)
        changed = sorted(rnd.sample(sorted(manifest), int(len(manifest) * UPDATE_SHARE)))
        stage2 = os.path.join(work, "stage2")
        sizes = dict(tree)
        manifest2 = dict(manifest)
        manifest2.update(write_stage(stage2, [(rel, sizes[rel] + rnd.randrange(64)) for rel in changed], "second"))
        log(f"tree: {len(manifest)} files, {total / 1e6:.1f} MB; update: {len(changed)} files")

        # Interleaved pairs on a shared machine: each round ours, then
        # Syncthing, each in a work folder of its own.
        rounds = max(5, int(os.environ.get("BENCH_PAIRS", "5")))
        qvs, sts = [], []
        n = len(manifest)
        try:
            for i in range(rounds):
                here = os.path.join(work, f"round{i}")
                os.makedirs(here)
                qvs.append(run_quorva(here, stage, manifest, stage2, manifest2, changed))
                sts.append(run_syncthing(here, stage, manifest, stage2, manifest2, changed))
                shutil.rmtree(here, ignore_errors=True)
        except Exception as e:
            # A round that failed (a client that never held the files, a
            # timeout) fails every figure, each with its line.
            why = f"round {len(sts) + 1}: {e}"
            for name, unit, reference, goal in (
                    (f"two clients, {n} files written on one until the other holds them", "s", "syncthing", "-"),
                    (f"two clients, {len(changed)} of those files rewritten until the other holds them", "s",
                     "syncthing", "-"),
                    (f"two clients, {n} files: time beyond the timetable's floor", "s", "syncthing", "<=1.0"),
                    (f"two clients, {len(changed)} rewritten files: time beyond the timetable's floor", "s",
                     "syncthing", "<=1.0"),
                    (f"upload alone, {n} files until the service holds them", "files/s", "syncthing both ways",
                     ">=1.0"),
                    (f"download alone, {n} files from a new client's start", "files/s", "syncthing both ways", "-"),
                    (f"download alone, {n} files: rate beyond the timetable's floor", "files/s",
                     "syncthing both ways", ">=1.0")):
                figure_failed(name, unit, reference, goal, why)
            raise SystemExit(f"the two-client scenario failed: {why}")

        q = lambda key: [r[key] for r in qvs]
        t = lambda key: [r[key] for r in sts]
        # The whole times carry the waits for the 30 s check timetable, which
        # Syncthing does not keep: shown without a goal; the figures beyond
        # the timetable's floor below judge them.
        figure_pairs(f"two clients, {n} files ({total / 1e6:.0f} MB) written on one until the other holds them",
                     "s", "syncthing", "-", q("tree"), t("tree"))
        figure_pairs(f"two clients, {len(changed)} of those files rewritten until the other holds them",
                     "s", "syncthing", "-", q("update"), t("update"))
        # Beyond the floor: what the engine took besides waiting for its
        # passes (the first one measured, the further ones from the change
        # count), against Syncthing's whole time. The counts named are the
        # last round's.
        for key, what in (("tree", f"two clients, {n} files"), ("update", f"two clients, {len(changed)} rewritten files")):
            f = qvs[-1][key + "_floor"]
            figure_pairs(f"{what}: time beyond the timetable's floor ({f['changes']} changes, {f['passes']} passes "
                         f"needed, {f['taken']} taken, first pass after {f['first']:.1f} s, floor {f['floor']:.1f} s)",
                         "s", "syncthing", "<=1.0", [max(r[key + "_floor"]["beyond"], 0.0) for r in qvs], t(key))
        figure_pairs(f"upload alone, {n} files until the service holds them", "files/s",
                     "syncthing both ways", ">=1.0", [n / v for v in q("up")], [n / v for v in t("tree")])
        figure_pairs(f"download alone, {n} files from a new client's start", "files/s",
                     "syncthing both ways", "-", [n / v for v in q("down")], [n / v for v in t("tree")])
        f = qvs[-1]["down_floor"]
        figure_pairs(f"download alone, {n} files: rate beyond the timetable's floor ({f['changes']} changes, "
                     f"{f['passes']} passes needed, {f['taken']} taken, first pass after {f['first']:.1f} s, "
                     f"floor {f['floor']:.1f} s)", "files/s", "syncthing both ways", ">=1.0",
                     [n / max(r["down_floor"]["beyond"], 0.1) for r in qvs], [n / v for v in t("tree")])

if __name__ == "__main__":
    main()
