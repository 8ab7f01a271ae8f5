"""Nothing a store's owner plants in its store leads another user's word out of it. The owner (uid
1234) replaces a name of its store, in turn, by a symbolic link (absolute, or relative through
"..") to a folder or file of root's, or by a hard link to a file of root's; root then runs each of
its words there. After each word every bait of root's is as it was (owner, mode, bytes and
listing), nothing new stands beside the store, and the word ended within its bound, naming what
it refused. Once the owner has taken its plant away, its own put, gc and Store.open pass."""
import hashlib
import os
import shutil
import stat
import subprocess
import tempfile

import pytest

from test_store_owner import (OWNER, as_owner, foreign_entries, keyed_root, module, new_input, owners_pass,  # noqa: F401
                              peer, qor, run)

BOUND = 60  # seconds: a word that waits longer than this was held up by a plant


def snapshot(top):
    """Every entry below `top` (itself included) with its owner, mode and bytes or listing."""
    out = {}
    for where, dirs, files in os.walk(top):
        for name in [None, *dirs, *files]:
            path = where if name is None else os.path.join(where, name)
            st = os.lstat(path)
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    what = hashlib.sha256(f.read()).hexdigest()
            elif stat.S_ISDIR(st.st_mode):
                what = sorted(os.listdir(path))
            else:
                what = os.readlink(path) if stat.S_ISLNK(st.st_mode) else None
            out[os.path.relpath(path, top)] = (st.st_uid, st.st_gid, oct(st.st_mode), what)
    return out


@pytest.fixture
def world(public_dir):
    """(top, bait, theirs): a folder every user may enter; a folder of root's (0700) outside any
    store holding root's files; root's own store, holding one object."""
    if os.geteuid() != 0:
        pytest.skip("acting as another user needs root")
    top = str(public_dir)
    bait = tempfile.mkdtemp(dir="/tmp", prefix="mv-bait-")
    os.chmod(bait, 0o700)
    for name, mode in [("passwd", 0o600), ("shadow", 0o640), ("put-999999-1", 0o600)]:
        with open(os.path.join(bait, name), "wb") as f:
            f.write(b"root's own " + name.encode())
        os.chmod(os.path.join(bait, name), mode)
    os.mkdir(os.path.join(bait, "sub"), 0o700)
    theirs = os.path.join(bait, "rootstore")
    assert run(qor("store", "init", theirs))[0] == 0
    assert run(qor("put", theirs, new_input(top, OBJECT)))[0] == 0
    yield top, bait, theirs
    shutil.rmtree(bait, ignore_errors=True)


OBJECT = b"an object both stores hold, so both have its fan-out level" * 1000
LEVEL = os.path.join("blobs", hashlib.sha256(OBJECT).hexdigest()[:2], hashlib.sha256(OBJECT).hexdigest()[2:4])

# The names a word opens, makes or removes, each with what stands there in a new store ("dir",
# "file") and the bait a link at it leads to (a folder or file of root's, below the bait folder;
# "theirs" is the same fan-out level of root's own store).
NAMES = [
    ("tmp", "dir", "."),
    ("tmp/leases", "dir", "."),
    ("tmp/writers", "dir", "."),
    ("tmp/unsynced", "dir", "."),
    ("tmp/ingest", "dir", "."),
    ("staging", "dir", "."),
    ("roots", "dir", "."),
    ("logs", "dir", "."),
    ("repos", "dir", "."),
    (LEVEL, "dir", "theirs"),
    ("tmp/locks/writers.lock", "file", "passwd"),
    ("tmp/locks/readers.lock", "file", "passwd"),
    ("tmp/writers/recovery.lock", "file", "shadow"),
    ("logs/transport.log", "file", "shadow"),
    ("morvelin.sqlite", "file", "passwd"),
]

# A link relative through ".." is resolved as any other: a few names show it.
RELATIVE = ("tmp", "tmp/leases", "logs/transport.log")
ROWS = [(name, kind) for name, what, _ in NAMES
        for kind in (["link"] + (["relative link"] if name in RELATIVE else [])
                     + (["hard link"] if what == "file" else []))]


