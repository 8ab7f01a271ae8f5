"""Shared pieces of the binding tests: a fresh store, a small real checkpoint
in it, paths into a store root, a child interpreter for what must happen in
a process of its own, and a measure of whether Python threads ran meanwhile."""
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import urllib.request

import pytest

import morvelin._quill as q
from ckpt import Checkpoint


@pytest.fixture
def store(tmp_path):
    """A store made by `Store.init` in the test's own directory."""
    return q.Store.init(tmp_path / "store")


@pytest.fixture
def public_dir():
    """A directory every user may enter (pytest's own are private to root), removed after the test."""
    top = pathlib.Path(tempfile.mkdtemp(dir="/tmp", prefix="mv-public-"))
    os.chmod(top, 0o755)
    yield top
    shutil.rmtree(top, ignore_errors=True)


@pytest.fixture
def small_volume(tmp_path):
    """Mounts tmpfs filesystems below the test's own directory, or the
    directory `under` (as root; the test is skipped where nothing can be
    mounted): `small_volume(mib)` is the mount point of a new one of that
    many MiB. Unmounted after the test."""
    points = []

    def mount(mib, under=None):
        point = (under or tmp_path) / f"small{len(points)}"
        point.mkdir()
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={mib}m", "tmpfs", str(point)],
                                 capture_output=True, text=True)
        if mounted.returncode != 0:
            pytest.skip(f"cannot mount a tmpfs here: {mounted.stderr.strip()}")
        points.append(point)
        return point

    yield mount
    for point in reversed(points):
        if subprocess.run(["umount", str(point)], capture_output=True).returncode != 0:
            subprocess.run(["umount", "-l", str(point)], check=True)


@pytest.fixture
def make_model(store):
    """Writes a checkpoint into `store`: component "unet" with an inline f32
    tensor "w" (16 B) and "big" (3000 B), component "vae" with "d" (1200 B),
    the large ones cut into segments of 1000 bytes. Keyword arguments go to
    `Checkpoint` (assets, files)."""
    def make(**kw):
        comps = {"unet": [("w", bytes(range(16))), ("big", os.urandom(3000))], "vae": [("d", os.urandom(1200))]}
        return Checkpoint(store, comps, segment=1000, **kw)
    return make


def blob_path(store, hex_):
    """Where `store` keeps the blob of digest `hex_`."""
    return pathlib.Path(store.root, "blobs", hex_[:2], hex_[2:4], hex_)


def run_python(code, **kw):
    """`code` (dedented) in a fresh interpreter of this Python, output as text."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, **kw)


def progress_during(call):
    """How often a Python thread that sleeps 1 ms at a time wakes while `call`
    runs, relative to how often it wakes alone; and the call's duration.

    Waking needs the interpreter lock and hardly any processor, so the ratio
    tells whether the call gives the lock up, not how busy the machine is: a
    call that holds the lock keeps the sleeper from waking at all, but for
    the moments it calls back into Python."""
    stop = threading.Event()
    count = [0]

    def sleeper():
        while not stop.is_set():
            time.sleep(0.001)
            count[0] += 1

    def rate(seconds_fn):
        t = threading.Thread(target=sleeper)
        count[0] = 0
        t.start()
        start = time.perf_counter()
        seconds_fn()
        elapsed = time.perf_counter() - start
        stop.set()
        t.join()
        stop.clear()
        return count[0] / elapsed, elapsed

    alone, _ = rate(lambda: time.sleep(0.3))
    during, elapsed = rate(call)
    return during / alone, elapsed


class TextPath:
    """A path-like object whose `__fspath__` returns what it was given."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


# The transport tests' loopback peer: a model hub, an object store's ranged
# GETs and its PUT sinks, with a log of every request per scenario.
SCENARIO_SERVER = pathlib.Path(__file__).parent.parent / "core" / "transport" / "scenario_server.py"
SCENARIOS = iter(range(1 << 30))


@pytest.fixture(scope="module")
def hub():
    """The base URL of a scenario server running for the module."""
    proc = subprocess.Popen(["/usr/bin/python3", str(SCENARIO_SERVER)], stdout=subprocess.PIPE, text=True)
    port = int(proc.stdout.readline())
    yield f"http://127.0.0.1:{port}"
    proc.kill()
    proc.wait()


def register(hub, model, manifest, objects, files, faults=None, stall_seconds=None):
    """A fresh scenario that plays a hub publishing `model` release "1.0":
    `manifest` and each of `objects` are (hex, length), `files` maps a hex to
    the file served for it. Returns (hub URL of the scenario, its name)."""
    name = f"model{next(SCENARIOS)}"
    body = {"model": model, "release": "1.0", "manifest": {"sha256": manifest[0], "length": manifest[1]},
            "objects": [{"sha256": h, "length": n} for h, n in objects], "files": files,
            "faults": faults or {}, "presign_max_digests": 3}
    if stall_seconds is not None:
        body["stall_seconds"] = stall_seconds
    req = urllib.request.Request(f"{hub}/register/{name}", data=json.dumps(body).encode(), method="POST")
    urllib.request.urlopen(req).read()
    return f"{hub}/{name}", name


def requests(hub, scenario, method="GET"):
    """The last path segment of each `method` request the scenario saw, in order."""
    with urllib.request.urlopen(f"{hub}/log/{scenario}") as r:
        return [e["path"].rsplit("/", 1)[1] for e in json.load(r) if e["method"] == method]
