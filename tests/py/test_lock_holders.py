"""Every lock the owner's writers take, held twice: by another user through a read-only descriptor
(where that user can open the file or folder at all), and by a stopped process of the owner. In every
row the owner's command passes, or is refused STORE_BUSY naming the holder, and none waits past the
lock wait bound: another user's lock is passed by (a lock file it holds is replaced, a folder's lock
gone past), a stopped holder is refused at once."""
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time

import pytest

import morvelin._quill as q
from ckpt import Checkpoint, manifest_bytes, put_bytes

QOR = os.environ.get("MV_QOR", "build/check/qor")
NOBODY = ["setpriv", "--reuid", "nobody", "--regid", "nogroup", "--clear-groups"]
BOUND = 2  # MORVELIN_LOCK_WAIT of every owner's command
# What a sanitizer build needs to start a process and do the command's own work, on top of any
# wait; a command that waited for the bound and more would pass it.
SLACK = 4

HOLD = textwrap.dedent("""
    import fcntl, os, sys
    try:
        fd = os.open(sys.argv[1], os.O_RDONLY | os.O_NONBLOCK)
    except PermissionError:
        print("denied", flush=True)
        sys.exit(0)
    fcntl.flock(fd, fcntl.LOCK_EX)
    print("held", flush=True)
    sys.stdin.read()
""")


