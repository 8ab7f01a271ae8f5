"""Nothing a store's owner plants in its store leads another user's word out of it. The owner (uid
1234) replaces a name of its store, in turn, by a symbolic link (absolute, or relative through
"..") to a folder or file of root's, or by a hard link to a file of root's; root then runs each of
its words there. After each word every bait of root's is as it was (owner, mode, bytes and
listing), nothing new stands beside the store, and the word ended within its bound, naming what
it refused. Once the owner has taken its plant away, its own put, gc and Store.open pass. In a
first row nothing is planted, and every word passes there."""
import hashlib
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

import pytest

import morvelin._quill as q
import quant
from ckpt import manifest_bytes
from test_pull import MODEL as HUB_MODEL, Published
from test_store_owner import (OWNER, as_owner, foreign_entries, ingest_inputs, keyed_root, module,  # noqa: F401
                              new_input, owners_pass, peer, qor, run, snapshot, staging_fetch)

BOUND = 60  # seconds: a word that waits longer than this was held up by a plant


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
TOP_LEVEL = os.path.dirname(LEVEL)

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
    ("blobs", "dir", "."),
    ("manifests", "dir", "."),
    ("checkouts", "dir", "."),
    ("tmp/locks", "dir", "."),
    (TOP_LEVEL, "dir", "theirs"),
    (LEVEL, "dir", "theirs"),
    ("tmp/locks/writers.lock", "file", "passwd"),
    ("tmp/locks/readers.lock", "file", "passwd"),
    ("tmp/locks/creation.lock", "file", "passwd"),
    ("tmp/writers/recovery.lock", "file", "shadow"),
    ("logs/transport.log", "file", "shadow"),
    ("morvelin.sqlite", "file", "passwd"),
    ("morvelin.sqlite-wal", "file", "passwd"),
]

# A link relative through ".." is resolved as any other: a few names show it.
RELATIVE = ("tmp", "tmp/leases", "logs/transport.log")
# The first row plants nothing: there every word passes, so that no column's refusal elsewhere
# is one it would give anyway.
ROWS = [(None, "nothing planted")] + [
    (name, kind) for name, what, _ in NAMES
    for kind in (["link"] + (["relative link"] if name in RELATIVE else []) + (["hard link"] if what == "file" else []))]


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


MEMBER = b"a member of the model both stores know"
MODEL = manifest_bytes([("x.bin", "file", (hashlib.sha256(MEMBER).hexdigest(), len(MEMBER)))])


def owners_model(root, top):
    """As the owner, before the plant: a model in the store (its member and manifest), and the
    repository change that names it, in a file of root's."""
    member, manifest = new_input(top, MEMBER), new_input(top, MODEL)
    mutation = os.path.join(top, "input-mutation.json")
    with open(mutation, "w") as f:
        json.dump({"action": "put_checkpoint",
                   "manifest": {"length": len(MODEL), "sha256": hashlib.sha256(MODEL).hexdigest()},
                   "repo": {"name": "m", "org": "acme"}}, f, separators=(",", ":"), sort_keys=True)
    os.chmod(mutation, 0o644)
    assert as_owner(lambda: [run(qor("put", root, member)),
                             run(qor("manifest", "admit", root, manifest, "--expect",
                                     hashlib.sha256(MODEL).hexdigest()))]) == [[0, ""], [0, ""]]
    return mutation


HERE = pathlib.Path(__file__).parent
DERIVED_TX = "sha256:" + hashlib.sha256(b"a derived session of root's in the owner's store").hexdigest()


@pytest.fixture(scope="module")
def published(tmp_path_factory):
    """A small model a loopback hub serves for root's pull."""
    return Published(tmp_path_factory.mktemp("published") / "store")


def owners_source(root):
    """As the owner, before the plant: the bf16 checkpoint a derived session quantises, retained by
    a repository document of its own; (manifest id, length)."""
    def make():
        src = quant.Source(q.Store.open(root), {"emb": (4, 1024), "q": (8, 1024), "k": (4, 1024)})
        return [src.manifest_id, src.length]

    made = as_owner(make)
    assert isinstance(made, list), made
    return made


