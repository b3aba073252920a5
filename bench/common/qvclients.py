# Imported by the benchmarks that drive headless Quorva clients of one
# devcloud account (bench/twoclients, bench/turns): devcloud and its test
# hooks, a client with a home of its own, a generated tree, and the wait
# until a folder holds a manifest of files byte for byte.
import contextlib
import hashlib
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

TREE = "bench-tree"  # the tree's folder inside each sync folder

WORDS = ["core", "net", "util", "io", "parse", "test", "doc", "lib", "src", "include", "ui", "db", "crypto",
         "http", "json", "zip", "img", "font", "log", "cfg"]
CHINESE = ["资料", "文档", "源代码", "测试", "工具", "图片", "配置", "模块", "说明", "备份", "网络", "数据"]
EXTS = [".c", ".h", ".cpp", ".py", ".md", ".txt", ".json", ".xml", ".sh", ".html"]


def log(*a):
    print(*a, flush=True)


@contextlib.contextmanager
def work_folder(prefix, keep):
    """A temporary folder for a run, removed afterwards unless `keep`."""
    work = tempfile.mkdtemp(prefix=prefix)
    try:
        yield work
    finally:
        if keep:
            log("work folder kept:", work)
        else:
            shutil.rmtree(work, ignore_errors=True)


# --- the tree -------------------------------------------------------------

