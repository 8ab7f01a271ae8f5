"""Writers of one catalog side by side: `qor`, the module and a program that writes the catalog through
SQLite alone, while another user takes and drops a read lock on the WAL index's write-lock byte."""
import io
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

import pytest

import morvelin._quill as q
from ckpt import sha

QOR = os.environ.get("MV_QOR")
NOBODY = 65534
WRITE_LOCK = 120  # SQLite's WAL write lock in the index
SECONDS = 3

# A reader of another user: a read lock on the index's write-lock byte, taken and dropped in turn
# (held a little longer than let go) until the deadline; it says when it holds the byte first.
TOGGLE = """
import fcntl, os, sys, time
os.setgroups([]); os.setgid(int(sys.argv[2])); os.setuid(int(sys.argv[2]))
f = open(sys.argv[1], "rb")
end = time.monotonic() + float(sys.argv[3])
fcntl.lockf(f, fcntl.LOCK_SH | fcntl.LOCK_NB, 1, int(sys.argv[4]))
print("held", flush=True)
while time.monotonic() < end:
    time.sleep(0.003)
    fcntl.lockf(f, fcntl.LOCK_UN, 1, int(sys.argv[4]))
    time.sleep(0.001)
    try:
        fcntl.lockf(f, fcntl.LOCK_SH | fcntl.LOCK_NB, 1, int(sys.argv[4]))
    except OSError:
        pass
"""


@pytest.fixture
def shared_root():
    """A store prepared for readers, in a directory every user may enter."""
    if os.geteuid() != 0:
        pytest.skip("another user's lock needs root to switch to nobody")
    if not QOR:
        pytest.skip("needs the qor program")
    top = tempfile.mkdtemp(dir="/tmp", prefix="mv-writers-")
    os.chmod(top, 0o755)
    root = os.path.join(top, "store")
    q.Store.init(root)
    subprocess.run([QOR, "store", "prepare-readers", root], check=True, capture_output=True)
    yield root
    shutil.rmtree(top)


def until(deadline, body):
    """A thread calling body() until `deadline` (monotonic), started."""
    def loop():
        while time.monotonic() < deadline:
            body()
    t = threading.Thread(target=loop)
    t.start()
    return t


def test_no_program_that_follows_sqlites_locking_writes_beside_this_ones_writers(shared_root):
    catalog = os.path.join(shared_root, "morvelin.sqlite")
    plain = sqlite3.connect(catalog, timeout=0, isolation_level=None, check_same_thread=False)
    plain.execute("CREATE TABLE other_tool (n INTEGER PRIMARY KEY)")
    store = q.Store.open(shared_root)
    toggler = subprocess.Popen([sys.executable, "-c", TOGGLE, catalog + "-shm", str(NOBODY), str(SECONDS),
                                str(WRITE_LOCK)], stdout=subprocess.PIPE, text=True)
    assert toggler.stdout.readline() == "held\n"
    deadline = time.monotonic() + SECONDS
    acknowledged, rows = [], []
    inputs = os.path.join(os.path.dirname(shared_root), "inputs")
    os.mkdir(inputs)

    def qor_put():
        data = os.urandom(300)
        path = os.path.join(inputs, sha(data))
        with open(path, "wb") as f:
            f.write(data)
        if subprocess.run([QOR, "put", shared_root, path], capture_output=True).returncode == 0:
            acknowledged.append(sha(data))

    def module_put():
        data = os.urandom(300)
        store.put_reader(io.BytesIO(data), sha(data), len(data))
        acknowledged.append(sha(data))

    def plain_write():
        # SQLite's own locks and nothing else, trying again at once when the write lock is taken.
        try:
            plain.execute("BEGIN IMMEDIATE")
        except sqlite3.OperationalError:
            return
        n = len(rows)
        plain.execute("INSERT INTO other_tool VALUES (?)", (n,))
        plain.execute("COMMIT")
        rows.append(n)

    threads = [until(deadline, qor_put), until(deadline, qor_put), until(deadline, module_put),
               until(deadline, plain_write)]
    for t in threads:
        t.join()
    toggler.wait()
    assert acknowledged and rows
    assert plain.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
    stored = {r[0] for r in plain.execute("SELECT sha256 FROM morvelin_verified_blobs")}
    assert [d for d in acknowledged if d not in stored] == []
    assert [n for (n,) in plain.execute("SELECT n FROM other_tool ORDER BY n")] == rows
