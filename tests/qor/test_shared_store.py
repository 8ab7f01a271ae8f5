"""Readers of other users and lock holders: a store opened by `store prepare-readers` serves `nobody`
without writing its catalog, reads never wait for a writer's open transaction, a read-only mount
serves root, lock waits end with a refusal naming the holder, and a store that was never shared
keeps its locks to its owner."""
import fcntl
import os
import shutil
import sqlite3
import stat
import subprocess
import tempfile

import pytest

from conftest import QOR, run, run_bytes, refused, sha

NOBODY = ["setpriv", "--reuid", "nobody", "--regid", "nogroup", "--clear-groups"]


def as_nobody(*args, env=None):
    """qor run as the user nobody, with byte output."""
    return subprocess.run([*NOBODY, os.path.abspath(QOR), *map(str, args)], capture_output=True, env=env,
                          timeout=300)


@pytest.fixture
def shared_root():
    """A store root in a directory that every user may enter (pytest's own is private)."""
    if os.geteuid() != 0:
        pytest.skip("switching to nobody needs root")
    top = tempfile.mkdtemp(dir="/tmp", prefix="mv-shared-")
    os.chmod(top, 0o755)
    root = os.path.join(top, "store")
    assert run("store", "init", root).returncode == 0
    yield root
    shutil.rmtree(top)


def stored(root, data):
    """`data` put into root; its digest."""
    path = os.path.join(os.path.dirname(root), "input")
    with open(path, "wb") as f:
        f.write(data)
    r = run("put", root, path)
    assert r.returncode == 0, r.stderr
    return sha(data)


class WriteTransaction:
    """Another process's open write transaction on the catalog (BEGIN IMMEDIATE, never committed),
    after the verification rows were dropped so that every reader has to rehash and would like to
    write its row back."""

    def __init__(self, root):
        self.db = sqlite3.connect(os.path.join(root, "morvelin.sqlite"), isolation_level=None)
        self.db.execute("DELETE FROM morvelin_verified_blobs")
        self.db.execute("BEGIN IMMEDIATE")

    def close(self):
        self.db.execute("ROLLBACK")
        self.db.close()


READS = [
    ("get", lambda root, digest: ["get", root, digest]),
    ("stream", lambda root, digest: ["get", root, digest, "--out", "-"]),
    ("verify", lambda root, digest: ["verify", root, digest]),
]


@pytest.mark.parametrize("reader", ["nobody", "owner"])
@pytest.mark.parametrize("name,words", READS)
def test_reads_of_a_shared_store_write_nothing_and_never_wait(shared_root, reader, name, words):
    data = os.urandom(70000)
    digest = stored(shared_root, data)
    assert run("store", "prepare-readers", shared_root).returncode == 0
    catalog = os.path.join(shared_root, "morvelin.sqlite")
    held = WriteTransaction(shared_root)
    before = {s: os.stat(catalog + s).st_mtime_ns for s in ("", "-wal") if os.path.exists(catalog + s)}
    try:
        r = as_nobody(*words(shared_root, digest)) if reader == "nobody" else run_bytes(*words(shared_root, digest),
                                                                                       timeout=300)
        after = {s: os.stat(catalog + s).st_mtime_ns for s in before}
    finally:
        held.close()
    assert r.returncode == 0, r.stderr
    if name == "stream":
        assert r.stdout == data
    if reader == "nobody":
        # Nothing of the catalog was written by the other user.
        assert after == before
        assert os.stat(catalog).st_uid == 0


def test_a_store_on_a_read_only_mount_serves_root(shared_root, tmp_path):
    data = os.urandom(20000)
    digest = stored(shared_root, data)
    point = tmp_path / "ro"
    point.mkdir()
    if subprocess.run(["mount", "--bind", "-o", "ro", shared_root, str(point)], capture_output=True).returncode:
        pytest.skip("cannot bind-mount here")
    try:
        subprocess.run(["mount", "-o", "remount,bind,ro", str(point)], check=True)
        for words in (["get", point, digest], ["verify", point, digest]):
            r = run(*words)
            assert r.returncode == 0, (words, r.stderr)
    finally:
        subprocess.run(["umount", str(point)], check=True)


def hold_recovery_lock(root, user):
    """A child process (python3, as `user`) holding the store's recovery lock exclusively until its
    standard input closes; started once it holds it."""
    lock = os.path.join(root, "tmp", "writers", "recovery.lock")
    code = ("import fcntl, sys; f = open(sys.argv[1], 'r+'); fcntl.flock(f, fcntl.LOCK_EX); "
            "print('held', flush=True); sys.stdin.read()")
    prefix = NOBODY if user == "nobody" else []
    child = subprocess.Popen([*prefix, "/usr/bin/python3", "-c", code, lock], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             text=True)
    assert child.stdout.readline() == "held\n"
    return child


# (who holds the lock, who waits for it and how)
WAITS = [
    ("nobody", "owner put"),
    ("nobody", "nobody stream"),
    ("owner", "nobody stream"),
]


@pytest.mark.parametrize("holder,waiter", WAITS)
def test_a_held_recovery_lock_ends_the_wait_with_the_holder_named(shared_root, tmp_path, holder, waiter):
    data = os.urandom(3000)
    digest = stored(shared_root, data)
    assert run("store", "prepare-readers", shared_root).returncode == 0
    other = tmp_path / "other"
    other.write_bytes(os.urandom(100))
    env = {**os.environ, "MORVELIN_LOCK_WAIT": "0"}
    child = hold_recovery_lock(shared_root, holder)
    try:
        if waiter == "owner put":
            r = run("put", shared_root, other, env=env)
            err = r.stderr
        else:
            r = as_nobody("get", shared_root, digest, "--out", "-", env=env)
            err = r.stderr.decode()
        assert r.returncode == 1 and err.startswith("REFUSED STORE_BUSY: "), err
        assert f"pid {child.pid} (python3)" in err, err
    finally:
        child.stdin.close()
        child.wait()
    # Released: the same words go through.
    assert run("put", shared_root, other, env=env).returncode == 0
    r = as_nobody("get", shared_root, digest, "--out", "-", env=env)
    assert r.returncode == 0 and r.stdout == data, r.stderr


def test_an_unshared_store_keeps_its_locks_to_its_owner(shared_root):
    digest = stored(shared_root, os.urandom(500))
    lock = os.path.join(shared_root, "tmp", "writers", "recovery.lock")
    assert stat.S_IMODE(os.stat(lock).st_mode) & 0o077 == 0
    r = as_nobody("get", shared_root, digest, "--out", "-")
    assert r.returncode == 1 and r.stderr.startswith(b"REFUSED "), r.stderr