def make_tree(seed, count):
    """(relative path, size) of a source-shaped tree: nested folders, some
    Chinese names, most files a few KiB, some hundreds of KiB, a few MiB."""
    rnd = random.Random(seed)
    folders = [""]
    for _ in range(max(8, count // 18)):
        parent = rnd.choice(folders)
        if parent.count("/") >= 5:
            continue
        name = rnd.choice(CHINESE) if rnd.random() < 0.2 else rnd.choice(WORDS)
        name += str(rnd.randrange(100)) if rnd.random() < 0.5 else ""
        folders.append((parent + "/" if parent else "") + name)
    folders = sorted(set(folders))
    files = {}
    big = max(1, count // 400)        # a few MiB: 10 of 4,000
    medium = max(1, count // 25)      # hundreds of KiB: 160 of 4,000
    while len(files) < count:
        n = len(files)
        if n < big:
            size = rnd.randrange(1 << 20, 4 << 20)
        elif n < big + medium:
            size = rnd.randrange(100 << 10, 600 << 10)
        else:
            size = int(rnd.lognormvariate(8.3, 0.9)) + 1  # median about 4 KiB
            size = min(size, 64 << 10)
        stem = (rnd.choice(CHINESE) + rnd.choice(CHINESE)) if rnd.random() < 0.15 else rnd.choice(WORDS) + "_" + rnd.choice(WORDS)
        name = stem + str(rnd.randrange(1000)) + rnd.choice(EXTS)
        folder = rnd.choice(folders)
        files[(folder + "/" if folder else "") + name] = size
    return sorted(files.items())


def content(seed, path, size):
    """Bytes of a file, the same for the same seed and path."""
    return random.Random(f"{seed}:{path}").randbytes(size)


def write_stage(stage, tree, seed):
    manifest = {}
    for rel, size in tree:
        data = content(seed, rel, size)
        p = os.path.join(stage, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)
        manifest[rel] = (len(data), hashlib.sha1(data).hexdigest())
    return manifest


def copy_into(stage, target, rels):
    """Writes the staged files into the sync folder as a user's copy would."""
    for rel in rels:
        src = os.path.join(stage, rel)
        dst = os.path.join(target, rel)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        tmp = os.path.join(os.path.dirname(dst), ".bench-" + os.path.basename(dst))
        shutil.copyfile(src, tmp)
        os.replace(tmp, dst)


def sha1_file(path):
    h = hashlib.sha1()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


class Holder:
    """Polls a folder until it holds every file of the manifest byte for byte;
    a file is hashed again only when its size or mtime changed."""

    def __init__(self, root, manifest, timeout):
        self.root = root
        self.manifest = manifest
        self.timeout = timeout
        self.seen = {}  # rel -> (size, mtime_ns, sha1)

    def missing(self):
        left = 0
        for rel, (size, digest) in self.manifest.items():
            p = os.path.join(self.root, rel)
            try:
                st = os.stat(p)
            except OSError:
                left += 1
                continue
            if st.st_size != size:
                left += 1
                continue
            key = (st.st_size, st.st_mtime_ns)
            old = self.seen.get(rel)
            if old is None or old[:2] != key:
                try:
                    old = key + (sha1_file(p),)
                except OSError:
                    left += 1
                    continue
                self.seen[rel] = old
            if old[2] != digest:
                left += 1
        return left

    def wait(self, start, what):
        last = None
        while True:
            left = self.missing()
            if left == 0:
                return time.monotonic() - start
            if time.monotonic() - start > self.timeout:
                raise RuntimeError(f"{what}: {left} files still missing after {self.timeout:.0f} s")
            if left != last:
                last = left
            time.sleep(0.2)


def http(method, url, body=None, headers=None, timeout=30):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(url, data=data, method=method, headers=dict(headers or {}))
    if data is not None:
        req.add_header("Content-Type", "application/json")
    with urllib.request.urlopen(req, timeout=timeout) as r:
        raw = r.read()
    return json.loads(raw) if raw else None


# --- devcloud and the clients -----------------------------------------------

class DevCloud:
    def __init__(self, work):
        self.data = os.path.join(work, "devcloud")
        os.makedirs(self.data)
        self.err = open(os.path.join(work, "devcloud.log"), "wb")
        self.proc = subprocess.Popen([sys.executable, "-m", "devcloud", "--data", self.data, "--port", "0", "--test-hooks"],
                                     stdout=subprocess.PIPE, stderr=self.err)
        line = self.proc.stdout.readline().decode()
        if "listening on" not in line:
            raise RuntimeError("devcloud did not start: " + line)
        self.url = line.split()[-1]

    def hook(self, method, path, body=None):
        return http(method, f"{self.url}/_test/{path}", body)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(30)
        self.err.close()


class Client:
    """One `Quorva --headless` (the program `prog`) with a home and XDG
    folders of its own, so its Trash is its own too; its output goes to a log."""

    def __init__(self, prog, work, name, cloud, user, password):
        self.name = name
        self.home = os.path.join(work, "home-" + name)
        sync = os.path.join(work, "sync-" + name)
        os.makedirs(self.home, exist_ok=True)
        os.makedirs(sync, exist_ok=True)
        self.logpath = os.path.join(work, name + ".log")
        self.out = open(self.logpath, "wb")
        env = {k: os.environ[k] for k in ("PATH", "TMPDIR") if k in os.environ}
        data = os.path.join(self.home, ".local", "share")
        env.update(HOME=self.home, LANG="C.UTF-8", XDG_DATA_HOME=data,
                   XDG_CONFIG_HOME=os.path.join(self.home, ".config"), XDG_CACHE_HOME=os.path.join(self.home, ".cache"))
        self.trash = os.path.join(data, "Trash")
        self.proc = subprocess.Popen([prog, "--headless", "--server", cloud.url, "--user", user, "--password", password,
                                      "--sync-folder", sync], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
        self.folder = None
        ready = threading.Event()

        def pump():
            for raw in self.proc.stdout:
                self.out.write(raw)
                self.out.flush()
                line = raw.decode("utf-8", "replace").rstrip("\n")
                if self.folder is None and line.startswith("Quorva: sync folder "):
                    self.folder = line[len("Quorva: sync folder "):]
                    ready.set()
            ready.set()

        self.reader = threading.Thread(target=pump, daemon=True)
        self.reader.start()
        if not ready.wait(120) or self.folder is None:
            raise RuntimeError(f"client {name} did not sign in; see {self.logpath}")
        self.tree = os.path.join(self.folder, TREE)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(120)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(10)
        self.out.close()

    def trashed(self):
        """Names of the items in this client's home Trash."""
        try:
            return sorted(os.listdir(os.path.join(self.trash, "files")))
        except FileNotFoundError:
            return []

    def log_lines(self, *markers):
        """Lines of the client's output so far that hold one of `markers`."""
        with open(self.logpath, "rb") as f:
            lines = f.read().decode("utf-8", "replace").splitlines()
        return [line for line in lines if any(m in line for m in markers)]


def cloud_holds(cloud, user, manifest):
    """Files of the manifest the service holds with the right SHA-1."""
    nodes = cloud.hook("GET", "tree?username=" + urllib.request.quote(user))["nodes"]
    held = {}
    marker = "/" + TREE + "/"
    for n in nodes:
        if n["dir"]:
            continue
        p = "/" + n["path"].lstrip("/")
        i = p.find(marker)
        if i >= 0:
            held[p[i + len(marker):]] = (n["filesize"], (n["filehash"] or "").lower())
    return sum(1 for rel, (size, digest) in manifest.items() if held.get(rel) == (size, digest))


def new_user(cloud, n):
    user, password = f"bench{os.getpid()}_{n}@example.test", f"pw {n}"
    cloud.hook("POST", "user", {"username": user, "password": password})
    return user, password