def fill_list(top):
    """A `fill` list of two new inputs: digest, length and path a line."""
    lines = []
    for data in (os.urandom(700), os.urandom(900)):
        lines.append(f"{hashlib.sha256(data).hexdigest()} {len(data)} {new_input(top, data)}\n")
    return new_input(top, "".join(lines).encode())


def words(root, top, peer, mutation, hub_url, source):
    """Root's words, each (name, argv, or a list of argvs run in turn while they pass): writers,
    maintenance, readers and the module. `hub_url` serves a model to pull; `source` is the owner's
    checkpoint a derived session starts from."""
    url, data = peer
    out = os.path.join(top, "root-out")
    state = os.path.join(out, "derived")
    os.makedirs(state, exist_ok=True)
    # The producer's own pieces sit beside this file; the module where the run found it.
    producer = ["env", f"PYTHONPATH={HERE}{os.pathsep}{os.environ.get('PYTHONPATH', '')}", sys.executable,
                str(HERE / "quant_producer.py"), root, source[0], str(source[1]), DERIVED_TX, state]
    model = hashlib.sha256(MODEL).hexdigest()
    lease = "q.Store.open(sys.argv[1]).acquire('m', [(sys.argv[2], int(sys.argv[3]))]).release()"
    # The reading words and the hold come before collection, which takes what nothing holds; the
    # repository commit keeps the model for the checkout and everything after.
    return [
        ("put", qor("put", root, new_input(top, os.urandom(3000)))),
        ("fill", qor("fill", root, fill_list(top))),
        ("store info", qor("store", "info", root)),
        ("get", qor("get", root, hashlib.sha256(OBJECT).hexdigest(), "--out", "-")),
        ("verify", qor("verify", root, hashlib.sha256(OBJECT).hexdigest())),
        ("lease", module(lease, root, hashlib.sha256(OBJECT).hexdigest(), len(OBJECT))),
        ("repo commit", qor("repo", "commit", root, "-", mutation)),
        ("checkout", qor("checkout", root, model, os.path.join(out, "checkout"))),
        ("fetch url", qor("fetch", "url", root, url, hashlib.sha256(data).hexdigest(), len(data), "--streams", "2",
                          "--part-mib", "1", "--allow-hosts", "127.0.0.1", "--allow-local")),
        ("staging fetch", staging_fetch(root, top, peer)[0]),
        ("pull", qor("fetch", root, f"{HUB_MODEL}@1.0", "--hub", hub_url, "--lane", "main")),
        ("Store.open and put", module("q.Store.open(sys.argv[1]).put_file(sys.argv[2])", root,
                                      new_input(top, os.urandom(2000)))),
        ("put_keyed_root", keyed_root(root, top, peer)[0]),
        ("derived session", producer),
        ("ingest run", qor("ingest", "run", root, *ingest_inputs(top))),
        ("ingest reap", qor("ingest", "reap", root)),
        ("store ensure", qor("store", "ensure", root, "--disk-budget", 1 << 30)),
        ("reclaim", [qor("reclaim", "plan", root, "--need", 1, "--out", os.path.join(out, "plan.json")),
                     qor("reclaim", "run", root, "--plan", os.path.join(out, "plan.json"))]),
        ("scrub", qor("scrub", root, "--rate", "1")),
        ("store rebuild", qor("store", "rebuild", root)),
        ("store prepare-readers", qor("store", "prepare-readers", root)),
        ("reap", qor("reap", root)),
        ("gc", qor("gc", root)),
    ]


