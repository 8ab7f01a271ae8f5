"""Every lock the owner's writers take, held twice: by another user through a read-only descriptor
(at the place an earlier program kept it, or the folder it locked: the lock itself is now a file of
the store's private lock folder, which that user cannot open), and by a stopped process of the owner.
In every row the owner's command passes, or is refused STORE_BUSY naming the holder, and none waits
past the lock wait bound: another user's lock reaches nothing the owner waits for, a stopped holder
is refused at once.

Then the other user's side in full: every folder and file of a store that user can open, held two
ways, for a root owner and another one, while the owner's writers all pass within a second."""
import concurrent.futures
import hashlib
import json
import os
import re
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

# Holds the exclusive flock of argv[1] (the shared one when argv[3] is "shared"), through a descriptor
# of its own ("direct"), or through one its locker handed to a child before it ended ("handed", which
# the kernel's lock table names by a pid that is gone). Prints "denied", or "held <locker pid>
# <holder pid>".
HOLD = textwrap.dedent("""
    import fcntl, os, sys
    try:
        fd = os.open(sys.argv[1], os.O_RDONLY | os.O_NONBLOCK)
    except PermissionError:
        print("denied", flush=True)
        sys.exit(0)
    fcntl.flock(fd, fcntl.LOCK_SH if sys.argv[3:] == ["shared"] else fcntl.LOCK_EX)
    locker = os.getpid()
    if sys.argv[2] == "handed" and os.fork():
        os._exit(0)
    print("held", locker, os.getpid(), flush=True)
    sys.stdin.read()
""")


class Holder:
    """A python3 child holding `path`'s exclusive flock: as the user nobody, or as the owner and then
    stopped (SIGSTOP, waited for until the kernel shows it). `denied` when nobody may not open it."""

    def __init__(self, path, by):
        prefix = NOBODY if by == "nobody" else []
        self.proc = subprocess.Popen([*prefix, "/usr/bin/python3", "-c", HOLD, str(path), "direct"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     env={"PATH": os.environ["PATH"]})
        line = self.proc.stdout.readline().split()
        assert line and line[0] in ("held", "denied"), line
        self.denied = line[0] == "denied"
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

def private_lock(root, name):
    """A lock file of the store's private lock folder, as the owner's processes make it."""
    folder = os.path.join(root, "tmp", "locks")
    if not os.path.isdir(folder):
        os.mkdir(folder, 0o700)
    path = os.path.join(folder, name)
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o600)
    os.close(fd)
    return path


def store_root(root, s):
    return {"nobody": root, "stopped": private_lock(root, "creation.lock")}, qor("store", "ensure", root), None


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
    return ({"nobody": os.path.dirname(lock), "stopped": private_lock(root, "unsynced-recovery.lock")},
            qor("put", root, new_input(root, b"after recovery")), None)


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
    return {"nobody": lock, "stopped": private_lock(root, "ensure-admission.lock")}, qor("pressure", root), None


def flight_lock(root, s):
    # A flight's held objects are kept from collection while its lock is held for the owner.
    held, length = put_bytes(s, b"held by a flight")
    lock = legacy_file(os.path.join(root, "tmp", "ensure", "ab" * 32 + ".lock"))
    with open(os.path.join(root, "tmp", "ensure", "ab" * 32 + ".objects"), "w") as f:
        f.write(f"{held} {length}\n")
    blob = os.path.join(root, "blobs", held[:2], held[2:4], held)
    return ({"nobody": lock, "stopped": private_lock(root, "ensure-" + "ab" * 32 + ".lock")}, qor("gc", root),
            gone_unless_stopped(blob))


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
    return {"nobody": lock, "stopped": private_lock(root, f"checkpoint-{owner[7:]}.lock")}, module(
        "q.Store.open(sys.argv[1]).release_checkpoint_root(sys.argv[2], 'acme/model', sys.argv[3], int(sys.argv[4]))",
        root, owner, model.hex, len(model.manifest)), None


