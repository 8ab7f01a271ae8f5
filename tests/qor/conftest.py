"""Shared helpers for running the built qor against scratch stores."""
import ctypes
import hashlib
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

import pytest

QOR = os.environ.get("MV_QOR", "build/check/qor")


_STARTUP_KIB = []


def startup_rss_kib():
    """The peak resident size, in KiB, of a `qor` that only starts and stops. A memory bound is on
    what a command holds beyond this: the instrumented build's start-up alone grows with the code
    linked in, and says nothing about what a command keeps of its data."""
    if not _STARTUP_KIB:
        script = ("import resource, subprocess, sys\n"
                  "subprocess.run([sys.argv[1], '--version'], capture_output=True)\n"
                  "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n")
        r = subprocess.run([sys.executable, "-c", script, QOR], capture_output=True, text=True, check=True)
        _STARTUP_KIB.append(int(r.stdout))
    return _STARTUP_KIB[0]


def run(*args, **kw):
    """qor with text output; the CompletedProcess."""
    return subprocess.run([QOR, *map(str, args)], capture_output=True, text=True, **kw)


def ok(*args, **kw):
    """`run` that must succeed; the CompletedProcess."""
    r = run(*args, **kw)
    assert r.returncode == 0, (args, r.stdout, r.stderr)
    return r


def run_bytes(*args, **kw):
    """qor with byte output."""
    return subprocess.run([QOR, *map(str, args)], capture_output=True, **kw)


def refused(r, code):
    """True when r failed with exactly one refusal line of that code."""
    return r.returncode == 1 and r.stderr.startswith(f"REFUSED {code}: ") and r.stderr.count("\n") == 1


