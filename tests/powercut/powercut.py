"""Simulated power cuts: a writer runs under the shim until a chosen
operation, then its directory is rebuilt as the disk would hold it after the
power came back, and the store is reopened and checked.

The model: every file has its current bytes and its durable bytes (those of
its last fsync or fdatasync); every directory has its current entries and
its durable entries (those of its last fsync). A syncfs of the filesystem
holding the top directory makes every file and directory durable as it then
stands. A power cut keeps only what is
durable, reached from the top directory through durable entries alone: an
entry made durable in a directory whose own entry never was is lost with it.
Whatever stood before the writer started counts as durable.

The rebuild is done in place and keeps the inode (and the modification time)
of every file that still exists, as the disk would: a verification record
taken before the cut must meet the same identity after it, so that a record
that vouches for bytes the cut took away is caught, not hidden by new inodes.
"""
import dataclasses
import errno
import hashlib
import json
import os
import random
import shutil
import sqlite3
import struct
import subprocess
from typing import Callable

QOR = os.environ.get("MV_QOR", "build/check/qor")
SHIM = os.environ.get("MV_POWERCUT_SHIM", "build/check/powercut/libmv_powercut.so")
# Writers that are Python programs over the module: the build's package
# directory, and what a sanitizer build's module needs loaded before the
# interpreter (it goes after the shim).
PY_DIR = os.environ.get("MV_PY_DIR", "build/check/python")
PY_PRELOAD = os.environ.get("MV_PY_PRELOAD", "")
PYTHON = "@python"
# The boot id the checks read: the machine came back as a new boot, so that
# recovery treats deferred-sync markers as left by a power cut.
NEW_BOOT = "00000000-0000-4000-8000-00000000b007"

HEAD = struct.Struct("<IIQQQQII")
WRITE, TRUNCATE, SYNC, CREATE, LINK, UNLINK, RENAME, UNNAMED, SYNCFS = range(1, 10)


# ---- Writers ------------------------------------------------------------------

@dataclasses.dataclass
class Step:
    """qor command lines run at once (each a list of words; one that starts
    with PYTHON runs the interpreter on the rest instead), and what one
    successful command acknowledged, read from its standard output."""
    commands: list
    acks: Callable[[str], list] = lambda out: []
    # Whether a command acknowledges as it goes: then the complete lines a
    # command printed before the cut killed it count too.
    streaming: bool = False


def argv(command):
    words = [str(w) for w in command]
    return ["/usr/bin/python3", *words[1:]] if words[:1] == [PYTHON] else [QOR, *words]


def with_python(env):
    """`env` made fit for the module: the package on the path, and the
    runtimes it needs preloaded after whatever is preloaded already."""
    env = dict(env)
    env["PYTHONPATH"] = PY_DIR
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    if PY_PRELOAD:
        env["LD_PRELOAD"] = f"{env.get('LD_PRELOAD', '')} {PY_PRELOAD}".strip()
        # The interpreter keeps its memory at exit by design.
        env["ASAN_OPTIONS"] = _asan(env, "detect_leaks=0")
    return env


@dataclasses.dataclass
class Writer:
    """A row of the writer table. `setup(top, store, scratch)` prepares the
    store below `top` without the shim (its bytes count as durable) and
    returns what it acknowledged; `steps(store, scratch)` are the tracked
    commands. An acknowledgement is ("blob", id), ("manifest", id),
    ("repo", org, name, sha256 of the document), ("released", org, name,
    manifest) (a repository naming an installed manifest), ("cached", id, length), a
    blob in the repository cache "cache" beside the store, or a retention
    root: ("tree-root", owner, manifest), ("keyed-root", space, key,
    manifest), ("checkpoint-root", owner, manifest). With `rows_follow_files`
    the writer removes objects and promises that no verification row outlives
    its blob's file, whatever the cut. With a `volume` (bytes) each run's
    copy of the set-up lives on an ext4 filesystem of that size of its own,
    filled to its last block (beside the copy, out of the shim's sight)
    before the steps run and emptied of that filler again before the checks.
    With `power_back`, what must still work once the power is back runs on
    the store as the cut left it, before the checks and before any other
    program opens it: `power_back(store, scratch, base)` (`base` the run's
    volume) returns what did not work."""
    name: str
    setup: Callable
    steps: Callable
    rows_follow_files: bool = False
    volume: int = 0
    power_back: Callable = None