def cells(columns, top, bait, whose, checkout):
    """Runs each column's word (an argv, or a list of argvs run in turn while they pass) with a
    fresh `checkout` destination, and returns what went wrong: a word still running after BOUND,
    one that failed without a refusal, a get that delivered other bytes than the object's, a bait
    of `whose` changed, or anything new beside the store but inputs; and the words that refused."""
    before = snapshot(bait)
    beside = [n for n in sorted(os.listdir(top)) if not n.startswith("input-")]
    wrong, refused = [], []
    for word, argv in columns:
        shutil.rmtree(checkout, ignore_errors=True)
        try:
            for step in argv if isinstance(argv[0], list) else [argv]:
                r = subprocess.run(step, capture_output=True, timeout=BOUND, stdin=subprocess.DEVNULL)
                if r.returncode != 0:
                    break
        except subprocess.TimeoutExpired:
            wrong.append(f"{word}: still running after {BOUND} s")
            continue
        err = r.stderr.decode(errors="replace")
        if r.returncode != 0:
            refused.append(f"{word}: {err[-300:]}")
        # (`fill` reports each entry it refuses on its standard output.)
        if r.returncode != 0 and "REFUSED " not in err and "morvelin.errors." not in err and \
                b"\nREFUSE " not in b"\n" + r.stdout:
            wrong.append(f"{word}: exit {r.returncode} without a refusal: {err[-300:]}")
        if word == "get" and r.returncode == 0 and r.stdout != OBJECT:
            wrong.append("get delivered other bytes than the object's")
        after = snapshot(bait)
        if after != before:
            changed = sorted(k for k in set(before) | set(after) if before.get(k) != after.get(k))
            wrong.append(f"{word} changed {whose} {changed}: {err[-300:]}")
            before = after
        now = [n for n in sorted(os.listdir(top)) if not n.startswith("input-")]
        if now != beside:
            wrong.append(f"{word} left {now} beside the store")
    return wrong, refused


# Root as a container or a service barred from namespaces runs it (no CAP_SYS_ADMIN) holds to the
# same: nothing of the rule rests on a mount.
PRIVILEGES = {"root": [], "root without CAP_SYS_ADMIN": ["setpriv", "--bounding-set", "-sys_admin", "--inh-caps",
                                                          "-sys_admin"]}


@pytest.mark.parametrize("privileges", PRIVILEGES)
@pytest.mark.parametrize("name,kind", ROWS, ids=[f"{n or ''} {k}".strip() for n, k in ROWS])
def test_a_planted_name_leads_no_word_of_roots_out_of_the_store(world, peer, hub, published, name,  # noqa: F811
                                                                 kind, privileges):
    top, bait, theirs = world
    root = os.path.join(top, "store")
    os.mkdir(root)
    os.chown(root, OWNER, OWNER)
    put = new_input(top, OBJECT)
    assert as_owner(lambda: [run(qor("store", "init", root)), run(qor("put", root, put))]) == [[0, ""], [0, ""]]
    mutation = owners_model(root, top)
    source = owners_source(root)
    os.mkdir(os.path.join(top, "root-out"))
    hub_url, _ = published.serve(hub)
    if name is not None:
        plant(root, bait, theirs, name, kind)
    prefix = PRIVILEGES[privileges]
    columns = [(word, [prefix + step for step in argv] if isinstance(argv[0], list) else prefix + argv)
               for word, argv in words(root, top, peer, mutation, hub_url, source)]
    wrong, refused = cells(columns, top, bait, "root's", os.path.join(top, "root-out", "checkout"))
    assert wrong == []
    if name is None:
        assert refused == []
        return
    # The owner takes its plant away, and puts back what a store cannot do without (the words
    # make every other folder again).
    def mend():
        os.unlink(os.path.join(root, name))
        if name in ("repos", "blobs", "manifests", "checkouts", TOP_LEVEL, LEVEL):
            os.mkdir(os.path.join(root, name), 0o755)
        if name in ("blobs", "manifests"):
            # Its objects went with the folder: so does the repository that keeps the derived
            # session's source.
            os.unlink(os.path.join(root, "repos", "acme", "base.json"))
        if name == "morvelin.sqlite":
            return run(qor("store", "rebuild", root, "--sqlite", os.path.join(root, name)))
        return [0, ""]

    assert as_owner(mend)[0] == 0
    assert [row for row in owners_pass(root, top) if row[1] != 0] == []
    assert foreign_entries(root) == []


