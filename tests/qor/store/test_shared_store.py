"""Readers of other users and lock holders: a store opened by `store prepare-readers` serves `nobody`
without writing its catalog, reads never wait for a writer's open transaction, a read-only mount
serves root, lock waits end with a refusal naming the holder, no lock another user can take stops
the owner's writers, and a store that was never shared keeps its catalog and locks to its owner."""
import fcntl
import os
import shutil
import sqlite3
import stat
import struct
import subprocess
import tempfile
import time

import pytest

from conftest import QOR, run, run_bytes, refused, sha

NOBODY = ["setpriv", "--reuid", "nobody", "--regid", "nogroup", "--clear-groups"]


def as_nobody(*args, env=None):
    """qor run as the user nobody, with byte output."""
    return subprocess.run([*NOBODY, os.path.abspath(QOR), *map(str, args)], capture_output=True, env=env,
                          timeout=300)


@pytest.fixture
def shared_root(public_dir):
    """A store root in a directory that every user may enter (pytest's own is private)."""
    root = os.path.join(public_dir, "store")
    assert run("store", "init", root).returncode == 0
    return root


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
    """A child process (python3, as `user`) holding the store's recovery lock with an exclusive flock
    until its standard input closes; started once it holds it. Another user can open the lock file
    for reading only, which is enough for a flock."""
    lock = os.path.join(root, "tmp", "writers", "recovery.lock")
    mode = "r" if user == "nobody" else "r+"
    code = ("import fcntl, sys; f = open(sys.argv[1], sys.argv[2]); fcntl.flock(f, fcntl.LOCK_EX); "
            "print('held', flush=True); sys.stdin.read()")
    prefix = NOBODY if user == "nobody" else []
    child = subprocess.Popen([*prefix, "/usr/bin/python3", "-c", code, lock, mode], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    assert child.stdout.readline() == "held\n"
    return child


@pytest.mark.parametrize("reader, waits", [("owner", True), ("nobody", False)])
def test_the_owners_maintenance_lock_ends_the_owners_wait_and_holds_no_other_reader(shared_root, reader, waits):
    """The owner can see that the flock was taken through a descriptor open for writing, which only
    the owner could open: maintenance, waited for and named. Another user cannot tell it from a flock
    that anybody could take on the readable file (and then run a set-user-id program under), so it
    holds that reader nowhere."""
    data = os.urandom(3000)
    digest = stored(shared_root, data)
    assert run("store", "prepare-readers", shared_root).returncode == 0
    env = {**os.environ, "MORVELIN_LOCK_WAIT": "0"}
    words = ("get", shared_root, digest, "--out", "-")
    child = hold_recovery_lock(shared_root, "owner")
    try:
        r = as_nobody(*words, env=env) if reader == "nobody" else run_bytes(*words, env=env)
        err = r.stderr.decode()
        if waits:
            assert r.returncode == 1 and err.startswith("REFUSED STORE_BUSY: "), err
            assert f"pid {child.pid} (python3)" in err, err
        else:
            assert r.returncode == 0 and r.stdout == data, err
    finally:
        child.stdin.close()
        child.wait()
    # Released: the same words go through.
    r = as_nobody(*words, env=env) if reader == "nobody" else run_bytes(*words, env=env)
    assert r.returncode == 0 and r.stdout == data, r.stderr


class NobodysLocks:
    """Locks that the user nobody holds on files of a store until closed: `flock` an exclusive flock,
    `records` shared record locks on (start, length) ranges, the kind SQLite uses (a read-only open
    allows no other), `ofd` the same as open-file-description locks; each file is opened read-only,
    as nobody may."""

    def __init__(self, *held):
        code = ("import fcntl, json, struct, sys\n"
                "files = []\n"
                "for path, how, ranges in json.loads(sys.argv[1]):\n"
                "    f = open(path, 'rb'); files.append(f)\n"
                "    if how == 'flock':\n"
                "        fcntl.flock(f, fcntl.LOCK_EX)\n"
                "    for start, length in ranges:\n"
                "        if how == 'ofd':\n"
                "            fcntl.fcntl(f, 37, struct.pack('hhqqi', fcntl.F_RDLCK, 0, start, length, 0))\n"
                "        else:\n"
                "            fcntl.lockf(f, fcntl.LOCK_SH | fcntl.LOCK_NB, length, start)\n"
                "    try:\n"
                "        fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
                "        print('exclusive', flush=True)\n"
                "    except OSError:\n"
                "        pass\n"
                "print('held', flush=True)\n"
                "sys.stdin.read()\n")
        import json
        self.child = subprocess.Popen([*NOBODY, "/usr/bin/python3", "-c", code, json.dumps(held)],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.child.stdout.readline()
        # Nobody never gets an exclusive record lock on a file it can only read.
        assert line == "held\n", line

    def close(self):
        self.child.stdin.close()
        self.child.wait()


def writers_and_readers_go_ahead(root, tmp_path, digest, data):
    """Two puts by the owner and a census go through (the store then holds three blobs), and the blob
    `digest` reads back as `data` for nobody and for the owner."""
    for i in range(2):
        other = tmp_path / f"other{i}"
        other.write_bytes(os.urandom(200 + i))
        r = run("put", root, other, timeout=120)
        assert r.returncode == 0, r.stderr
    r = run("store", "info", root, timeout=120)
    assert r.returncode == 0 and r.stdout.splitlines()[1] == "blobs:      3", (r.stdout, r.stderr)
    for reader in (as_nobody, lambda *a: run_bytes(*a, timeout=120)):
        r = reader("get", root, digest, "--out", "-")
        assert r.returncode == 0 and r.stdout == data, r.stderr


# SQLite's locks in the WAL index: the write, checkpoint and recovery locks at 120-122 and the
# open-connection lock at 128 (the read marks at 123-127 have their own test below).
INDEX_LOCKS = [
    ("write lock", [(120, 1)]),
    ("writers' and connection locks", [(120, 3), (128, 1)]),
]


@pytest.mark.parametrize("name,ranges", INDEX_LOCKS, ids=[n for n, _ in INDEX_LOCKS])
def test_another_users_locks_never_stop_the_owners_writers(shared_root, tmp_path, name, ranges):
    data = os.urandom(4000)
    digest = stored(shared_root, data)
    assert run("store", "prepare-readers", shared_root).returncode == 0
    catalog = os.path.join(shared_root, "morvelin.sqlite")
    lock = os.path.join(shared_root, "tmp", "writers", "recovery.lock")
    assert stat.S_IMODE(os.stat(lock).st_mode) == 0o644
    held = NobodysLocks([catalog + "-shm", "records", ranges], [catalog, "records", [(0, 0)]],
                        [lock, "flock", [(0, 0)]])
    try:
        writers_and_readers_go_ahead(shared_root, tmp_path, digest, data)
        # The shared record lock a reader may take keeps maintenance out, at once and by name.
        gc = run("gc", shared_root, timeout=120)
        assert gc.returncode == 1 and gc.stderr.startswith("REFUSED STORE_BUSY: "), gc.stderr
    finally:
        held.close()


NOT_USED = 0xFFFFFFFF


def index_state(catalog):
    """(frames in the log, frames copied back, read marks 1-4) from the catalog's WAL index."""
    with open(catalog + "-shm", "rb") as f:
        raw = f.read(120)
    frames = struct.unpack_from("=I", raw, 16)[0]
    backfilled, _, *marks = struct.unpack_from("=6I", raw, 96)
    return frames, backfilled, marks


def reset_empty_log(root):
    """The owner's reader opens the catalog alone: SQLite rebuilds the index of the empty log and leaves
    every read mark but the first "not used"; the catalog's path."""
    catalog = os.path.join(root, "morvelin.sqlite")
    assert run("store", "info", root).returncode == 0
    frames, backfilled, marks = index_state(catalog)
    assert frames == backfilled and marks == [NOT_USED] * 4, (frames, backfilled, marks)
    return catalog


@pytest.mark.parametrize("how", ["records", "ofd"])
def test_a_reader_holding_every_read_mark_never_stops_the_owners_writers(shared_root, tmp_path, how):
    # With every mark "not used" and all of them held (with the connection lock, so that no writer
    # rebuilds the index), a writer has to set a mark that only shared locks keep: SQLite alone
    # retried for ten seconds and failed "locking protocol".
    data = os.urandom(4000)
    digest = stored(shared_root, data)
    assert run("store", "prepare-readers", shared_root).returncode == 0
    catalog = reset_empty_log(shared_root)
    held = NobodysLocks([catalog + "-shm", how, [(123, 6)]])
    try:
        writers_and_readers_go_ahead(shared_root, tmp_path, digest, data)
    finally:
        held.close()
    # What the writers set stays usable for later readers and writers.
    stored(shared_root, os.urandom(302))


def test_an_exclusive_hold_on_the_read_marks_is_a_busy_store_with_its_holder_named(shared_root, tmp_path):
    stored(shared_root, os.urandom(100))
    catalog = reset_empty_log(shared_root)
    code = ("import fcntl, sys; f = open(sys.argv[1], 'r+b'); fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB, 4, 124); "
            "fcntl.lockf(f, fcntl.LOCK_SH | fcntl.LOCK_NB, 1, 128); print('held', flush=True); sys.stdin.read()")
    child = subprocess.Popen(["/usr/bin/python3", "-c", code, catalog + "-shm"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    assert child.stdout.readline() == "held\n"
    try:
        other = tmp_path / "other"
        other.write_bytes(os.urandom(200))
        r = run("put", shared_root, other, timeout=120)
        assert r.returncode == 1 and r.stderr.startswith("REFUSED STORE_BUSY: "), r.stderr
        assert f"{catalog}-shm is held by pid {child.pid} (python3)" in r.stderr, r.stderr
    finally:
        child.stdin.close()
        child.wait()
    stored(shared_root, os.urandom(201))


DMS = 128  # the index byte that every process holding the index open holds shared, and its resetter exclusively
CATALOG_SHARED = (510, 0x40000002)  # SQLite's shared lock on a database file: (length, start)


def log_only_row(root):
    """A put whose rows stay in the catalog log: an idle reader's shared lock on the catalog (held by this
    process until the descriptor it returns is closed) keeps the put from copying the log back as it
    ends. (the descriptor, the object's bytes, its digest)."""
    db = os.open(os.path.join(root, "morvelin.sqlite"), os.O_RDONLY)
    fcntl.lockf(db, fcntl.LOCK_SH | fcntl.LOCK_NB, *CATALOG_SHARED)
    data = os.urandom(3000)
    return db, data, stored(root, data)


def reads_as_nobody_serve(root, data, digest):
    info = as_nobody("store", "info", root)
    assert info.returncode == 0 and b"blobs:      1\n" in info.stdout, info.stderr
    got = as_nobody("get", root, digest, "--out", "-")
    assert got.returncode == 0 and got.stdout == data, got.stderr


# How the owner's process that opened the catalog first resets its index: cleared in place past its
# first 3 bytes, or cut to them (where clearing found no room).
INDEX_RESETS = {
    "cleared in place": lambda fd: os.pwrite(fd, bytes(os.fstat(fd).st_size - 3), 3),
    "cut to 3 bytes": lambda fd: os.ftruncate(fd, 3),
}


@pytest.mark.parametrize("reset", INDEX_RESETS)
def test_another_users_reads_go_on_while_the_owner_rebuilds_the_index(shared_root, reset):
    """The owner's process reset the index as the first to open it and has not rebuilt it yet (here it
    never does: this process holds the reset's exclusive lock, then the shared one every process holds
    it open with). Another user's reads serve what only the log holds, where they were refused
    "attempt to write a readonly database"; the owner's next process rebuilds the index."""
    assert run("store", "prepare-readers", shared_root).returncode == 0
    db, data, digest = log_only_row(shared_root)
    shm = os.open(os.path.join(shared_root, "morvelin.sqlite-shm"), os.O_RDWR)
    try:
        fcntl.lockf(shm, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, DMS)
        INDEX_RESETS[reset](shm)
        fcntl.lockf(shm, fcntl.LOCK_SH | fcntl.LOCK_NB, 1, DMS)
        reads_as_nobody_serve(shared_root, data, digest)
    finally:
        os.close(shm)
        os.close(db)
    assert run("get", shared_root, digest).returncode == 0
    reads_as_nobody_serve(shared_root, data, digest)


def test_another_users_read_of_a_header_a_writer_is_rewriting_waits_for_it(shared_root):
    """A writer of this program that holds the write lock only shared (beside a reader's shared lock on
    it) is rewriting the index's header, one copy of which differs from the other: another user's
    read, which used to take the free lock for a sign that nobody would rebuild the index and gave up
    at once, reads the header again until it holds together."""
    assert run("store", "prepare-readers", shared_root).returncode == 0
    db, data, digest = log_only_row(shared_root)
    shm = os.open(os.path.join(shared_root, "morvelin.sqlite-shm"), os.O_RDWR)
    try:
        fcntl.lockf(shm, fcntl.LOCK_SH | fcntl.LOCK_NB, 1, DMS)
        fcntl.lockf(shm, fcntl.LOCK_SH | fcntl.LOCK_NB, 1, 120)
        header = os.pread(shm, 48, 0)
        os.pwrite(shm, bytes([header[0] ^ 1]), 0)
        reader = subprocess.Popen([*NOBODY, os.path.abspath(QOR), "store", "info", shared_root],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # Rewritten a second after the reader has mapped the index, well within SQLite's tries.
        for _ in range(3000):
            with open(f"/proc/{reader.pid}/maps") as maps:
                if reader.poll() is not None or "morvelin.sqlite-shm" in maps.read():
                    break
            time.sleep(0.01)
        time.sleep(1)
        os.pwrite(shm, header[:1], 0)
        out, err = reader.communicate(timeout=300)
        assert reader.returncode == 0 and b"blobs:      1\n" in out, err
    finally:
        os.close(shm)
        os.close(db)


def test_a_lock_file_once_open_to_all_is_closed_by_the_owners_next_writer(shared_root, tmp_path):
    stored(shared_root, os.urandom(100))
    assert run("store", "prepare-readers", shared_root).returncode == 0
    lock = os.path.join(shared_root, "tmp", "writers", "recovery.lock")
    os.chmod(lock, 0o666)  # as stores prepared by earlier programs have it
    stored(shared_root, os.urandom(101))
    assert stat.S_IMODE(os.stat(lock).st_mode) == 0o666, "a writer never touches the readers' lock"
    assert run("gc", shared_root).returncode == 0
    assert stat.S_IMODE(os.stat(lock).st_mode) == 0o644


# Locks that the user nobody keeps on a recovery.lock it opened for writing while the file was open to
# all (0666, as earlier programs left it): an exclusive flock kept under a set-user-id-root program, a
# plain POSIX write lock, both, or an open-file-description write lock; the last also, alone or with an
# exclusive flock, through a descriptor that no process has open any more: sent over a unix socket that
# nobody reads (the message keeps it alive) and closed, so that no process shows as its holder.
OFD_WRITE = "fcntl.fcntl(f, 37, struct.pack('hhqqi', fcntl.F_WRLCK, 0, 0, 0, 0))"
IN_FLIGHT = "s = socket.socketpair(); socket.send_fds(s[0], [b'x'], [f.fileno()]); f.close()"
FOREIGN_HOLDERS = {
    "flock under set-user-id": "fcntl.flock(f, fcntl.LOCK_EX)",
    "posix record lock": "fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)",
    "both": "fcntl.flock(f, fcntl.LOCK_EX); fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)",
    "ofd record lock": OFD_WRITE,
    "ofd record lock in flight": f"{OFD_WRITE}; {IN_FLIGHT}",
    "both in flight": f"fcntl.flock(f, fcntl.LOCK_EX); {OFD_WRITE}; {IN_FLIGHT}",
}


def hold_as_nobody_since_open_to_all(lock, how):
    """A child (python3, started by root) that opens `lock` for writing as nobody, takes the locks of
    FOREIGN_HOLDERS[how] and then regains root as its effective user, as a set-user-id-root program it
    executed would: its real user stays nobody."""
    code = ("import fcntl, os, socket, struct, sys\n"
            "os.setresgid(65534, 65534, 65534); os.setgroups([]); os.setresuid(65534, 65534, 0)\n"
            "f = open(sys.argv[1], 'r+b')\n"
            f"{FOREIGN_HOLDERS[how]}\n"
            "os.setresuid(-1, 0, -1)\n"
            "print('held', flush=True)\n"
            "sys.stdin.read()\n")
    child = subprocess.Popen(["/usr/bin/python3", "-c", code, lock], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             text=True)
    assert child.stdout.readline() == "held\n"
    return child


@pytest.mark.parametrize("narrowed", [False, True], ids=["left open to all", "narrowed since"])
@pytest.mark.parametrize("how", list(FOREIGN_HOLDERS))
def test_locks_another_user_took_while_the_lock_file_was_open_to_all_never_stop_the_owners_put(
        shared_root, tmp_path, how, narrowed):
    """A put never touches the readers' lock, so nothing held there stops it. Left open to all, the
    owner's next collection replaces the file, so no old descriptor reaches the new lock, and passes.
    Narrowed since (by an earlier build, which chmodded it), the other user's locks keep collection
    out, which is refused at once."""
    replaced = not narrowed or how.startswith("both")
    stored(shared_root, os.urandom(100))
    assert run("store", "prepare-readers", shared_root).returncode == 0
    lock = os.path.join(shared_root, "tmp", "writers", "recovery.lock")
    os.chmod(lock, 0o666)
    child = hold_as_nobody_since_open_to_all(lock, how)
    try:
        if narrowed:
            os.chmod(lock, 0o644)
        before = os.stat(lock).st_ino
        other = tmp_path / "other"
        other.write_bytes(os.urandom(300))
        r = run("put", shared_root, other, env={**os.environ, "MORVELIN_LOCK_WAIT": "0"}, timeout=120)
        assert r.returncode == 0, r.stderr
        assert os.stat(lock).st_ino == before
        start = time.monotonic()
        gc = run("gc", shared_root, env={**os.environ, "MORVELIN_LOCK_WAIT": "30"}, timeout=120)
        assert time.monotonic() - start < 10, gc.stderr
        if not narrowed:
            # The new file is nobody else's: maintenance takes it as before.
            assert gc.returncode == 0, gc.stderr
            assert stat.S_IMODE(os.stat(lock).st_mode) == 0o644 and os.stat(lock).st_ino != before
        else:
            assert gc.returncode == 0 or "STORE_BUSY" in gc.stderr, gc.stderr
    finally:
        child.stdin.close()
        child.wait()


def test_prepare_readers_replaces_a_lock_file_left_open_to_all(shared_root, tmp_path):
    """Preparing for readers again replaces a lock file open to all rather than narrowing it: narrowed,
    the file would keep for good the descriptor another user opened for writing."""
    stored(shared_root, os.urandom(100))
    assert run("store", "prepare-readers", shared_root).returncode == 0
    lock = os.path.join(shared_root, "tmp", "writers", "recovery.lock")
    os.chmod(lock, 0o666)
    child = hold_as_nobody_since_open_to_all(lock, "posix record lock")
    try:
        before = os.stat(lock).st_ino
        r = run("store", "prepare-readers", shared_root)
        assert r.returncode == 0, r.stderr
        assert stat.S_IMODE(os.stat(lock).st_mode) == 0o644 and os.stat(lock).st_ino != before
        gc = run("gc", shared_root, env={**os.environ, "MORVELIN_LOCK_WAIT": "0"}, timeout=120)
        assert gc.returncode == 0, gc.stderr
    finally:
        child.stdin.close()
        child.wait()


def catalog_files(root):
    base = os.path.join(root, "morvelin.sqlite")
    return [base + s for s in ("", "-wal", "-shm", "-writer.lock") if os.path.exists(base + s)]


def test_an_unshared_store_keeps_its_catalog_and_locks_to_its_owner(shared_root):
    digest = stored(shared_root, os.urandom(500))
    lock = os.path.join(shared_root, "tmp", "locks", "writers.lock")
    files = catalog_files(shared_root)
    assert len(files) == 4, files
    for path in [lock, *files]:
        assert stat.S_IMODE(os.stat(path).st_mode) & 0o077 == 0, path
    r = as_nobody("get", shared_root, digest, "--out", "-")
    assert r.returncode == 1 and r.stderr.startswith(b"REFUSED "), r.stderr
    # A catalog that an earlier program left readable by all is narrowed by the owner's next writer.
    for path in files:
        if not path.endswith("-writer.lock"):  # this program's own, never made readable
            os.chmod(path, 0o644)
    stored(shared_root, os.urandom(501))
    for path in catalog_files(shared_root):
        assert stat.S_IMODE(os.stat(path).st_mode) & 0o077 == 0, path
    # Prepared for readers, the catalog is readable by all, its writers' lock file still by its owner only.
    assert run("store", "prepare-readers", shared_root).returncode == 0
    base = os.path.join(shared_root, "morvelin.sqlite")
    for suffix, mode in (("", 0o644), ("-wal", 0o644), ("-shm", 0o644), ("-writer.lock", 0o600)):
        assert stat.S_IMODE(os.stat(base + suffix).st_mode) == mode, suffix


def private_store(root):
    """A store made under umask 077, as the README suggests to keep one private: read by nobody."""
    subprocess.run(["sh", "-c", 'umask 077 && exec "$0" store init "$1"', os.path.abspath(QOR), root], check=True,
                   capture_output=True)
    said = (f"REFUSED PERMISSION_DENIED: the store at {root} is uid 0's and not prepared for readers of other "
            f"users: its owner opens it to them with `qor store prepare-readers {root}`\n")
    return NOBODY, stored(root, b"private\n"), said


def linked_leases(target):
    """The owner's link at tmp/leases, leading to `target` (in the store's folder): read by the owner."""
    def plant(root):
        assert run("store", "init", root).returncode == 0
        digest = stored(root, b"kept\n")
        leases = os.path.join(root, "tmp", "leases")
        os.rmdir(leases)
        os.symlink(os.path.join(os.path.dirname(root), target), leases)
        if target == "folder":
            os.mkdir(os.path.join(os.path.dirname(root), target))
        return [], digest, f"REFUSED IO_FAILED: mkdir lease markers: {leases} is a symbolic link, not a folder\n"
    return plant


# What a `get` is told of a store it cannot read as it stands, by who runs it: each names what
# stands in the way and, where there is one, the mend.
DOOR = {
    "a store made under umask 077, for another user": private_store,
    "tmp/leases a link to a folder, for the owner": linked_leases("folder"),
    "tmp/leases a link to nothing, for the owner": linked_leases("nothing"),
}


@pytest.mark.parametrize("row", DOOR)
def test_a_store_that_cannot_be_read_as_it_stands_says_why(public_dir, row):
    root = os.path.join(public_dir, "store")
    who, digest, said = DOOR[row](root)
    r = subprocess.run([*who, os.path.abspath(QOR), "get", root, digest, "--out", "-"], capture_output=True,
                       text=True, timeout=300)
    assert (r.returncode, r.stderr) == (1, said)


OWNER_UID = 4321  # an unprivileged owner: root could open any lease marker


def as_owner(*args, env=None):
    return subprocess.run(["setpriv", "--reuid", str(OWNER_UID), "--regid", str(OWNER_UID), "--clear-groups",
                           os.path.abspath(QOR), *map(str, args)], capture_output=True, text=True, env=env,
                          timeout=300)


@pytest.mark.parametrize("words", [["reap"], ["gc"]])
def test_files_another_user_planted_among_the_leases_never_stop_the_owners_reaping(words):
    """Another user's files in the lease directory of a store prepared for readers: a dead marker the
    owner may read is reaped by its lock; an unreadable ".lease" file not named as markers are is no
    lease and goes; an unreadable one named as a marker is kept, named with its owner and the remedy,
    and the reap goes on."""
    if os.geteuid() != 0:
        pytest.skip("acting as other users needs root")
    top = tempfile.mkdtemp(dir="/tmp", prefix="mv-owned-")
    try:
        os.chmod(top, 0o755)
        os.chown(top, OWNER_UID, OWNER_UID)
        root = os.path.join(top, "store")
        for step in (["store", "init", root], ["store", "prepare-readers", root]):
            r = as_owner(*step)
            assert r.returncode == 0, r.stderr
        leases = os.path.join(root, "tmp", "leases")
        planted = {"x.lease": 0o000, "read-77777-1.lease": 0o000, "read-77778-2.lease": 0o644}
        code = ("import os, sys\n"
                "for name, mode in zip(sys.argv[2::2], sys.argv[3::2]):\n"
                "    os.close(os.open(os.path.join(sys.argv[1], name), os.O_CREAT | os.O_EXCL | os.O_WRONLY,"
                " int(mode, 8)))\n")
        args = [a for name, mode in planted.items() for a in (name, oct(mode))]
        subprocess.run([*NOBODY, "/usr/bin/python3", "-c", code, leases, *args], check=True)
        r = as_owner(*words, root)
        assert r.returncode == 0, r.stderr
        assert sorted(os.listdir(leases)) == ["read-77777-1.lease"]
        kept = os.path.join(leases, "read-77777-1.lease")
        assert (f"DEGRADED lease-marker-unreadable path={kept} owner=uid 65534 (nobody) — kept: its lock cannot "
                "be tried from here; remove it once that user holds no lease on this store\n") in r.stderr, r.stderr
    finally:
        shutil.rmtree(top)


@pytest.mark.parametrize("holder, passes", [("nobody", True), ("root", True)])
def test_an_owner_who_is_not_root_passes_a_record_lock_out_of_its_sight_but_never_replaces_the_file(
        shared_root, holder, passes):
    """An owner who is not root cannot look at root's descriptors, so a record lock on recovery.lock
    that no process it may look at shows might be root's maintenance of its store. A put never takes
    the readers' lock: it passes whoever holds it (nobody's, through a descriptor sent over a socket
    and closed, or root's, which also holds the exclusive flock), and never replaces the file."""
    top = os.path.dirname(shared_root)
    os.chown(top, OWNER_UID, OWNER_UID)
    root = os.path.join(top, "owners")
    data = os.path.join(top, "data")
    with open(data, "wb") as f:
        f.write(os.urandom(300))
    for words in (["store", "init", root], ["put", root, data], ["store", "prepare-readers", root]):
        r = as_owner(*words)
        assert r.returncode == 0, (words, r.stderr)
    lock = os.path.join(root, "tmp", "writers", "recovery.lock")
    if holder == "nobody":
        os.chmod(lock, 0o666)
        child = hold_as_nobody_since_open_to_all(lock, "ofd record lock in flight")
        os.chmod(lock, 0o644)
    else:
        code = ("import fcntl, struct, sys; f = open(sys.argv[1], 'r+b'); "
                "fcntl.fcntl(f, 37, struct.pack('hhqqi', fcntl.F_WRLCK, 0, 0, 0, 0)); fcntl.flock(f, fcntl.LOCK_EX); "
                "print('held', flush=True); sys.stdin.read()")
        child = subprocess.Popen(["/usr/bin/python3", "-c", code, lock], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True)
        assert child.stdout.readline() == "held\n"
    try:
        before = os.stat(lock).st_ino
        with open(data, "wb") as f:
            f.write(os.urandom(301))
        r = as_owner("put", root, data, env={**os.environ, "MORVELIN_LOCK_WAIT": "0"})
        if passes:
            assert r.returncode == 0, r.stderr
        else:
            assert r.returncode == 1 and r.stderr.startswith("REFUSED STORE_BUSY: "), r.stderr
        assert os.stat(lock).st_ino == before
    finally:
        child.stdin.close()
        child.wait()