def keyed_space_lock(root, s):
    data = b"a keyed member"
    local = new_input(root, data)
    manifest = manifest_bytes([("x.bin", "file", (digest(data), len(data)))])
    space = os.path.join(root, "roots", "keyed", "loras")
    os.makedirs(space, exist_ok=True)
    # The space's folder is what another user could hold before; the lock file is the owner's alone.
    return {"nobody": space, "stopped": private_lock(root, "keyed-loras.lock")}, module(
        "q.Store.open(sys.argv[1]).put_keyed_root('loras', sys.argv[2], bytes.fromhex(sys.argv[3]), "
        "[('x.bin', sys.argv[4])])", root, "cd" * 32, manifest.hex(), local), None


def tree_lock(root, s, which):
    members = {"a.txt": b"alpha"}
    refs = {p: put_bytes(s, b) for p, b in members.items()}
    put = s.put_manifest(manifest_bytes([(p, "file", r) for p, r in refs.items()]))
    owner = owner_hex(2)
    trees = os.path.join(root, "roots", "trees")
    lock = legacy_file(os.path.join(trees, "lock" if which == "trees" else owner[7:] + ".lock"))
    private = private_lock(root, "trees.lock" if which == "trees" else f"tree-{owner[7:]}.lock")
    return {"nobody": lock, "stopped": private}, module(
        "q.Store.open(sys.argv[1]).create_tree_root(sys.argv[2], sys.argv[3], int(sys.argv[4]))",
        root, owner, put["id"], put["length"]), None


def reclaim_plan(root, uid=0):
    """A disk budget for `root` (given by its owner `uid`) and a reclaim plan naming one repository:
    what `reclaim run` needs to reach its locks."""
    r = subprocess.run(as_owner(uid, qor("store", "ensure", root, "--disk-budget", 1 << 40)), capture_output=True,
                       text=True)
    assert r.returncode == 0, r.stderr
    plan = os.path.join(os.path.dirname(root), "plan.json")
    with open(plan, "w") as f:
        json.dump({"victims": [{"name": "m", "org": "acme"}]}, f, separators=(",", ":"), sort_keys=True)
    return plan


# The words that collect, reclaim or rebuild: each takes the readers' locks exclusively, never waiting.
MAINTENANCE = {
    "gc": lambda root, uid=0: qor("gc", root),
    "reclaim run": lambda root, uid=0: qor("reclaim", "run", root, "--plan", reclaim_plan(root, uid),
                                           "--assume-upstream"),
    "store rebuild": lambda root, uid=0: qor("store", "rebuild", root),
}


def readers_lock(root, s, word):
    # On a store not prepared for readers, the readers' lock an earlier program left readable is no
    # lock of maintenance's; the owner's readers meet it on a file of the private lock folder.
    lock = legacy_file(os.path.join(root, "tmp", "writers", "recovery.lock"))
    return {"nobody": lock, "stopped": private_lock(root, "readers.lock")}, MAINTENANCE[word](root), None