def plant(root, bait, theirs, name, kind):
    """The owner's plant at `name` (made here by root, which the owner could do as well)."""
    path = os.path.join(root, name)
    target = next(t for n, _, t in NAMES if n == name)
    aim = os.path.join(theirs, name) if target == "theirs" else os.path.join(bait, target)
    if not os.path.isdir(os.path.dirname(path)):
        os.makedirs(os.path.dirname(path))
        os.chown(os.path.dirname(path), OWNER, OWNER)
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.unlink(path)
    if kind == "hard link":
        os.link(aim, path)
    elif kind == "relative link":
        os.symlink(os.path.relpath(aim, os.path.dirname(path)), path)
    else:
        os.symlink(aim, path)


def words(root, top, peer):
    """Root's words, each (name, argv): writers, maintenance, readers and the module."""
    url, data = peer
    return [
        ("put", qor("put", root, new_input(top, os.urandom(3000)))),
        ("gc", qor("gc", root)),
        ("reap", qor("reap", root)),
        ("scrub", qor("scrub", root, "--rate", "1")),
        ("store rebuild", qor("store", "rebuild", root)),
        ("store prepare-readers", qor("store", "prepare-readers", root)),
        ("store ensure", qor("store", "ensure", root)),
        ("store info", qor("store", "info", root)),
        ("get", qor("get", root, hashlib.sha256(OBJECT).hexdigest(), "--out", "-")),
        ("verify", qor("verify", root, hashlib.sha256(OBJECT).hexdigest())),
        ("fetch url", qor("fetch", "url", root, url, hashlib.sha256(data).hexdigest(), len(data), "--streams", "2",
                          "--part-mib", "1", "--allow-hosts", "127.0.0.1", "--allow-local")),
        ("Store.open and put", module("q.Store.open(sys.argv[1]).put_file(sys.argv[2])", root,
                                      new_input(top, os.urandom(2000)))),
        ("put_keyed_root", keyed_root(root, top, peer)[0]),
    ]


@pytest.mark.parametrize("name,kind", ROWS, ids=[f"{n} {k}" for n, k in ROWS])
def test_a_planted_name_leads_no_word_of_roots_out_of_the_store(world, peer, name, kind):  # noqa: F811
    top, bait, theirs = world
    root = os.path.join(top, "store")
    os.mkdir(root)
    os.chown(root, OWNER, OWNER)
    put = new_input(top, OBJECT)
    assert as_owner(lambda: [run(qor("store", "init", root)), run(qor("put", root, put))]) == [[0, ""], [0, ""]]
    plant(root, bait, theirs, name, kind)
    before = snapshot(bait)
    beside = sorted(os.listdir(top))
    wrong = []
    for word, argv in words(root, top, peer):
        try:
            r = subprocess.run(argv, capture_output=True, timeout=BOUND)
        except subprocess.TimeoutExpired:
            wrong.append(f"{word}: still running after {BOUND} s")
            continue
        err = r.stderr.decode(errors="replace")
        if r.returncode != 0 and "REFUSED " not in err and "morvelin.errors." not in err:
            wrong.append(f"{word}: exit {r.returncode} without a refusal: {err[-300:]}")
        after = snapshot(bait)
        if after != before:
            changed = sorted(k for k in set(before) | set(after) if before.get(k) != after.get(k))
            wrong.append(f"{word} changed root's {changed}: {err[-300:]}")
            before = after
        now = [n for n in sorted(os.listdir(top)) if not n.startswith("input-")]
        if now != [n for n in beside if not n.startswith("input-")]:
            wrong.append(f"{word} left {now} beside the store")
    assert wrong == []
    # The owner takes its plant away, and puts back what a store cannot do without (the words
    # make every other folder again).
    def mend():
        os.unlink(os.path.join(root, name))
        if name in ("repos", LEVEL):
            os.mkdir(os.path.join(root, name), 0o755)
        if name == "morvelin.sqlite":
            return run(qor("store", "rebuild", root, "--sqlite", os.path.join(root, name)))
        return [0, ""]

    assert as_owner(mend)[0] == 0
    assert [row for row in owners_pass(root, top) if row[1] != 0] == []
    assert foreign_entries(root) == []