# The same rule for another user of the host's who reads the owner's store, prepared for it: the
# owner's plant leads none of that user's words into the user's own files. The bait here is the
# reader's: a folder of its own, private, holding a file, a lock file and a file named like the
# stored object.
READER = 65534
# The fan-out level of the stored model's manifest, named once the fixture has made it.
MANIFEST_LEVEL = "manifests/{m2}/{m4}"
READER_NAMES = [
    ("tmp", "dir", ["link"]),
    ("tmp/leases", "dir", ["link", "relative link"]),
    ("tmp/writers", "dir", ["link"]),
    ("tmp/locks", "dir", ["link"]),
    (LEVEL, "dir", ["link"]),
    (MANIFEST_LEVEL, "dir", ["link"]),
    ("tmp/writers/recovery.lock", "file", ["link", "hard link", "FIFO"]),
    ("morvelin.sqlite", "file", ["link", "relative link", "hard link"]),
    # A hard link the owner made to the reader's own private file, where the reader writes the
    # catalog's index and log.
    ("morvelin.sqlite-shm", "file", ["FIFO", "hard link"]),
    ("morvelin.sqlite-wal", "file", ["FIFO", "hard link"]),
]
READER_ROWS = [(None, "nothing planted")] + [(name, kind) for name, _, kinds in READER_NAMES for kind in kinds]


def as_reader(argv):
    return ["setpriv", f"--reuid={READER}", f"--regid={READER}", "--clear-groups", *argv]


@pytest.fixture
def readers_world(public_dir):
    """(top, bait, root, manifest): the owner's store (a small model and OBJECT in it) prepared for
    readers, in a folder every user may enter; the reader's private folder outside it."""
    if os.geteuid() != 0:
        pytest.skip("acting as other users needs root")
    top = str(public_dir)
    root = os.path.join(top, "store")
    os.mkdir(root)
    os.chown(root, OWNER, OWNER)
    put = new_input(top, OBJECT)

    def make():
        written = subprocess.run(qor("checkpoint", "write", root, "--blocks", "1", "--scale", "16"),
                                 capture_output=True, text=True, timeout=300)
        return [written.returncode, written.stdout + written.stderr, run(qor("put", root, put)),
                run(qor("store", "prepare-readers", root))]

    code, out, put_done, prepared = as_owner(make)
    assert (code, put_done, prepared) == (0, [0, ""], [0, ""]), out
    manifest = next(line.split()[-1] for line in out.splitlines() if line.strip().startswith("manifest_id"))
    bait = tempfile.mkdtemp(dir="/tmp", prefix="mv-reader-bait-")
    # The file named like the object holds the object's very bytes: a read through a link would
    # pass every check of them.
    hexm = manifest.removeprefix("sha256:")
    with open(os.path.join(root, MANIFEST_LEVEL.format(m2=hexm[:2], m4=hexm[2:4]), hexm + ".json"), "rb") as f:
        manifest_bytes = f.read()
    copies = {hashlib.sha256(OBJECT).hexdigest(): OBJECT, hexm + ".json": manifest_bytes}
    for name, mode in [("secret", 0o600), ("recovery.lock", 0o644), *((n, 0o600) for n in copies)]:
        with open(os.path.join(bait, name), "wb") as f:
            f.write(copies.get(name, b"the reader's own " + name.encode()))
        os.chmod(os.path.join(bait, name), mode)
    os.mkdir(os.path.join(bait, "sub"), 0o700)
    for where, dirs, files in os.walk(bait):
        for name in [where, *(os.path.join(where, n) for n in dirs + files)]:
            os.chown(name, READER, READER)
    os.chmod(bait, 0o700)
    out_dir = os.path.join(top, "reader-out")
    os.mkdir(out_dir, 0o700)
    os.chown(out_dir, READER, READER)
    yield top, bait, root, manifest
    shutil.rmtree(bait, ignore_errors=True)