class Holder:
    """A python3 child holding `path`'s exclusive flock: as the user nobody, or as the owner and then
    stopped (SIGSTOP, waited for until the kernel shows it). `denied` when nobody may not open it."""

    def __init__(self, path, by):
        prefix = NOBODY if by == "nobody" else []
        self.proc = subprocess.Popen([*prefix, "/usr/bin/python3", "-c", HOLD, str(path)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, env={"PATH": os.environ["PATH"]})
        line = self.proc.stdout.readline()
        assert line in ("held\n", "denied\n"), line
        self.denied = line == "denied\n"
        self.pid = self.proc.pid
        if by == "stopped":
            os.kill(self.pid, signal.SIGSTOP)
            for _ in range(2000):
                with open(f"/proc/{self.pid}/stat") as f:
                    if f.read().rsplit(")", 1)[1].split()[0] == "T":
                        break
                time.sleep(0.001)

    def close(self):
        self.proc.kill()
        self.proc.wait()


def child_env():
    return {**os.environ, "MORVELIN_LOCK_WAIT": str(BOUND)}


def qor(*args):
    return [QOR, *map(str, args)]


def module(code, *args):
    """A child interpreter running `code` (with `q`, `json`, `sys` imported and argv after it)."""
    return [sys.executable, "-c", "import json, sys\nimport morvelin._quill as q\n" + textwrap.dedent(code),
            *map(str, args)]


def digest(data):
    return hashlib.sha256(data).hexdigest()


def new_input(root, data):
    path = os.path.join(os.path.dirname(root), f"input-{digest(data)[:8]}")
    with open(path, "wb") as f:
        f.write(data)
    return path


def legacy_file(path):
    """A lock file as an earlier program left it: open to everybody for reading."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "ab"):
        pass
    os.chmod(path, 0o644)
    return path


def other_boot_marker(root):
    """An unsynced-admission marker of another boot, whose epoch died unsynced: the next opening of
    the store rechecks what it may cover."""
    path = os.path.join(root, "tmp", "unsynced", "0123456789abcdef.4242.1.marker")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(f"since {time.time_ns()}\n")
    os.chmod(path, 0o644)
    return path


# Each row: what the lock is, a setup(root, store) returning {"nobody": path, "stopped": path} (the
# thing each holder holds), the owner's command and what must hold after it passed (or None), and what
# each holder's row expects: "passes" or "refused" (STORE_BUSY naming the holder). A path nobody may
# not open is out of that user's reach.

def store_root(root, s):
    return {"nobody": root, "stopped": root}, qor("store", "ensure", root), None


def store_root_put(root, s):
    return {"nobody": root, "stopped": root}, qor("put", root, new_input(root, b"a blob for the root's lock")), None


def blobs_folder(root, s):
    blobs = os.path.join(root, "blobs")
    return {"nobody": blobs, "stopped": blobs}, qor("put", root, new_input(root, b"for blobs/")), None


def fan_out_folder(root, s):
    data = b"a blob below an existing fan-out folder"
    level = os.path.join(root, "blobs", digest(data)[:2])
    os.makedirs(level, exist_ok=True)
    return {"nobody": level, "stopped": level}, qor("put", root, new_input(root, data)), None


def unsynced_recovery(root, s):
    other_boot_marker(root)
    lock = legacy_file(os.path.join(root, "tmp", "unsynced", "lock"))
    # Another user can hold the markers' folder, which recovery locked before; the lock file is the
    # owner's alone.
    os.chmod(lock, 0o600)
    return ({"nobody": os.path.dirname(lock), "stopped": lock}, qor("put", root, new_input(root, b"after recovery")),
            None)


def gone_unless_stopped(path):
    """After the command: a file only another user held was taken for nobody's (removed); a stopped
    holder of the owner's kept it."""
    def check(by):
        assert os.path.exists(path) == (by == "stopped"), f"{path} after a {by} holder"
    return check


def unsynced_marker(root, s):
    marker = other_boot_marker(root)
    return ({"nobody": marker, "stopped": marker}, qor("put", root, new_input(root, b"beside a marker")),
            gone_unless_stopped(marker))


def admission_lock(root, s):
    lock = legacy_file(os.path.join(root, "tmp", "ensure", "admission.lock"))
    return {"nobody": lock, "stopped": lock}, qor("pressure", root), None


def flight_lock(root, s):
    # A flight's held objects are kept from collection while its lock is held for the owner.
    held, length = put_bytes(s, b"held by a flight")
    lock = legacy_file(os.path.join(root, "tmp", "ensure", "ab" * 32 + ".lock"))
    with open(os.path.join(root, "tmp", "ensure", "ab" * 32 + ".objects"), "w") as f:
        f.write(f"{held} {length}\n")
    blob = os.path.join(root, "blobs", held[:2], held[2:4], held)
    return {"nobody": lock, "stopped": lock}, qor("gc", root), gone_unless_stopped(blob)


def writer_marker(root, s):
    # Named for the process that will hold it, as a writer names its own.
    marker = legacy_file(os.path.join(root, "tmp", "writers", "PID-1.writer"))
    return {"nobody": marker, "stopped": marker}, qor("gc", root), None


def put_temporary(root, s):
    temp = legacy_file(os.path.join(root, "tmp", "put-4242-1"))
    return {"nobody": temp, "stopped": temp}, qor("reap", root), gone_unless_stopped(temp)


def lease_marker(root, s):
    marker = legacy_file(os.path.join(root, "tmp", "leases", "probe-4242-1.lease"))
    return {"nobody": marker, "stopped": marker}, qor("reap", root), gone_unless_stopped(marker)


def repository_document(root, s):
    model = Checkpoint(s, {"unet": [("w", bytes(range(16)))]}, segment=1000)
    work = os.path.dirname(root)
    put = os.path.join(work, "put.json")
    with open(put, "w") as f:
        json.dump({"action": "put_checkpoint", "manifest": {"length": len(model.manifest), "sha256": model.hex},
                   "repo": {"name": "m", "org": "acme"}}, f, separators=(",", ":"), sort_keys=True)
    assert subprocess.run(qor("repo", "commit", root, "-", put), capture_output=True).returncode == 0
    current = os.path.join(work, "current.json")
    assert subprocess.run(qor("repo", "get", root, "acme", "m", "--out", current), capture_output=True).returncode == 0
    delete = os.path.join(work, "delete.json")
    with open(delete, "w") as f:
        json.dump({"action": "delete_repository", "repo": {"name": "m", "org": "acme"}}, f, separators=(",", ":"),
                  sort_keys=True)
    doc = os.path.join(root, "repos", "acme", "m.json")
    return {"nobody": doc, "stopped": doc}, qor("repo", "commit", root, current, delete), None


def owner_hex(n):
    return "sha256:" + hashlib.sha256(b"owner-%d" % n).hexdigest()


def checkpoint_root_lock(root, s):
    model = Checkpoint(s, {"unet": [("w", bytes(range(16)))]}, segment=1000)
    repo = {"checkpoints": [{"manifest": {"length": len(model.manifest), "sha256": model.hex}, "published": False}],
            "releases": [], "repo": {"name": "model", "org": "acme"}}
    doc = os.path.join(root, "repos", "acme", "model.json")
    os.makedirs(os.path.dirname(doc), exist_ok=True)
    with open(doc, "w") as f:
        json.dump(repo, f, separators=(",", ":"), sort_keys=True)
    owner = owner_hex(1)
    lock = legacy_file(os.path.join(root, "roots", "checkpoints", owner[7:] + ".lock"))
    return {"nobody": lock, "stopped": lock}, module(
        "q.Store.open(sys.argv[1]).release_checkpoint_root(sys.argv[2], 'acme/model', sys.argv[3], int(sys.argv[4]))",
        root, owner, model.hex, len(model.manifest)), None


def keyed_space_lock(root, s):
    data = b"a keyed member"
    local = new_input(root, data)
    manifest = manifest_bytes([("x.bin", "file", (digest(data), len(data)))])
    space = os.path.join(root, "roots", "keyed", "loras")
    os.makedirs(space, exist_ok=True)
    lock = legacy_file(os.path.join(space, "lock"))
    os.chmod(lock, 0o600)
    # The space's folder is what another user could hold before; the lock file is the owner's alone.
    return {"nobody": space, "stopped": lock}, module(
        "q.Store.open(sys.argv[1]).put_keyed_root('loras', sys.argv[2], bytes.fromhex(sys.argv[3]), "
        "[('x.bin', sys.argv[4])])", root, "cd" * 32, manifest.hex(), local), None


def tree_lock(root, s, which):
    members = {"a.txt": b"alpha"}
    refs = {p: put_bytes(s, b) for p, b in members.items()}
    put = s.put_manifest(manifest_bytes([(p, "file", r) for p, r in refs.items()]))
    owner = owner_hex(2)
    trees = os.path.join(root, "roots", "trees")
    lock = legacy_file(os.path.join(trees, "lock" if which == "trees" else owner[7:] + ".lock"))
    return {"nobody": lock, "stopped": lock}, module(
        "q.Store.open(sys.argv[1]).create_tree_root(sys.argv[2], sys.argv[3], int(sys.argv[4]))",
        root, owner, put["id"], put["length"]), None


ROWS = [
    # (name, setup, nobody's row, stopped row)
    ("store root (store ensure)", store_root, "passes", "refused"),
    ("store root (put)", store_root_put, "passes", "refused"),
    ("blobs folder (put)", blobs_folder, "passes", "refused"),
    ("fan-out folder (put)", fan_out_folder, "passes", "refused"),
    ("unsynced recovery (put)", unsynced_recovery, "passes", "refused"),
    ("unsynced marker of another boot (put)", unsynced_marker, "passes", "passes"),
    ("admission lock (pressure)", admission_lock, "passes", "refused"),
    ("flight lock (gc)", flight_lock, "passes", "passes"),
    ("writer marker (gc)", writer_marker, "passes", "refused"),
    ("put temporary (reap)", put_temporary, "passes", "passes"),
    ("the owner's lease marker (reap)", lease_marker, "passes", "passes"),
    ("repository document (repo commit)", repository_document, "passes", "refused"),
    ("checkpoint root lock (release_checkpoint_root)", checkpoint_root_lock, "passes", "refused"),
    ("keyed root space (put_keyed_root)", keyed_space_lock, "passes", "refused"),
    ("tree roots lock (create_tree_root)", lambda r, s: tree_lock(r, s, "trees"), "passes", "refused"),
    ("tree owner lock (create_tree_root)", lambda r, s: tree_lock(r, s, "owner"), "passes", "refused"),
]


@pytest.fixture
def shared_store():
    """A store made under umask 022 in a folder every user may enter: open to all for reading."""
    if os.geteuid() != 0:
        pytest.skip("holding as nobody needs root")
    top = tempfile.mkdtemp(dir="/tmp", prefix="mv-locks-")
    os.chmod(top, 0o755)
    old = os.umask(0o022)
    try:
        s = q.Store.init(os.path.join(top, "store"))
    finally:
        os.umask(old)
    yield s
    shutil.rmtree(top)


@pytest.mark.parametrize("by", ["nobody", "stopped"])
@pytest.mark.parametrize("name, setup, nobody, stopped", ROWS, ids=[r[0] for r in ROWS])
def test_no_lock_holds_the_owner_past_the_bound(shared_store, by, name, setup, nobody, stopped):
    root = str(shared_store.root)
    paths, command, after = setup(root, shared_store)
    path = paths[by]
    holder = Holder(path, by)
    if "PID" in os.path.basename(path):
        # A writer's marker bears its writer's pid: named for its holder once that is known (the
        # lock stays with the open file).
        os.rename(path, path.replace("PID", str(holder.pid)))
    try:
        if holder.denied:
            # Out of that user's reach: a file only the owner may open.
            assert by == "nobody" and os.stat(path).st_mode & 0o077 == 0, path
        start = time.monotonic()
        r = subprocess.run(command, capture_output=True, text=True, env=child_env(), timeout=BOUND + SLACK + 30)
        took = time.monotonic() - start
    finally:
        holder.close()
    want = nobody if by == "nobody" else stopped
    said = r.stdout + r.stderr
    assert took < BOUND + SLACK, (took, said)
    if want == "passes":
        assert r.returncode == 0, said
        if after:
            after(by)
    else:
        assert r.returncode != 0, said
        assert "STORE_BUSY" in said or "StoreBusy" in said, said
        assert f"pid {holder.pid}" in said, said