ROWS = [
    # (name, setup, nobody's row, stopped row)
    ("store root (store ensure)", store_root, "passes", "refused"),
    ("store root (put)", store_root_put, "passes", "passes"),
    ("blobs folder (put)", blobs_folder, "passes", "passes"),
    ("fan-out folder (put)", fan_out_folder, "passes", "passes"),
    ("unsynced recovery (put)", unsynced_recovery, "passes", "refused"),
    ("unsynced marker of another boot (put)", unsynced_marker, "passes", "passes"),
    ("admission lock (pressure)", admission_lock, "passes", "refused"),
    ("flight lock (gc)", flight_lock, "passes", "passes"),
    ("writer marker (gc)", writer_marker, "passes", "refused"),
    ("put temporary (reap)", put_temporary, "passes", "passes"),
    ("the owner's lease marker (reap)", lease_marker, "passes", "passes"),
    ("repository document (repo commit)", repository_document, "passes", "passes"),
    ("checkpoint root lock (release_checkpoint_root)", checkpoint_root_lock, "passes", "refused"),
    ("keyed root space (put_keyed_root)", keyed_space_lock, "passes", "refused"),
    ("tree roots lock (create_tree_root)", lambda r, s: tree_lock(r, s, "trees"), "passes", "refused"),
    ("tree owner lock (create_tree_root)", lambda r, s: tree_lock(r, s, "owner"), "passes", "refused"),
    *[(f"readers' lock ({word})", lambda r, s, word=word: readers_lock(r, s, word), "passes", "refused")
      for word in MAINTENANCE],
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


# ---- Another user's reach, in full ----------------------------------------------------------------

OWNER = 1234  # the owner who is not root
AS_OWNER = ["setpriv", "--reuid", str(OWNER), "--regid", str(OWNER), "--clear-groups"]
PASS_WITHIN = 10  # seconds: far below the lock wait bound of these rows (30 s), yet generous to a loaded machine

# Every folder and file of the fixture store that another user can open (checked against the store
# itself below), relative to the root; names in braces are the fixture's.
TARGETS = [
    ".", "blobs", "blobs/{b2}", "blobs/{b2}/{b4}", "blobs/{b2}/{b4}/{blob}",
    "manifests", "manifests/{m2}", "manifests/{m2}/{m4}", "manifests/{m2}/{m4}/{manifest}.json",
    "repos", "checkouts", "staging", "morvelin.sqlite", "morvelin.sqlite-wal", "morvelin.sqlite-shm",
    "tmp", "tmp/writers", "tmp/writers/recovery.lock", "tmp/writers/4242-1.writer",
    "tmp/ensure", "tmp/ensure/admission.lock", "tmp/ensure/{flight}.lock",
    "tmp/unsynced", "tmp/unsynced/lock", "tmp/unsynced/0123456789abcdef.4242.1.marker",
    "roots", "roots/checkpoints", "roots/checkpoints/{owner}.lock", "roots/trees", "roots/trees/lock",
    "roots/trees/{owner}.lock", "roots/keyed", "roots/keyed/loras", "roots/keyed/loras/lock",
]
# Legacy lock files, at the names and modes earlier programs left them.
LEGACY = ["tmp/writers/4242-1.writer", "tmp/ensure/admission.lock", "tmp/ensure/{flight}.lock", "tmp/unsynced/lock",
          "roots/checkpoints/{owner}.lock", "roots/trees/lock", "roots/trees/{owner}.lock",
          "roots/keyed/loras/lock"]


def as_owner(uid, argv):
    return argv if uid == 0 else [*AS_OWNER, *argv]


class OwnerModule:
    """A python3 of the owner's with the module loaded, running Store.ensure on request: the call
    is timed, not the interpreter's start."""

    CODE = textwrap.dedent("""
        import sys, time
        import morvelin._quill as q
        print("ready", flush=True)
        for line in sys.stdin:
            start = time.monotonic()
            try:
                q.Store.ensure(line.strip())
                said = "ok"
            except Exception as e:
                said = repr(e).replace("\\n", " ")
            print(f"{time.monotonic() - start:.3f} {said}", flush=True)
    """)

    def __init__(self, uid):
        self.proc = subprocess.Popen(as_owner(uid, [sys.executable, "-c", self.CODE]), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, env={**os.environ, "MORVELIN_LOCK_WAIT": "30"})
        assert self.proc.stdout.readline() == "ready\n"

    def ensure(self, root):
        self.proc.stdin.write(root + "\n")
        self.proc.stdin.flush()
        took, said = self.proc.stdout.readline().split(" ", 1)
        return float(took), said.strip()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def owners_store(uid, prefix):
    """A store made by its owner `uid` under umask 022 (left in force) in a new folder every user may
    enter: the folder and the store's root."""
    if os.geteuid() != 0:
        pytest.skip("holding as nobody needs root")
    top = tempfile.mkdtemp(dir="/tmp", prefix=prefix)
    os.chmod(top, 0o755)
    root = os.path.join(top, "store")
    os.umask(0o022)
    os.mkdir(root)
    os.chown(root, uid, uid)
    r = subprocess.run(as_owner(uid, qor("store", "init", root)), capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    return top, root


@pytest.fixture(scope="module", params=[0, OWNER], ids=["root owner", "owner 1234"])
def reach_store(request):
    """A store made under umask 022 by its owner in a folder every user may enter, with a blob, a
    manifest, every lock an earlier program left at its old name (mode 0644) and its readers'
    lock opened to them: what another user can open of it."""
    uid = request.param
    old = os.umask(0o022)
    try:
        top, root = owners_store(uid, "mv-reach-")
        s = q.Store.open(root)
        ref = put_bytes(s, b"a blob another user may read")
        blob = ref[0]
        manifest = s.put_manifest(manifest_bytes([("a.txt", "file", ref)]))["id"].removeprefix("sha256:")
        r = subprocess.run(qor("store", "prepare-readers", root), capture_output=True, text=True)
        assert r.returncode == 0, r.stderr
        names = {"b2": blob[:2], "b4": blob[2:4], "blob": blob, "m2": manifest[:2], "m4": manifest[2:4],
                 "manifest": manifest, "flight": "ab" * 32, "owner": owner_hex(3)[7:]}
        for rel in LEGACY:
            legacy_file(os.path.join(root, rel.format(**names)))
        other_boot_marker(root)
        for dirpath, dirs, files in os.walk(root):
            for n in dirs + files:
                os.lchown(os.path.join(dirpath, n), uid, uid)
    finally:
        os.umask(old)
    owner_module = OwnerModule(uid)
    yield {"uid": uid, "root": root, "names": names, "module": owner_module, "count": [0]}
    owner_module.close()
    shutil.rmtree(top)


def test_the_table_names_everything_another_user_can_open(reach_store):
    """The rows below cover the store: every folder and file that others may open."""
    root = reach_store["root"]
    listed = {os.path.normpath(os.path.join(root, t.format(**reach_store["names"]))) for t in TARGETS}
    found = set()
    for dirpath, dirs, files in os.walk(root):
        if os.stat(dirpath).st_mode & 0o005 != 0o005:
            dirs[:] = []  # nothing below it can be reached by others
        for n in [*dirs, *files, ""]:
            path = os.path.normpath(os.path.join(dirpath, n))
            if os.lstat(path).st_mode & 0o004:
                found.add(path)
    assert found - listed == set()


def timed(argv, uid, env):
    start = time.monotonic()
    r = subprocess.run(as_owner(uid, argv), capture_output=True, text=True, env=env, timeout=60)
    return time.monotonic() - start, r


def write_inputs(root, row):
    """A new file for put, and a list of another for fill: each row admits new blobs."""
    data = f"a blob of row {row}".encode()
    source = os.path.join(os.path.dirname(root), f"in-{row}")
    more = data + b" for fill"
    for path, content in ((source, data), (source + ".fill", more)):
        with open(path, "wb") as f:
            f.write(content)
    with open(source + ".list", "w") as f:
        f.write(f"{digest(more)} {len(more)} {source}.fill\n")
    return source, source + ".list"


class Reach:
    """nobody holding `path`'s exclusive flock (or its shared one: `kind`), `way`: the locker's pid
    (what the kernel's table names) and the holding process's."""

    def __init__(self, path, way, kind="exclusive"):
        self.proc = subprocess.Popen([*NOBODY, "/usr/bin/python3", "-c", HOLD, path, way, kind], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, env={"PATH": os.environ["PATH"]})
        line = self.proc.stdout.readline().split()
        assert line and line[0] in ("held", "denied"), line
        self.denied = line[0] == "denied"
        if self.denied:
            return
        self.locker, self.holder = int(line[1]), int(line[2])
        if way == "handed":
            self.proc.wait()  # the locker has ended; its child holds on
            assert not os.path.exists(f"/proc/{self.locker}")

    def close(self):
        self.proc.stdin.close()
        if not self.denied:
            try:
                os.kill(self.holder, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.proc.wait()
        if not self.denied:
            while os.path.exists(f"/proc/{self.holder}"):
                time.sleep(0.005)


@pytest.mark.parametrize("way", ["direct", "handed"])
@pytest.mark.parametrize("target", TARGETS)
def test_nothing_another_user_holds_stops_the_owners_writers(reach_store, target, way):
    """The owner's put, store ensure, fill and the module's Store.ensure pass within a second while
    another user holds what it can open; collection, which readers may keep out by design, passes or
    is refused at once naming the holder."""
    root, uid = reach_store["root"], reach_store["uid"]
    path = os.path.normpath(os.path.join(root, target.format(**reach_store["names"])))
    reach_store["count"][0] += 1
    source, listing = write_inputs(root, f"{uid}-{reach_store['count'][0]}")
    commands = {"put": qor("put", root, source), "store ensure": qor("store", "ensure", root),
                "fill": qor("fill", root, listing)}
    if target == "tmp/writers/recovery.lock":
        commands["gc"] = qor("gc", root)
    if not os.path.exists(path) and path.endswith(".marker"):
        # An earlier row's opening of the store retired it.
        os.lchown(other_boot_marker(root), uid, uid)
    env = {**os.environ, "MORVELIN_LOCK_WAIT": "30"}

    def run(argv):
        start = time.monotonic()
        r = subprocess.run(as_owner(uid, argv), capture_output=True, text=True, env=env, timeout=60)
        return time.monotonic() - start, r

    held = Reach(path, way)
    try:
        assert not held.denied, f"{path} is in the table but another user cannot open it"
        # All at once, beside the module's call: none waits for another user, nor for the others.
        with concurrent.futures.ThreadPoolExecutor(len(commands)) as pool:
            runs = {name: pool.submit(run, argv) for name, argv in commands.items()}
            module_took, module_said = reach_store["module"].ensure(root)
        for name, done in runs.items():
            took, r = done.result()
            said = r.stdout + r.stderr
            assert took < PASS_WITHIN, (name, took, said)
            if name == "gc" and r.returncode != 0:
                # Refused at once, naming the other user's holder, or the owner's own put or fill
                # beside it, which collection never runs beside.
                assert "STORE_BUSY" in said, said
                assert f"pid {held.locker}" in said or re.search(
                    rf"held by writer pid \d+( \(qor\) of uid {uid}|, which has just ended)", said), said
                continue
            assert r.returncode == 0, (name, said)
        assert module_said == "ok" and module_took < PASS_WITHIN, ("Store.ensure", module_took, module_said)
    finally:
        held.close()


def test_a_stopped_collection_refuses_every_writer_at_once(shared_store, tmp_path):
    """A gc stopped while it holds the writers out: a put is refused at once, "stopped", naming
    it, however long the lock wait bound."""
    root = str(shared_store.root)
    ready = tmp_path / "ready"
    gc = subprocess.Popen(qor("gc", root, "--fault", "gc-started", "--ready", ready), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 60
        while not (ready.exists() and ready.read_text().endswith("\n")):
            assert gc.poll() is None and time.monotonic() < deadline, gc.communicate()
            time.sleep(0.02)
        os.kill(gc.pid, signal.SIGSTOP)
        source = new_input(root, b"a put behind a stopped gc")
        start = time.monotonic()
        r = subprocess.run(qor("put", root, source), capture_output=True, text=True,
                           env={**os.environ, "MORVELIN_LOCK_WAIT": "20"}, timeout=60)
        took = time.monotonic() - start
    finally:
        gc.kill()
        gc.communicate()
    said = r.stdout + r.stderr
    assert r.returncode != 0 and "STORE_BUSY" in said and "stopped" in said and f"pid {gc.pid}" in said, said
    assert took < 5, (took, said)


def test_collection_names_another_users_reader(shared_store):
    """A reader of another user holds collection by design; the owner's gc names it: its pid, its
    command and its user."""
    root = str(shared_store.root)
    assert subprocess.run(qor("store", "prepare-readers", root), capture_output=True).returncode == 0
    reader = subprocess.Popen([*NOBODY, sys.executable, "-c", textwrap.dedent("""
        import sys
        import morvelin._quill as q
        lease = q.Store.open(sys.argv[1]).acquire("m", [])
        print("leased", flush=True)
        sys.stdin.read()
    """), root], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert reader.stdout.readline() == "leased\n"
        r = subprocess.run(qor("gc", root), capture_output=True, text=True, timeout=60)
    finally:
        reader.stdin.close()
        reader.wait()
    said = r.stdout + r.stderr
    assert r.returncode != 0 and f"held by read lease pid {reader.pid} (python3) of uid 65534" in said, said


# ---- What another user opened under an earlier program ---------------------------------------------

@pytest.fixture(params=[0, OWNER], ids=["root owner", "owner 1234"])
def unprepared_store(request):
    """A store not prepared for readers, made under umask 022 by its owner in a folder every user may
    enter, whose readers' recovery.lock and a writer's marker an earlier program left readable by all
    (0644): files another user could open then, and may still hold."""
    uid = request.param
    old = os.umask(0o022)
    try:
        top, root = owners_store(uid, "mv-legacy-")
        legacy = [legacy_file(os.path.join(root, "tmp", "writers", name))
                  for name in ("recovery.lock", "4242-1.writer")]
        for path in legacy:
            os.lchown(path, uid, uid)
    finally:
        os.umask(old)
    yield {"uid": uid, "root": root, "legacy": legacy}
    shutil.rmtree(top)


@pytest.mark.parametrize("way", ["direct", "handed"])
@pytest.mark.parametrize("kind", ["shared", "exclusive"])
def test_nothing_another_user_opened_keeps_maintenance_off_an_unprepared_store(unprepared_store, kind, way):
    """nobody holds the recovery.lock it opened while an earlier program left it readable, and that
    program's writer marker: gc, reclaim run and store rebuild pass all the same, while the owner's own
    reader holds collection off. Once prepared for readers, the file readers share is one that the old
    descriptor never reaches, and a reader that opens it from then on is named and obeyed."""
    root, uid = unprepared_store["root"], unprepared_store["uid"]
    lock, marker = unprepared_store["legacy"]
    env = {**os.environ, "MORVELIN_LOCK_WAIT": "30"}

    def maintenance(argv):
        took, r = timed(argv, uid, env)
        return took, r.returncode, r.stdout + r.stderr

    held = [Reach(lock, way, kind), Reach(marker, way)]
    reader = lease = None
    try:
        assert not any(h.denied for h in held)
        for word, argv in MAINTENANCE.items():
            took, code, said = maintenance(argv(root, uid))
            assert code == 0 and took < PASS_WITHIN, (word, took, said)
        # The owner's reader holds collection off, named.
        lease = subprocess.Popen(as_owner(uid, module("""
            lease = q.Store.open(sys.argv[1]).acquire("m", [])
            print("leased", flush=True)
            sys.stdin.read()
        """, root)), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert lease.stdout.readline() == "leased\n"
        took, code, said = maintenance(qor("gc", root))
        assert code != 0 and "STORE_BUSY" in said and f"read lease pid {lease.pid} " in said, said
        lease.stdin.close()
        lease.wait()

        r = subprocess.run(as_owner(uid, qor("store", "prepare-readers", root)), capture_output=True, text=True)
        assert r.returncode == 0, r.stderr
        took, code, said = maintenance(qor("gc", root))
        assert code == 0 and took < PASS_WITHIN, (took, said)
        reader = Reach(lock, way, "shared")
        assert not reader.denied
        took, code, said = maintenance(qor("gc", root))
        assert code != 0 and "STORE_BUSY" in said and f"pid {reader.locker}" in said and took < PASS_WITHIN, said
    finally:
        if lease and lease.poll() is None:
            lease.kill()
            lease.wait()
        for h in [*held, reader]:
            if h:
                h.close()