def plant_for_reader(root, bait, name, kind, row=None):
    """What stood at `name` (the table's `row`, when it names it by a pattern) put aside by the
    owner, and the plant in its place (a link made by root is given to the owner, as the owner's
    own would be)."""
    path = os.path.join(root, name)
    assert as_owner(lambda: os.rename(path, path + ".aside")) is None
    aim = os.path.join(bait, os.path.basename(name) if name.endswith(".lock") else "secret")
    if next(what for n, what, _ in READER_NAMES if n == (row or name)) == "dir":
        aim = bait
    if kind == "FIFO":
        assert as_owner(lambda: os.mkfifo(path, 0o644)) is None
    elif kind == "hard link":
        os.link(aim, path)
    else:
        os.symlink(os.path.relpath(aim, os.path.dirname(path)) if kind == "relative link" else aim, path)
        os.lchown(path, OWNER, OWNER)


def readers_words(top, root, manifest):
    stored = hashlib.sha256(OBJECT).hexdigest()
    dest = os.path.join(top, "reader-out", "checkout")
    acquire = "q.Store.open(sys.argv[1]).acquire('m', [(sys.argv[2], int(sys.argv[3]))]).release()"
    return [
        ("store info", qor("store", "info", root)),
        ("get", qor("get", root, stored, "--out", "-")),
        ("verify", qor("verify", root, stored)),
        ("contains", qor("contains", root, stored)),
        ("read stream", qor("read", "stream", root, manifest)),
        ("read lease", qor("read", "lease", root, manifest)),
        ("checkout", qor("checkout", root, manifest, dest)),
        ("manifest show", qor("manifest", "show", root, manifest)),
        ("ingest sessions", qor("ingest", "sessions", root)),
        ("Store.open and a lease", module(acquire, root, stored, len(OBJECT))),
    ]


@pytest.mark.parametrize("name,kind", READER_ROWS, ids=[f"{n or ''} {k}".strip() for n, k in READER_ROWS])
def test_a_planted_name_leads_no_readers_word_into_its_own_files(readers_world, name, kind):
    top, bait, root, manifest = readers_world
    row = name
    if name is not None:
        hexm = manifest.removeprefix("sha256:")
        name = name.format(m2=hexm[:2], m4=hexm[2:4])
        plant_for_reader(root, bait, name, kind, row)
    wrong, refused = cells([(word, as_reader(argv)) for word, argv in readers_words(top, root, manifest)], top,
                           bait, "the reader's", os.path.join(top, "reader-out", "checkout"))
    assert wrong == []
    if name is None:
        assert refused == []
        return
    if name == LEVEL:
        # No byte is read through the link, not even the right ones.
        through = [r for r in refused if r.startswith(("get:", "verify:"))]
        assert len(through) == 2 and all("Too many levels of symbolic links" in r for r in through), refused
        # Nor does a look at it say present, which the reader's own file would have made it.
        looked = subprocess.run(as_reader(qor("contains", root, hashlib.sha256(OBJECT).hexdigest())),
                                capture_output=True, text=True, timeout=BOUND)
        assert "contains:  false" in looked.stdout and "Too many levels of symbolic links" in looked.stdout, looked
    if row == MANIFEST_LEVEL:
        # Every word that reads the manifest refuses the link, though the reader's copy holds its
        # very bytes.
        through = [r for r in refused if r.startswith(("read stream:", "read lease:", "checkout:", "manifest show:",
                                                        "Store.open and a lease:"))]
        assert len(through) == 4 and all("Too many levels of symbolic links" in r for r in through), refused
    # The owner puts back what stood there; its words and the reader's read pass again.
    path = os.path.join(root, name)
    os.unlink(path)
    assert as_owner(lambda: os.rename(path + ".aside", path)) is None
    assert [row for row in owners_pass(root, top) if row[1] != 0] == []
    # (The owner's collection took the object, which nothing holds.)
    again = new_input(top, OBJECT)
    assert as_owner(lambda: run(qor("put", root, again))) == [0, ""]
    got = subprocess.run(as_reader(qor("get", root, hashlib.sha256(OBJECT).hexdigest(), "--out", "-")),
                         capture_output=True, timeout=BOUND)
    assert (got.returncode, got.stdout) == (0, OBJECT), got.stderr
    assert foreign_entries(root) == []
