"""What stands at a name inside a store is its owner's to choose, a FIFO included, and no word run
there by someone else waits on it. One table: each row makes one of a store's names a FIFO (the
file that stood there put aside by the owner), and every word of the row's columns runs as root on
it in turn. Each ends within a few seconds, and where it refuses, it names the FIFO.
Then the owner takes the FIFO away, puts back what stood there, and the owner's own put, gc and
`Store.open` pass."""
import hashlib
import os
import stat
import subprocess
import time

import pytest

from test_store_owner import OWNER, as_owner, module, new_input, qor, run

# Most words end at once; this leaves a sanitizer build room to start and do the word's own work.
BOUND = 20

NAMES = [
    "morvelin.sqlite-shm",
    "morvelin.sqlite-wal",
    "morvelin.sqlite",
    "morvelin.sqlite-journal",
    "morvelin.sqlite-writer.lock",
    "morvelin.sqlite-reserve",
    "tmp/locks/writers.lock",
    "tmp/locks/readers.lock",
    "tmp/locks/creation.lock",
    "tmp/writers/recovery.lock",
    "logs/transport.log",
    "repos/acme/m.json",
    "disk-budget",
    "repo-cache",
]


def words(root, top, stored):
    """Root's words on the store, by name: each its command, given a fresh input where it takes one."""
    return {
        "store info": lambda: qor("store", "info", root),
        # Before gc, which takes the object nothing holds.
        "get": lambda: qor("get", root, stored, "--out", "/dev/null"),
        "put": lambda: qor("put", root, new_input(top, os.urandom(3000))),
        "gc": lambda: qor("gc", root),
        "reap": lambda: qor("reap", root),
        "store ensure": lambda: qor("store", "ensure", root),
        "store rebuild": lambda: qor("store", "rebuild", root),
        "Store.open + put": lambda: module("q.Store.open(sys.argv[1]).put_file(sys.argv[2])", root,
                                           new_input(top, os.urandom(3000))),
    }


def plant(root, name):
    """As the owner: what stands at `name` put aside (its folders made), a FIFO in its place."""
    def work():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if os.path.lexists(path) and not stat.S_ISFIFO(os.lstat(path).st_mode):
            os.rename(path, path + ".aside")
        if not os.path.lexists(path):
            os.mkfifo(path, 0o644)
        return "ok"
    return as_owner(work)


def restore(root, name):
    """As the owner: the FIFO taken away and what stood there put back."""
    def work():
        path = os.path.join(root, name)
        if os.path.lexists(path):
            os.unlink(path)
        if os.path.lexists(path + ".aside"):
            os.rename(path + ".aside", path)
        return "ok"
    return as_owner(work)


@pytest.fixture
def top(public_dir):
    if os.geteuid() != 0:
        pytest.skip("acting as another user needs root")
    return str(public_dir)


@pytest.mark.parametrize("name", NAMES)
def test_a_fifo_at_a_stores_name_never_stalls_another_users_word(top, name):
    root = os.path.join(top, "store")
    os.mkdir(root)
    os.chown(root, OWNER, OWNER)
    data = os.urandom(5000)
    path = new_input(top, data)
    assert as_owner(lambda: [run(qor("store", "init", root)), run(qor("put", root, path))]) == [[0, ""], [0, ""]]
    stored = hashlib.sha256(data).hexdigest()
    faults = []
    for word, argv in words(root, top, stored).items():
        assert plant(root, name) == "ok"
        started = time.monotonic()
        try:
            done = subprocess.run(argv(), capture_output=True, timeout=BOUND, stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired:
            faults.append(f"{word}: still waiting after {BOUND} s")
            continue
        err = done.stderr.decode(errors="replace")
        if done.returncode != 0 and name not in err:
            faults.append(f"{word}: refused without naming {name} after "
                          f"{time.monotonic() - started:.1f} s: {err.strip()}")
    assert not faults, "\n".join(faults)
    assert restore(root, name) == "ok"

    again = new_input(top, os.urandom(4000))

    def owners():
        out = [["put", *run(qor("put", root, again))], ["gc", *run(qor("gc", root))]]
        try:
            import morvelin._quill as q
            q.Store.open(root)
            out.append(["Store.open", 0, ""])
        except Exception as e:  # noqa: BLE001 - the refusal is what the row reports
            out.append(["Store.open", 1, str(e)])
        return out

    passed = as_owner(owners)
    assert [row for row in passed if row[1] != 0] == [], passed
