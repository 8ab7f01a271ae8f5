"""`qor reap` removes the markers of processes that are gone (writer registrations, leases, this
boot's unsynced-admission markers) and leaves every marker a live process holds."""
import os
import subprocess
import time

import pytest

from conftest import ok, put_bytes

BOOT = open("/proc/sys/kernel/random/boot_id").read().strip()


def marker_path(root, kind, name):
    sub = {"writer": "writers", "lease": "leases", "unsynced": "unsynced"}[kind]
    return os.path.join(root, "tmp", sub, name)


def plant(root, kind, name):
    path = marker_path(root, kind, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        if kind == "unsynced":
            f.write(f"since {time.time_ns()}\n")
    return path


def holder(path):
    """A child process holding `path`'s flock exclusively until its standard input closes."""
    code = ("import fcntl, sys; f = open(sys.argv[1], 'r+'); fcntl.flock(f, fcntl.LOCK_EX); "
            "print('held', flush=True); sys.stdin.read()")
    child = subprocess.Popen(["python3", "-c", code, path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert child.stdout.readline() == "held\n"
    return child


# (kind, marker name, held by a live process, removed by reap)
CASES = [
    ("writer", "1-2.writer", False, True),
    ("writer", "3-4.writer", True, False),
    ("lease", "read-5-6.lease", False, True),
    ("lease", "read-7-8.lease", True, False),
    ("unsynced", f"{BOOT}.9.10.marker", False, True),
    ("unsynced", f"{BOOT}.11.12.marker", True, False),
]


@pytest.mark.parametrize("kind,name,live,removed", CASES)
def test_reap_removes_markers_whose_process_is_gone(tmp_path, kind, name, live, removed):
    root = tmp_path / "s"
    ok("store", "init", root)
    digest = put_bytes(root, tmp_path, os.urandom(4000))
    path = plant(root, kind, name)
    child = holder(path) if live else None
    try:
        r = ok("reap", root)
        assert os.path.exists(path) != removed, r.stdout
        counted = {"writer": "dead writer markers", "lease": "dead lease markers",
                   "unsynced": "unsynced-admission markers"}[kind]
        assert f"removed {1 if removed else 0} {counted}" in r.stdout or (
            f"{1 if removed else 0} {counted}" in r.stdout), r.stdout
    finally:
        if child:
            child.stdin.close()
            child.wait()
    # The store is whole afterwards: the object still reads back.
    ok("get", root, digest)
