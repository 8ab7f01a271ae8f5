"""One door per store, for root as for anyone. Root acts in a user's store under the owner's ids
and resolves every name beneath the root from the root's descriptor: that needs no privilege
beyond switching ids, so root without CAP_SYS_ADMIN (a container's root, a service barred from
namespaces) works there as root does. A process that cannot take the owner's ids is refused at
once, saying what it lacks and how to run the word. And a word opens a store root once: the
owner swapping its root for a link to a folder of root's, again and again while root's words
run, never leads one of them to make anything outside the store."""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time

import pytest

from test_store_owner import (OWNER, as_owner, fetch_url, ingest_inputs, module, new_input, owners_store, peer,  # noqa: F401 - a fixture
                              qor, snapshot, staging_fetch)

# Root as a container or a service barred from namespaces runs it: no CAP_SYS_ADMIN, nothing
# else changed.
WITHOUT_SYS_ADMIN = ["setpriv", "--bounding-set", "-sys_admin", "--inh-caps", "-sys_admin"]
# Processes that cannot act as the owner at all, with what their refusal must say they lack.
CANNOT = [
    ("root without CAP_SETUID and CAP_SETGID", ["setpriv", "--bounding-set", "-setuid,-setgid"],
     "lacks CAP_SETUID and CAP_SETGID"),
    ("root of a user namespace that maps root alone", ["unshare", "-r"], "does not map the store's owner"),
]


@pytest.fixture
def store(public_dir):
    """(top, root, object): the owner's store holding one object, below a folder every user may
    enter."""
    if os.geteuid() != 0:
        pytest.skip("acting as another user needs root")
    top = str(public_dir)
    root = owners_store(top)
    data = os.urandom(5000)
    path = new_input(top, data)
    assert as_owner(lambda: subprocess.run(qor("put", root, path), capture_output=True).returncode) == 0
    return top, root, data


def words(top, root, data):
    """Root's words in the owner's store: (name, argv, what a pass prints on standard output)."""
    hexd = hashlib.sha256(data).hexdigest()
    return [
        ("store info", qor("store", "info", root), None),
        ("get", qor("get", root, hexd, "--out", "-"), data),
        ("put", qor("put", root, new_input(top, os.urandom(3000))), None),
        ("gc", qor("gc", root), None),
        ("reap", qor("reap", root), None),
        ("Store.open and put_file", module("q.Store.open(sys.argv[1]).put_file(sys.argv[2])", root,
                                           new_input(top, os.urandom(2000))), None),
    ]


def test_root_without_mount_privileges_acts_in_a_users_store_as_root_does(store):
    top, root, data = store
    for name, argv, out in words(top, root, data):
        r = subprocess.run(WITHOUT_SYS_ADMIN + argv, capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
        assert r.returncode == 0, (name, r.stderr.decode(errors="replace"))
        if out is not None:
            assert r.stdout == out, name
    # What it made is the owner's.
    made = [os.path.join(w, n) for w, ds, fs in os.walk(root) for n in ds + fs]
    assert [p for p in made if os.lstat(p).st_uid != OWNER] == []


@pytest.mark.parametrize("who,prefix,lacks", CANNOT, ids=[c[0] for c in CANNOT])
def test_a_process_that_cannot_take_the_owners_ids_is_refused_at_once(store, who, prefix, lacks):
    top, root, data = store
    before = snapshot(root)
    for name, argv, _ in words(top, root, data):
        started = time.monotonic()
        r = subprocess.run(prefix + argv, capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
        err = r.stderr.decode(errors="replace")
        assert r.returncode != 0, (name, err)
        assert time.monotonic() - started < 30, name
        assert "PERMISSION_DENIED" in err and lacks in err, (name, err)
        assert "setpriv --reuid=" in err and "--clear-groups" in err, (name, err)
        assert r.stdout == b"" or name == "reap", name
    assert snapshot(root) == before


# The owner's exchange of its root with a link to a folder of root's, in a loop.
EXCHANGER = """
import ctypes, os, sys, time
libc = ctypes.CDLL(None, use_errno=True)
a, b, until = sys.argv[1].encode(), sys.argv[2].encode(), time.monotonic() + float(sys.argv[3])
n = 0
while time.monotonic() < until:
    libc.renameat2(-100, a, -100, b, 2)
    n += 1
print(n)
"""

# The words that make a store or its folders, as a module loop (many in little time) and as
# processes.
MODULE_LOOP = """
import sys, time
import morvelin._quill as q
root, path, until = sys.argv[1], sys.argv[2], time.monotonic() + float(sys.argv[3])
n = 0
while time.monotonic() < until:
    for call in (lambda: q.Store.ensure(root), lambda: q.Store.init(root), lambda: q.Store.open(root).put_file(path)):
        try:
            call()
        except Exception:
            pass
        n += 1
print(n)
"""


def test_a_root_swapped_for_a_link_leads_no_word_out_of_the_store(store, peer):
    top, root, data = store
    # The owner's own folder holds the store and the link it swaps in.
    own = os.path.join(top, "own")
    os.mkdir(own)
    os.chown(own, OWNER, OWNER)
    moved = os.path.join(own, "st")
    os.rename(root, moved)
    root = moved
    bait = tempfile.mkdtemp(dir="/tmp", prefix="mv-door-bait-")
    try:
        # A bait that already holds the private lock folder, as a store has it.
        os.makedirs(os.path.join(bait, "tmp", "locks"))
        os.chmod(bait, 0o755)
        link = os.path.join(own, "lnk")
        os.symlink(bait, link)
        os.lchown(link, OWNER, OWNER)
        before = snapshot(bait)
        fill = new_input(top, "".join(f"{hashlib.sha256(d).hexdigest()} {len(d)} {new_input(top, d)}\n"
                                      for d in (os.urandom(600), os.urandom(800))).encode())
        seconds = 8
        exchanger = subprocess.Popen(
            ["setpriv", f"--reuid={OWNER}", f"--regid={OWNER}", "--clear-groups", sys.executable, "-c", EXCHANGER,
             root, link, str(seconds)], stdout=subprocess.PIPE)
        loop = subprocess.Popen([sys.executable, "-c", MODULE_LOOP, root, new_input(top, os.urandom(900)),
                                 str(seconds)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        runs = 0
        until = time.monotonic() + seconds
        while time.monotonic() < until:
            for argv in (qor("store", "ensure", root), qor("store", "init", root),
                         qor("put", root, new_input(top, os.urandom(700))), qor("fill", root, fill),
                         staging_fetch(root, top, peer)[0], fetch_url(root, top, peer)[0],
                         qor("ingest", "run", root, *ingest_inputs(top))):
                subprocess.run(argv, capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
                runs += 1
        exchanges = int(exchanger.communicate(timeout=60)[0])
        calls = int(loop.communicate(timeout=120)[0])
        # Put back as it was, whichever way the last exchange left the names.
        if os.path.islink(root):
            os.rename(root, root + ".x")
            os.rename(link, root)
            os.rename(root + ".x", link)
        assert exchanges > 1000 and runs > 4 and calls > 10, (exchanges, runs, calls)
        after = snapshot(bait)
        assert after == before, sorted(k for k in set(before) | set(after) if before.get(k) != after.get(k))
        assert sorted(os.listdir(own)) == ["lnk", "st"]
    finally:
        shutil.rmtree(bait, ignore_errors=True)
