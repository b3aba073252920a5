"""The update service: UI resource packages by name and the application's
installer. Packages and the installer are put in place by the test hooks,
each with the signature the test made for it (this process holds no
signing key): a package's travels in the "X-Qv-Signature" header with its
version in "X-Qv-Version", the installer's in the check_version answer
beside its SHA-256. What is signed names the kind, the name, the version
and the SHA-256 (see statement())."""

import base64
import hashlib
import os
import re

from .message import Reply
from .wire import to_json

PACKAGE = re.compile(r"^/interface/check_([A-Za-z0-9_\-]+)_update$")


def package_path(store, name):
    return os.path.join(store.update_dir, "ui", name + ".zip")


def md5_file(path):
    with open(path, "rb") as f:
        return hashlib.md5(f.read()).hexdigest()


def sha256_file(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def statement(kind, name, version, sha256_hex):
    """The text an update signature covers ("ui-package" or "installer")."""
    return ("quorva-update/1\nkind=%s\nname=%s\nversion=%s\nsha256=%s\n"
            % (kind, name, version, sha256_hex)).encode("utf-8")


def installer_path(store, name):
    return os.path.join(store.update_dir, "app", name)


def check_package(app, req):
    """An empty body when the client's digest is that of the package held (or none is held)."""
    name = PACKAGE.match(req.path).group(1)
    path = package_path(app.store, name)
    if not os.path.isfile(path) or req.params().get("key", "") == md5_file(path):
        return Reply(200, b"", "application/zip")
    headers = {}
    if os.path.isfile(path + ".sig"):
        with open(path + ".sig", "rb") as f:
            headers["X-Qv-Signature"] = base64.b64encode(f.read()).decode()
    if os.path.isfile(path + ".ver"):
        with open(path + ".ver", "rb") as f:
            headers["X-Qv-Version"] = f.read().decode("ascii", "replace")
    with open(path, "rb") as f:
        return Reply(200, f.read(), "application/zip", headers)


def version_tuple(text):
    parts = re.findall(r"[0-9]+", text or "")
    return tuple(int(p) for p in parts)


def newer(offered, current):
    a, b = version_tuple(offered), version_tuple(current)
    return a > b if a and b else offered != current


def fits(offer, params):
    """The client names its system ("n") and architecture ("arch"); an
    installer for another is no offer."""
    if params.get("n", "") != (offer.get("system") or "linux"):
        return False
    return not offer.get("arch") or params.get("arch", "") == offer["arch"]


def check_version(app, req):
    offer = app.store.config("app_update")
    params = req.params()
    current = params.get("v", "")
    if not offer or not fits(offer, params) or not newer(offer["version"], current):
        return Reply(200, b"null", "application/json")
    body = {"version": offer["version"], "path": "%s/download/installer/%s" % (req.base_url(), offer["file"]),
            "size": offer["size"],
            "sha256": offer.get("sha256") or sha256_file(installer_path(app.store, offer["file"]))}
    if offer.get("signature_b64"):
        body["signature"] = offer["signature_b64"]
    return Reply(200, to_json(body), "application/json; charset=utf-8")