def asan_env(option):
    """This environment with `option` added to ASAN_OPTIONS, for a sanitizer
    build that must behave differently in one run (ignored elsewhere)."""
    return {**os.environ, "ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), option]))}


def sha(data):
    return hashlib.sha256(data).hexdigest()


def blob_path(root, digest):
    return os.path.join(root, "blobs", digest[:2], digest[2:4], digest)


def write_inventory(path, items):
    """A blob inventory of `items` ({"sha256", "length"}): canonical lines sorted by key; the path."""
    path.write_text("".join(json.dumps({"key": f"blobs/{x['sha256'][:2]}/{x['sha256'][2:4]}/{x['sha256']}",
                                        "length": x["length"]}, separators=(",", ":")) + "\n"
                            for x in sorted(items, key=lambda x: x["sha256"])))
    return path


def stage_checkpoint(root, digest, into):
    """Copies of a stored checkpoint's manifest and header in `into`, as offline words take them:
    (manifest file, header file, header reference, closure objects as `manifest walk` reaches them)."""
    manifest = into / "staged-manifest.json"
    shutil.copy(os.path.join(root, "manifests", digest[:2], digest[2:4], f"{digest}.json"), manifest)
    header_ref = json.loads(manifest.read_bytes())["entries"][0]["blob"]
    header = into / "staged-header.cbor"
    shutil.copy(blob_path(root, header_ref["sha256"]), header)
    walked = into / "walked.jsonl"
    r = subprocess.run([QOR, "manifest", "walk", str(root), digest, "--refs", str(walked)], capture_output=True)
    assert r.returncode == 0, r.stderr
    return manifest, header, header_ref, [json.loads(line) for line in walked.read_text().splitlines()]


def put_bytes(root, tmp_path, data, name="src"):
    """Puts `data` through `qor put`; its 64-hex digest."""
    f = tmp_path / name
    f.write_bytes(data)
    r = run("put", root, f)
    assert r.returncode == 0, r.stderr
    digest = hashlib.sha256(data).hexdigest()
    assert r.stdout == f"admitted sha256:{digest} length={len(data)}\n"
    return digest


def parked(args, point, ready):
    """qor `args` run with its fault hook armed at `point` and stopped there: the running process,
    for the caller to kill."""
    p = subprocess.Popen([QOR, *map(str, args), "--fault", point, "--ready", str(ready)],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    for _ in range(600):
        if (os.path.exists(ready) and open(ready).read().endswith("\n")) or p.poll() is not None:
            break
        subprocess.run(["sleep", "0.05"])
    if p.poll() is not None:
        pytest.fail(f"qor {args[0]} ended before {point}: {p.communicate()[1]}")
    assert open(ready).read() == f"{point} {p.pid}\n"
    return p


def info_blobs(root):
    """The blob count `store info` reports."""
    r = ok("store", "info", root)
    return int(re.search(r"^blobs: +(\d+)$", r.stdout, re.M).group(1))


def blob_files(root):
    """The names of the files in the blob tree."""
    return sorted(n for _, _, files in os.walk(os.path.join(root, "blobs")) for n in files)


@pytest.fixture
def store(tmp_path):
    root = tmp_path / "store"
    r = run("store", "init", root)
    assert r.returncode == 0, r.stderr
    return str(root)


def canon(obj):
    return json.dumps(obj, separators=(",", ":"), sort_keys=True)


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    """A store holding one small synthetic checkpoint: (root, manifest digest, length)."""
    root = tmp_path_factory.mktemp("ckpt") / "store"
    r = ok("checkpoint", "write", root, "--blocks", "1", "--scale", "16")
    digest = re.search(r"manifest_id +sha256:([0-9a-f]{64})", r.stdout).group(1)
    path = root / "manifests" / digest[:2] / digest[2:4] / f"{digest}.json"
    return root, digest, path.stat().st_size


@pytest.fixture
def public_dir():
    """A directory every user may enter (pytest's own is private), removed after the test; the
    test is skipped unless it runs as root, which alone can switch to another user."""
    if os.geteuid() != 0:
        pytest.skip("switching to nobody needs root")
    top = tempfile.mkdtemp(dir="/tmp", prefix="mv-public-")
    os.chmod(top, 0o755)
    yield pathlib.Path(top)
    shutil.rmtree(top, ignore_errors=True)


_OWN_MOUNTS = []


def own_mount_namespace():
    """Moves this test process into a mount namespace of its own, as `unshare -m` does (once; the
    processes it starts from now on share it): a mount made there reaches no other process and ends
    with this one. The reason when that is not allowed, else None."""
    if not _OWN_MOUNTS:
        libc = ctypes.CDLL(None, use_errno=True)
        clone_newns, ms_rec, ms_private = 0x00020000, 0x4000, 0x40000
        if libc.unshare(clone_newns) != 0 or libc.mount(b"none", b"/", None, ms_rec | ms_private, None) != 0:
            return os.strerror(ctypes.get_errno())
        _OWN_MOUNTS.append(True)
    return None


@pytest.fixture
def mounted(tmp_path):
    """Mounts small filesystems under tmp_path, or the directory `under` (a tmpfs unless `fstype` and
    `device` say otherwise); unmounts them after the test. `private` mounts it in this process's own
    mount namespace (own_mount_namespace)."""
    points = []

    def mount(name, *options, fstype="tmpfs", device="tmpfs", under=None, private=False):
        if private and (why := own_mount_namespace()):
            pytest.skip(f"cannot have a mount namespace of its own here: {why}")
        point = (under or tmp_path) / name
        point.mkdir()
        r = subprocess.run(["mount", "-t", fstype, "-o", ",".join(options), device, str(point)],
                           capture_output=True, text=True)
        if r.returncode != 0:
            pytest.skip(f"cannot mount a {fstype} here: {r.stderr.strip()}")
        points.append(point)
        return point

    yield mount
    for point in reversed(points):
        # A child still closing its files keeps the mount busy for a moment; a lazy unmount then
        # detaches it, so no mount outlives the test to trouble pytest's removal of old runs.
        if subprocess.run(["umount", str(point)], capture_output=True).returncode != 0:
            subprocess.run(["umount", "-l", str(point)], check=True)