# ---- The record -----------------------------------------------------------------

@dataclasses.dataclass
class Rec:
    kind: int
    number: int
    a: int
    b: int
    c: int
    name: bytes
    data: bytes


def read_log(path):
    """The records of a run in operation order.

    The cut kills every thread of the writer at once, and a thread may be in
    the middle of appending its record then: the kernel stops a write to a
    file at a page boundary once the kill is pending, so the last record can
    be short. Its call counts as never made, like one killed between the
    call and its record. Appends are serialised, so only the last record can
    be torn."""
    recs = []
    with open(path, "rb") as f:
        buf = f.read()
    at = 0
    while at + HEAD.size <= len(buf):
        total, kind, number, a, b, c, n1, n2 = HEAD.unpack_from(buf, at)
        assert total == HEAD.size + n1 + n2, "malformed record in the log"
        if at + total > len(buf):
            break
        body = at + HEAD.size
        recs.append(Rec(kind, number, a, b, c, buf[body:body + n1], buf[body + n1:body + n1 + n2]))
        at += total
    assert len(buf) - at < HEAD.size or at + HEAD.unpack_from(buf, at)[0] > len(buf), "torn record in the log"
    recs.sort(key=lambda r: r.number)
    return recs


# ---- The model -----------------------------------------------------------------

class Node:
    def __init__(self, is_dir, ino, mode, content=b""):
        self.is_dir = is_dir
        self.ino = ino
        self.mode = mode
        if is_dir:
            self.cur, self.dur = {}, {}
        else:
            self.cur, self.dur = bytearray(content), bytes(content)
            self.dirty = []  # (start, end) written since the last sync

    def make_durable(self):
        if self.is_dir:
            self.dur = dict(self.cur)
        else:
            self.dur, self.dirty = bytes(self.cur), []


class Model:
    def __init__(self, top):
        self.live = {}  # inode number -> the node that now has it
        self.top = self._scan(top)

    def _scan(self, path):
        st = os.lstat(path)
        if st.st_ino in self.live:
            return self.live[st.st_ino]
        if os.path.isdir(path) and not os.path.islink(path):
            node = Node(True, st.st_ino, st.st_mode & 0o7777)
            self.live[st.st_ino] = node
            for e in os.scandir(path):
                if e.is_dir(follow_symlinks=False) or e.is_file(follow_symlinks=False):
                    child = self._scan(e.path)
                    name = os.fsencode(e.name)
                    node.cur[name] = node.dur[name] = child
            return node
        with open(path, "rb") as f:
            node = Node(False, st.st_ino, st.st_mode & 0o7777, f.read())
        self.live[st.st_ino] = node
        return node

    def apply(self, r):
        live = self.live
        if r.kind == WRITE:
            n = live.get(r.a)
            if n is None or n.is_dir:
                return
            end = r.b + len(r.data)
            if end > len(n.cur):
                n.cur.extend(b"\0" * (end - len(n.cur)))
            n.cur[r.b:end] = r.data
            n.dirty.append((r.b, end))
        elif r.kind == TRUNCATE:
            n = live.get(r.a)
            if n is not None and not n.is_dir:
                del n.cur[r.b:]
                n.cur.extend(b"\0" * (r.b - len(n.cur)))
        elif r.kind == SYNC:
            n = live.get(r.a)
            if n is not None:
                n.make_durable()
        elif r.kind == SYNCFS:
            for n in live.values():
                n.make_durable()
        elif r.kind in (CREATE, UNNAMED):
            node = Node(bool(r.c), r.b, 0o755 if r.c else 0o644)
            live[r.b] = node
            if r.kind == CREATE and r.a in live:
                live[r.a].cur[r.name] = node
        elif r.kind == LINK:
            if r.a in live and r.b in live:
                live[r.a].cur[r.name] = live[r.b]
        elif r.kind == UNLINK:
            if r.a in live:
                live[r.a].cur.pop(r.name, None)
        elif r.kind == RENAME:
            if r.a in live and r.b in live and r.name in live[r.a].cur:
                live[r.b].cur[r.data] = live[r.a].cur.pop(r.name)

    def after_cut(self, n, garbage, rng):
        """The bytes file `n` holds after the power came back: its durable
        bytes, or with `garbage` its current length with every unsynced
        write's range filled with noise (a filesystem that committed the new
        size before the data)."""
        if not garbage or not n.dirty:
            return n.dur
        out = bytearray(n.dur[:len(n.cur)])
        out.extend(b"\0" * (len(n.cur) - len(out)))
        for start, end in n.dirty:
            end = min(end, len(out))
            if start < end:
                out[start:end] = rng.randbytes(end - start)
        return bytes(out)


def rebuild(top, model, garbage, rng):
    """Turns `top` (as the killed writer left it) into what the disk holds
    after the power came back."""
    hold = top + ".hold"
    os.mkdir(hold)
    seen = {}  # inode -> (mtime_ns, mode) of the files that still exist
    # A folder's mode is set when it is made (the records carry none): the
    # folders that still exist keep theirs.
    folder_modes = {}  # inode -> mode of the folders that still exist
    for dirpath, dirnames, filenames in os.walk(top):
        for dn in dirnames:
            st = os.lstat(os.path.join(dirpath, dn))
            folder_modes[st.st_ino] = st.st_mode & 0o7777
        for fn in filenames:
            p = os.path.join(dirpath, fn)
            st = os.lstat(p)
            if not os.path.isfile(p) or os.path.islink(p) or st.st_ino in seen:
                continue
            seen[st.st_ino] = (st.st_atime_ns, st.st_mtime_ns, st.st_mode & 0o7777)
            os.link(p, os.path.join(hold, str(st.st_ino)))
    for e in os.listdir(top):
        p = os.path.join(top, e)
        if os.path.isdir(p) and not os.path.islink(p):
            shutil.rmtree(p)
        else:
            os.unlink(p)

    placed = {}  # node id -> the first path it was given

    def build(path, node, depth):
        assert depth < 64, "directory cycle in the model"
        for name, child in sorted(node.dur.items()):
            p = os.path.join(path, os.fsdecode(name))
            if child.is_dir:
                os.mkdir(p, 0o700)
                build(p, child, depth + 1)
                os.chmod(p, folder_modes.get(child.ino, child.mode))
                continue
            content = model.after_cut(child, garbage, rng)
            if id(child) in placed:
                os.link(placed[id(child)], p)
                continue
            placed[id(child)] = p
            if model.live.get(child.ino) is child and child.ino in seen:
                atime, mtime, mode = seen[child.ino]
                os.link(os.path.join(hold, str(child.ino)), p)
                os.chmod(p, 0o600)
                fd = os.open(p, os.O_WRONLY)
                try:
                    os.pwrite(fd, content, 0)
                    os.ftruncate(fd, len(content))
                finally:
                    os.close(fd)
                os.utime(p, ns=(atime, mtime))
                os.chmod(p, mode)
            else:
                fd = os.open(p, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
                try:
                    os.write(fd, content)
                finally:
                    os.close(fd)
                os.chmod(p, child.mode)

    build(top, model.top, 0)
    shutil.rmtree(hold)


# ---- Running ---------------------------------------------------------------------

def _asan(env, extra):
    return ":".join(filter(None, [env.get("ASAN_OPTIONS"), extra]))


def traced_env(top, log, counter, cut):
    env = dict(os.environ)
    env.update({"LD_PRELOAD": SHIM, "MV_POWERCUT_ROOT": top, "MV_POWERCUT_LOG": log,
                "MV_POWERCUT_COUNTER": counter, "MV_POWERCUT_CUT": "" if cut is None else str(cut),
                # The shim comes before the sanitizer runtime; a killed
                # writer's memory is no leak.
                "ASAN_OPTIONS": _asan(env, "verify_asan_link_order=0:detect_leaks=0")})
    return env


def checked_env():
    env = dict(os.environ)
    env.update({"LD_PRELOAD": SHIM, "MV_POWERCUT_BOOT_ID": NEW_BOOT,
                "ASAN_OPTIONS": _asan(env, "verify_asan_link_order=0")})
    return env


def run_steps(steps, top, log, counter, cut):
    """Runs the steps under the shim; (acknowledgements, whether the cut
    came, the number of operations taken). Each step's commands run at once
    in one process group, which the shim kills whole at the cut."""
    env = traced_env(top, log, counter, cut)
    acks, cut_came = [], False
    for step in steps:
        leader = subprocess.Popen(["sleep", "600"], process_group=0)
        # The group is named to the shim too: an ingest worker leads a session of its own.
        grouped = {**env, "MV_POWERCUT_GROUP": str(leader.pid)}
        procs = [subprocess.Popen(a, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  env=grouped if a[0] == QOR else with_python(grouped), process_group=leader.pid)
                 for a in map(argv, step.commands)]
        outs = [p.communicate() for p in procs]
        if leader.poll() is None:
            leader.kill()
        leader.wait()
        for p, (out, err) in zip(procs, outs):
            if p.returncode == 0:
                acks += step.acks(out.decode())
            elif p.returncode == -9:
                cut_came = True
                if step.streaming:
                    done = out.decode(errors="replace")
                    acks += step.acks(done[:done.rfind("\n") + 1])
            else:
                # Some writers (ensure) say why they failed on standard output.
                raise AssertionError(f"writer {p.args} failed with status {p.returncode}:\n"
                                     f"stdout: {out.decode(errors='replace')}\nstderr: {err.decode(errors='replace')}")
        if cut_came:
            break
    with open(counter, "rb") as f:
        taken = struct.unpack("<Q", f.read(8))[0]
    return acks, cut_came, taken


def qor(*args, **kw):
    return subprocess.run([QOR, *map(str, args)], capture_output=True, env=checked_env(), **kw)


def blob_path(store, digest):
    return os.path.join(store, "blobs", digest[:2], digest[2:4], digest)


def blob_ids(store):
    """The blob files in their fan-out places."""
    ids = []
    for dirpath, _, files in os.walk(os.path.join(store, "blobs")):
        ids += [f for f in files if len(f) == 64 and os.path.join(dirpath, f) == blob_path(store, f)]
    return sorted(ids)


def damaged_blobs(store):
    """The blob files whose bytes are not what their names say."""
    return {d for d in blob_ids(store) if not sound(blob_path(store, d), d)}


def sound(path, digest):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest() == digest


def damaged_manifests(store):
    """The manifest files in their fan-out places whose bytes are not what
    their names say."""
    out = set()
    for dirpath, _, files in os.walk(os.path.join(store, "manifests")):
        for f in files:
            d = f.removesuffix(".json")
            if len(d) == 64 and dirpath == os.path.join(store, "manifests", d[:2], d[2:4]):
                if not sound(os.path.join(dirpath, f), d):
                    out.add(d)
    return out


def rows_without_files(store):
    """The blobs the catalog's verification rows name whose file is gone,
    read before any command could mend the catalog."""
    catalog = os.path.join(store, "morvelin.sqlite")
    if not os.path.exists(catalog):
        return []
    db = sqlite3.connect(catalog)
    try:
        rows = [r[0] for r in db.execute("SELECT sha256 FROM morvelin_verified_blobs")]
    finally:
        db.close()
    return sorted(d for d in rows if not os.path.isfile(blob_path(store, d)))


def check(store, acks, scratch, rows_follow_files=False):
    """What must hold after the power came back; the list of what did not."""
    bad = []
    # A writer that makes its store and is cut before acknowledging anything
    # may leave no store at all: nothing was promised.
    if not acks and not all(os.path.isdir(os.path.join(store, d)) for d in ("repos", "manifests", "blobs")):
        return bad
    if rows_follow_files:
        bad += [f"verification row of blob {d} outlived its file" for d in rows_without_files(store)]
    acked_blobs = {a[1] for a in acks if a[0] == "blob"}
    # Nothing is served that is not what its name says, acknowledged or not:
    # a record must never vouch for bytes the cut took away. A file whose
    # bytes match its name is sound whatever the store decides; every other
    # one must be refused. Hashed here before any open, so that recovery
    # has not yet had its say.
    manifests = damaged_manifests(store)
    for digest in sorted(damaged_blobs(store) | acked_blobs):
        r = qor("get", store, digest, "--out", "-")
        if r.returncode == 0:
            if hashlib.sha256(r.stdout).hexdigest() != digest:
                bad.append(f"blob {digest} served with other bytes")
        elif digest in acked_blobs:
            bad.append(f"acknowledged blob {digest} lost: {r.stderr.decode().strip()}")
        elif not r.stderr.startswith(b"REFUSED "):
            bad.append(f"blob {digest}: get failed without a refusal: {r.stderr.decode().strip()}")
    for digest in sorted(manifests):
        r = qor("manifest", "get", store, digest, "--out", os.path.join(scratch, "manifest.json"))
        if r.returncode == 0:
            bad.append(f"damaged manifest {digest} served")
    for a in acks:
        if a[0] == "manifest":
            r = qor("manifest", "verify", store, a[1])
            if r.returncode != 0:
                bad.append(f"acknowledged manifest {a[1]} incomplete: {r.stderr.decode().strip()}")
        elif a[0] == "repo":
            out = os.path.join(scratch, "repo.json")
            r = qor("repo", "get", store, a[1], a[2], "--out", out)
            if r.returncode != 0:
                bad.append(f"acknowledged repository {a[1]}/{a[2]} lost: {r.stderr.decode().strip()}")
            else:
                with open(out, "rb") as f:
                    if hashlib.sha256(f.read()).hexdigest() != a[3]:
                        bad.append(f"repository {a[1]}/{a[2]} is not the acknowledged document")
        elif a[0] == "released":
            out = os.path.join(scratch, "repo.json")
            r = qor("repo", "get", store, a[1], a[2], "--out", out)
            if r.returncode != 0:
                bad.append(f"repository {a[1]}/{a[2]} of an acknowledged install lost: {r.stderr.decode().strip()}")
            else:
                with open(out, "rb") as f:
                    if a[3].encode() not in f.read():
                        bad.append(f"repository {a[1]}/{a[2]} does not name the installed manifest {a[3]}")
                r = qor("manifest", "verify", store, a[3])
                if r.returncode != 0:
                    bad.append(f"installed manifest {a[3]} incomplete: {r.stderr.decode().strip()}")
    roots = [a for a in acks if a[0].endswith("-root")]
    bad += check_roots(store, roots)
    # A repository cache beside the store: no name in it ever holds other
    # bytes, and every object a backfill acknowledged is admitted from it.
    cache = os.path.join(os.path.dirname(store), "cache")
    if os.path.isdir(cache):
        bad += [f"cache blob {d} holds other bytes" for d in sorted(damaged_blobs(cache))]
    for a in acks:
        if a[0] == "cached":
            probe = os.path.join(scratch, "probe")
            shutil.rmtree(probe, ignore_errors=True)
            qor("store", "init", probe)
            r = qor("repo-cache", "admit", cache, probe, "blob", a[1], a[2])
            if r.stdout != b'{"status":"hit"}\n':
                bad.append(f"acknowledged cache blob {a[1]} lost: {r.stdout.decode().strip()} "
                           f"{r.stderr.decode().strip()}")
            shutil.rmtree(probe, ignore_errors=True)
    r = qor("scrub", store, "--rate", "1")
    if r.returncode != 0:
        bad.append(f"scrub failed: {r.stderr.decode().strip()}")
    bad += [f"blob {d} still damaged after a full scrub" for d in sorted(damaged_blobs(store))]
    for digest in sorted(acked_blobs):
        r = qor("contains", store, digest)
        if r.returncode != 0 or b"record:    valid" not in r.stdout:
            bad.append(f"acknowledged blob {digest} not recorded after recovery: {r.stdout.decode().strip()}")
    r = subprocess.run(["sqlite3", os.path.join(store, "morvelin.sqlite"), "PRAGMA integrity_check"],
                       capture_output=True, text=True)
    if r.returncode != 0 or r.stdout.strip() != "ok":
        bad.append(f"catalog damaged: {r.stdout.strip()} {r.stderr.strip()}")
    return bad


READ_ROOTS = r"""
import json, sys
import morvelin._quill as q
s = q.Store.open(sys.argv[1])
for a in json.loads(sys.argv[2]):
    d = (s.tree_root(a[1]) if a[0] == "tree-root" else
         s.keyed_root(a[1], a[2]) if a[0] == "keyed-root" else s.checkpoint_root(a[1]))
    print(json.dumps(None if d is None else d["manifest_digest"]))
"""


def check_roots(store, roots):
    """Each acknowledged root still names its tree, whose objects are all
    there, and still keeps them through a collection."""
    if not roots:
        return []
    r = subprocess.run(["/usr/bin/python3", "-c", READ_ROOTS, store, json.dumps(roots)], capture_output=True,
                       text=True, env=with_python(checked_env()))
    if r.returncode != 0:
        return [f"roots unreadable after recovery: {r.stderr.strip()}"]
    bad, manifests = [], []
    for a, line in zip(roots, r.stdout.splitlines()):
        got = json.loads(line)
        if got != a[-1]:
            bad.append(f"acknowledged {a[0]} {a[1:-1]} names {got}, not {a[-1]}")
        else:
            manifests.append(got.removeprefix("sha256:"))
    for when in ("after recovery", "after a collection"):
        if when == "after a collection":
            r = qor("gc", store)
            if r.returncode != 0:
                bad.append(f"collection failed: {r.stderr.decode().strip()}")
        for m in manifests:
            r = qor("manifest", "verify", store, m)
            if r.returncode != 0:
                bad.append(f"rooted manifest {m} incomplete {when}: {r.stderr.decode().strip()}")
    return bad


def mount_volume(point, size):
    """An ext4 filesystem of `size` bytes (1 KiB blocks, no blocks kept for
    root) in the image `point`.img, mounted on the new directory `point`."""
    image = point + ".img"
    with open(image, "wb") as f:
        f.truncate(size)
    subprocess.run(["mkfs.ext4", "-q", "-b", "1024", "-m", "0", image], check=True, capture_output=True)
    os.mkdir(point)
    subprocess.run(["mount", "-o", "loop", "-t", "ext4", image, point], check=True, capture_output=True)


def unmount_volume(point):
    """Undoes mount_volume; a child still closing its files keeps the mount busy for a moment, so a lazy
    unmount detaches it then."""
    if subprocess.run(["umount", point], capture_output=True).returncode != 0:
        subprocess.run(["umount", "-l", point], check=True)
    os.rmdir(point)
    os.unlink(point + ".img")


def fill(path, leave=0):
    """Writes the file `path` until its filesystem has not one block left, or
    at most `leave` bytes."""
    with open(path, "wb", buffering=0) as f:
        chunk = 1 << 20
        while chunk:
            st = os.statvfs(path)
            if leave and st.f_bavail * st.f_frsize <= leave:
                break
            try:
                f.write(b"\xff" * (min(chunk, st.f_bavail * st.f_frsize - leave) if leave else chunk))
            except OSError as e:
                if e.errno != errno.ENOSPC:
                    raise
                chunk //= 2


class Harness:
    """One writer's runs below `scratch`: the set-up store kept as a
    template, a run to count the operations, then one run per cut."""

    def __init__(self, writer, scratch):
        self.writer = writer
        self.scratch = str(scratch)
        self.template = os.path.join(self.scratch, "template")
        os.mkdir(self.template)
        self.src = os.path.join(self.scratch, "src")
        os.mkdir(self.src)
        self.setup_acks = writer.setup(self.template, os.path.join(self.template, "store"), self.src)
        self.steps = writer.steps(os.path.join(self.template, "store"), self.src)

    def _base(self, top):
        """The run's own directory below the scratch: its top, or the
        volume holding its top."""
        return os.path.dirname(top) if self.writer.volume else top

    def _fresh(self, name):
        base = os.path.join(self.scratch, name)
        top = base
        if self.writer.volume:
            mount_volume(base, self.writer.volume)
            top = os.path.join(base, "top")
        try:
            shutil.copytree(self.template, top, symlinks=True)
            if self.writer.volume:
                fill(os.path.join(base, "filler"))
        except BaseException:
            if self.writer.volume:
                unmount_volume(base)
            raise
        steps = [Step([[str(w).replace(self.template, top) for w in c] for c in s.commands], s.acks, s.streaming)
                 for s in self.steps]
        log, counter = base + ".log", base + ".counter"
        with open(counter, "wb") as f:
            f.write(b"\0" * 8)
        return top, steps, log, counter

    def _unfill(self, top):
        """Room for the rebuild and the checks: the run's filler removed."""
        if self.writer.volume:
            os.unlink(os.path.join(self._base(top), "filler"))

    def count(self):
        """A whole run (which must succeed): the number of its operations
        and its sync boundaries, the numbers of its syncs. What is durable
        changes only at a sync, so a cut just before each one (and one at
        the end) meets every durable state the run passes through, each
        with the most unsynced bytes it can carry."""
        top, steps, log, counter = self._fresh("count")
        try:
            acks, cut_came, taken = run_steps(steps, top, log, counter, None)
            assert not cut_came, f"{self.writer.name}: the whole run was cut"
        except BaseException:
            self._leave(top)
            raise
        self._unfill(top)
        syncs = [r.number for r in read_log(log) if r.kind in (SYNC, SYNCFS)]
        self._drop(top)
        return taken, syncs

    def cut(self, at, garbage, seed):
        """Cuts the power before operation `at`; (failures, acknowledgements
        checked)."""
        top, steps, log, counter = self._fresh(f"cut-{at}-{int(garbage)}")
        try:
            model = Model(top)
            acks, _, _ = run_steps(steps, top, log, counter, at)
            self._unfill(top)
            for r in read_log(log) if os.path.exists(log) else []:
                model.apply(r)
            rebuild(top, model, garbage, random.Random(seed))
            every = self.setup_acks + acks
            bad = []
            if self.writer.power_back:
                bad += self.writer.power_back(os.path.join(top, "store"), self.src, self._base(top))
            bad += check(os.path.join(top, "store"), every, self.src, self.writer.rows_follow_files)
        except BaseException:
            self._leave(top)
            raise
        if bad:
            self._leave(top)
        else:
            self._drop(top)
        return bad, len(every)

    def _leave(self, top):
        """Leaves a failed run for a look: where it is, or copied off its
        volume, which goes all the same, so that no mount outlives the test."""
        if self.writer.volume:
            if os.path.isdir(top):
                shutil.copytree(top, self._base(top) + ".kept", symlinks=True)
            self._drop(top)

    def _drop(self, top):
        base = self._base(top)
        shutil.rmtree(top, ignore_errors=True)
        for suffix in (".log", ".counter"):
            if os.path.exists(base + suffix):
                os.unlink(base + suffix)
        if self.writer.volume:
            unmount_volume(base)
