"""Store roots in shared folders: no word that makes or writes a store takes a root, or a folder on
its way, that another user could have prepared in a sticky folder others may write, nor one in a
folder others may write without the sticky bit; their readers still read it. The way is judged for
the user the word acts as: root in another user's store passes where that user passes."""
import hashlib
import io
import json
import os
import pathlib
import re
import shutil
import struct
import subprocess
import sys
import tempfile

import pytest

import morvelin._quill as q

QOR = os.environ.get("MV_QOR", "build/check/qor")
SERVER = os.path.join(os.path.dirname(__file__), "..", "core", "transport", "scenario_server.py")
sys.path.insert(0, os.path.dirname(SERVER))
from scenario_server import pattern  # noqa: E402

NOBODY = 65534
OWNER = 1234  # a store's owner that is neither the caller nor the stranger
LOCAL = ["--allow-hosts", "127.0.0.1", "--allow-local"]


def sha(data):
    return hashlib.sha256(data).hexdigest()


def qor(*args, **kw):
    return subprocess.run([QOR, *map(str, args)], capture_output=True, text=True, timeout=120,
                          env={**os.environ, "MORVELIN_LOCK_WAIT": "5"}, **kw)


def ok(*args):
    r = qor(*args)
    assert r.returncode == 0, (args, r.stdout, r.stderr)
    return r


@pytest.fixture(scope="module")
def peer():
    proc = subprocess.Popen(["/usr/bin/python3", SERVER], stdout=subprocess.PIPE, text=True)
    yield f"http://127.0.0.1:{int(proc.stdout.readline())}"
    proc.kill()
    proc.wait()


@pytest.fixture(scope="module")
def inputs(tmp_path_factory, peer):
    """A store holding a blob and a manifest of it, and the files each word reads: (template store,
    {word: (kind, how)}), `kind` "make" for a word that makes the store at the root it is given, "write"
    for one that writes an existing store; `how(root, n)` runs the word, its n-th time, and returns
    the refusal's detail, or None when it succeeded."""
    if os.geteuid() != 0:
        pytest.skip("planting another user's folders needs root")
    # Files every user may read: root's words read them as the store's owner
    # once they have entered its store.
    top = tmp_path_factory.mktemp("roots")
    for level in [top, *top.parents]:
        if level == pathlib.Path(tempfile.gettempdir()):
            break
        os.chmod(level, 0o755)
    template = top / "template"
    ok("store", "init", template)
    readme = top / "readme.md"
    readme.write_bytes(b"# model\n")
    ok("put", template, readme)

    def manifest(name):
        rows = top / f"{name}.jsonl"
        rows.write_text(json.dumps({"blob": {"length": 8, "sha256": sha(b"# model\n")}, "path": name},
                                   separators=(",", ":"), sort_keys=True) + "\n")
        out = top / f"{name}.json"
        ok("manifest", "build", rows, "--out", out)
        return out, sha(out.read_bytes())

    stored, stored_id = manifest("readme.md")
    ok("manifest", "admit", template, stored, "--expect", stored_id)
    other, other_id = manifest("other.md")
    mutation = top / "mutation.json"
    mutation.write_text(json.dumps({"action": "put_checkpoint",
                                    "manifest": {"length": stored.stat().st_size, "sha256": stored_id},
                                    "repo": {"name": "m", "org": "acme"}}, separators=(",", ":"), sort_keys=True))
    # A safetensors carrier of one U8 tensor, and the order of its tensors.
    carrier = top / "m.safetensors"
    header = json.dumps({"a": {"dtype": "U8", "shape": [300], "data_offsets": [0, 300]}}).encode()
    header += b" " * (-len(header) % 8)
    carrier.write_bytes(struct.pack("<Q", len(header)) + header + bytes(range(256)) + bytes(44))
    order = top / "order.json"
    order.write_text('[["model", "a"]]')

    def new_file(n, tag):
        data = f"{tag} {n}".encode()
        path = top / f"{tag}-{n}"
        path.write_bytes(data)
        return path, data

    def fill(root, n):
        path, data = new_file(n, "fill")
        listing = top / f"fill-{n}.list"
        listing.write_text(f"{sha(data)} {len(data)} {path}\n")
        return ("fill", root, listing)

    def fetch(root, n):
        data = pattern(4096 + n)
        return ("fetch", "url", root, f"{peer}/plain/obj/{len(data)}", sha(data), len(data), *LOCAL)

    def module(call):
        def how(root, n):
            try:
                call(str(root), n)
            except q.Refusal as e:
                assert e.code == "PERMISSION_DENIED", e
                return e.detail
            return None
        return how

    def module_put(root, n):
        data = f"module {n}".encode()
        q.Store.open(root).put_reader(io.BytesIO(data), sha(data), len(data))

    def word(argv):
        def how(root, n):
            r = qor(*argv(root, n))
            if r.returncode == 0:
                return None
            # A refusal line on standard error (fetch's naming the object first), or fill's line for
            # the object it refused.
            said = re.findall(r"^(?:REFUSED|REFUSE sha256:[0-9a-f]{64}) PERMISSION_DENIED: "
                              r"(?:sha256:[0-9a-f]{64}: )?(.*)$",
                              r.stdout + r.stderr, re.M)
            assert r.returncode == 1 and len(said) == 1, (r.stdout, r.stderr)
            return said[0]
        return how

    words = {
        "store init": ("make", word(lambda root, n: ("store", "init", root))),
        "store ensure": ("make", word(lambda root, n: ("store", "ensure", root))),
        "checkpoint write": ("make", word(lambda root, n: ("checkpoint", "write", root, "--blocks", "1", "--scale",
                                                           "16"))),
        "Store.init": ("make", module(lambda root, n: q.Store.init(root))),
        "Store.ensure": ("make", module(lambda root, n: q.Store.ensure(root))),
        "put": ("write", word(lambda root, n: ("put", root, new_file(n, "put")[0]))),
        "fill": ("write", word(fill)),
        "manifest admit": ("write", word(lambda root, n: ("manifest", "admit", root, other, "--expect", other_id))),
        "repo commit": ("write", word(lambda root, n: ("repo", "commit", root, "-", mutation))),
        "ingest run": ("write", word(lambda root, n: ("ingest", "run", root, "model=plain/1", "--source",
                                                      f"model={carrier}", "--source-profile", "as-is/1", "--order",
                                                      order, "--rlimit-as-mb", str(1 << 26)))),
        "fetch url": ("write", word(fetch)),
        "gc": ("write", word(lambda root, n: ("gc", root))),
        "reap": ("write", word(lambda root, n: ("reap", root))),
        "store rebuild": ("write", word(lambda root, n: ("store", "rebuild", root))),
        "store prepare-readers": ("write", word(lambda root, n: ("store", "prepare-readers", root))),
        "store ensure (a store)": ("write", word(lambda root, n: ("store", "ensure", root))),
        "store info --disk-budget": ("write", word(lambda root, n: ("store", "info", root, "--disk-budget",
                                                                     "100000000"))),
        "Store.put_reader": ("write", module(module_put)),
        "Store.ensure (a store)": ("write", module(lambda root, n: q.Store.ensure(root))),
    }
    return template, words


@pytest.fixture
def public():
    """A folder every user may enter (pytest's own is private: the owner of a store below it could
    not reach it), removed after the test."""
    top = tempfile.mkdtemp(dir="/tmp", prefix="mv-roots-")
    os.chmod(top, 0o755)
    yield pathlib.Path(top)
    shutil.rmtree(top, ignore_errors=True)


def chown_tree(top, uid):
    os.lchown(top, uid, uid)
    for at, dirs, files in os.walk(top):
        for name in dirs + files:
            os.lchown(os.path.join(at, name), uid, uid)


def tree(top):
    """Every entry below `top` with its owner and mode, a file's bytes by digest (the catalog's
    shared-memory index by its presence: any reader of the catalog may touch it)."""
    seen = {}
    for at, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(at, name)
            st = os.lstat(path)
            what = (st.st_uid, st.st_gid, oct(st.st_mode))
            if os.path.islink(path):
                what += (os.readlink(path),)
            elif os.path.isfile(path) and not name.endswith("-shm"):
                what += (hashlib.sha256(open(path, "rb").read()).hexdigest(),)
            seen[os.path.relpath(path, top)] = what
    return seen


def place(template, pub, kind, depth, owner):
    """The root `pub/x` (depth 0), `pub/x/store` (1) or `pub/x/a/store` (2), the folders from `pub/x`
    down `owner`'s: a copy of the template store for a word that writes one; for a word that makes
    one, an empty folder at depth 0 and the folders above the missing root otherwise."""
    root = pub.joinpath(*[["x"], ["x", "store"], ["x", "a", "store"]][depth])
    if kind == "write":
        shutil.copytree(template, root, symlinks=True)
    else:
        (root if depth == 0 else root.parent).mkdir(parents=True)
    chown_tree(pub / "x", owner)
    return root


def in_a_sticky_folder(pub, uid, owner=0):
    """The refusal of a folder of `uid`'s at `pub/x`, in the sticky folder `pub` of `owner`'s."""
    return (f"{pub / 'x'}: a folder of uid {uid} in a sticky folder of uid {owner} that others may write is not "
            "written into (only the caller's and the folder owner's are)")


def without_the_sticky_bit(pub, owner=0):
    """The refusal of `pub`, a folder of `owner`'s others may write, without the sticky bit."""
    return (f"{pub}: a folder of uid {owner} that others may write without the sticky bit is not written below "
            "(anyone who may write it can replace any name in it)")


# (what stands on the way, `pub`'s mode (root's folder), the owner of `pub/x`, the owner of a store that
# a word writes, the depths of the root and the refusal given `pub`). A word that makes a store makes
# it root's, below `pub/x`.
REFUSED_WAYS = [
    ("a stranger's folder in a sticky folder", 0o1777, NOBODY, 0, (1, 2), lambda pub: in_a_sticky_folder(pub, NOBODY)),
    ("a stranger's folder in a sticky folder, a third user's store", 0o1777, NOBODY, OWNER, (1,),
     lambda pub: in_a_sticky_folder(pub, NOBODY)),
    ("the caller's folders in a folder others may write", 0o777, 0, 0, (0, 2), without_the_sticky_bit),
    ("the caller's folders in a folder its group may write", 0o770, 0, 0, (1,), without_the_sticky_bit),
]


@pytest.mark.parametrize("way,mode,stranger,whose,depth,refusal", [
    (way, mode, stranger, whose, depth, refusal) for way, mode, stranger, whose, depths, refusal in REFUSED_WAYS
    for depth in depths], ids=lambda v: v if isinstance(v, str) else None)
def test_no_word_makes_or_writes_a_store_another_user_could_have_prepared(inputs, public, way, mode, stranger,
                                                                          whose, depth, refusal):
    """`pub` is root's, sticky and world-writable with `pub/x` uid 65534's, or writable by others or
    its group without the sticky bit. Every word that makes or writes a store (the caller's own, or a
    third user's the caller acts for) refuses the root `pub/x`, `pub/x/store` or `pub/x/a/store`:
    PERMISSION_DENIED naming the root and the folder that could have been prepared, with nothing
    made or written below `pub`."""
    template, words = inputs
    for n, (name, (kind, how)) in enumerate(words.items()):
        pub = public / f"pub{n}"
        pub.mkdir()
        root = place(template, pub, kind, depth, stranger)
        if kind == "write" and depth > 0:
            chown_tree(root, whose)
        os.chmod(pub, mode)
        before = tree(pub)
        said = how(root, n)
        assert said == f"write Store at {root}: {refusal(pub)}", (name, said)
        assert tree(pub) == before, name


def test_no_word_makes_a_store_in_a_strangers_empty_folder_in_a_shared_folder(inputs, public):
    """An empty folder of uid 65534's in root's sticky folder `pub` holds no store: root's words that
    would make one there refuse it as a folder another user could have prepared (root's store would
    be made that user's), and nothing is made."""
    template, words = inputs
    for n, (name, (kind, how)) in enumerate(words.items()):
        if kind != "make":
            continue
        pub = public / f"pub{n}"
        pub.mkdir()
        root = place(template, pub, kind, 0, NOBODY)
        os.chmod(pub, 0o1777)
        before = tree(pub)
        said = how(root, n)
        assert said == (f"write Store at {root}: a folder of uid 65534 in a sticky folder of uid 0 that others may "
                        "write is not written into (only the caller's and the folder owner's are)"), (name, said)
        assert tree(pub) == before, name


@pytest.mark.parametrize("whose", ["the caller's", "the shared folder owner's"])
def test_a_root_of_the_caller_or_of_the_shared_folder_owner_is_written(inputs, public, whose):
    """The same words succeed with the caller's store at `pub/x/store` where `pub/x` is the caller's
    own, or belongs to the owner of `pub` (here uid 65534's 1777 folder): nobody else could have
    prepared it."""
    template, words = inputs
    owner = 0 if whose == "the caller's" else NOBODY
    for n, (name, (kind, how)) in enumerate(words.items()):
        pub = public / f"pub{n}"
        pub.mkdir()
        os.chown(pub, owner, owner)
        os.chmod(pub, 0o1777)
        root = place(template, pub, kind, 1, owner)
        if kind == "write":
            chown_tree(root, 0)  # the caller's own store in that folder
        assert how(root, n) is None, name


# (what stands on the way, `pub`'s mode and owner, the owner of `pub/x` or None where the owner's store
# is `pub/x` itself, the refusal of a writing word given `pub` or None where it passes)
OWNERS_WAYS = [
    ("the owner's store in root's sticky folder", 0o1777, 0, None, None),
    ("the owner's folder on the way in root's sticky folder", 0o1777, 0, OWNER, None),
    ("a stranger's folder on the way in root's sticky folder", 0o1777, 0, NOBODY,
     lambda pub: in_a_sticky_folder(pub, NOBODY)),
    ("the owner's store in root's folder others may write", 0o777, 0, None, without_the_sticky_bit),
    ("the owner's store in a stranger's folder others may write", 0o777, NOBODY, None,
     lambda pub: without_the_sticky_bit(pub, NOBODY)),
    ("the owner's store in its own folder its group may write", 0o770, OWNER, None,
     lambda pub: without_the_sticky_bit(pub, OWNER)),
]

# Words run by root and by the owner in the owner's store: (word, whether it writes, its arguments
# given the root and a new file to put, or None for the module's Store.ensure).
OWNERS_WORDS = [
    ("store info", False, lambda root, path: ("store", "info", root)),
    ("get", False, lambda root, path: ("get", root, sha(b"# model\n"), "--out", "-")),
    ("put", True, lambda root, path: ("put", root, path)),
    ("store ensure", True, lambda root, path: ("store", "ensure", root)),
    ("Store.ensure", True, None),
    ("gc --dry-run", True, lambda root, path: ("gc", root, "--dry-run")),
    ("gc", True, lambda root, path: ("gc", root)),
]


@pytest.mark.parametrize("who", ["root", "the owner"])
@pytest.mark.parametrize("way,mode,pub_owner,folder,refusal", OWNERS_WAYS, ids=[r[0] for r in OWNERS_WAYS])
def test_the_way_to_a_store_is_judged_for_the_user_the_word_acts_as(inputs, public, who, way, mode, pub_owner,
                                                                    folder, refusal):
    """uid 1234's store at `pub/x` or `pub/x/store`. Root acts there as the owner, so each of its
    writing words passes where the owner's passes and is refused where the owner's is, with the same
    refusal and nothing written below `pub`; reading words pass for both everywhere."""
    template, _ = inputs
    pub = public / "pub"
    pub.mkdir()
    root = place(template, pub, "write", 0 if folder is None else 1, OWNER if folder is None else folder)
    chown_tree(root, OWNER)
    os.chown(pub, pub_owner, pub_owner)
    os.chmod(pub, mode)
    as_user = [] if who == "root" else ["setpriv", "--reuid", str(OWNER), "--regid", str(OWNER), "--clear-groups"]
    for n, (word, writes, argv) in enumerate(OWNERS_WORDS):
        data = f"{who} {n}".encode()
        path = public / f"input-{n}"
        path.write_bytes(data)
        path.chmod(0o644)
        command = ([sys.executable, "-c", "import sys, morvelin._quill as q; q.Store.ensure(sys.argv[1])", root]
                   if argv is None else [QOR, *argv(root, path)])
        before = tree(pub)
        r = subprocess.run([*as_user, *map(str, command)], capture_output=True, text=True, timeout=120,
                           env={**os.environ, "MORVELIN_LOCK_WAIT": "5"})
        if refusal is None or not writes:
            assert r.returncode == 0, (word, r.stderr)
            continue
        said = f"write Store at {root}: {refusal(pub)}"
        assert r.returncode == 1, (word, r.stderr)
        assert (f"REFUSED PERMISSION_DENIED: {said}" if argv else f"PERMISSION_DENIED: {said}") in r.stderr, word
        assert tree(pub) == before, word


def test_another_users_store_in_a_shared_folder_is_still_read(inputs, public):
    """Reading is what sharing is: uid 65534's store at `pub/x/store`, refused to root's writers
    above, is read by root's get, contains, verify, store info and manifest show, and by the
    module."""
    template, _ = inputs
    pub = public / "pub"
    pub.mkdir()
    os.chmod(pub, 0o1777)
    root = place(template, pub, "write", 1, NOBODY)
    blob = sha(b"# model\n")
    manifest = next(name.removesuffix(".json") for _, _, files in os.walk(root / "manifests") for name in files)
    for argv in (("get", root, blob), ("contains", root, blob), ("verify", root, blob), ("store", "info", root),
                 ("manifest", "show", root, manifest)):
        ok(*argv)
    s = q.Store.open(str(root))
    assert s.contains(blob)


ROOTS_WORDS = [
    # (word, its arguments given the root, the blob and the manifest stored and a file to put); a read
    # that holds what it reads takes the owner's readers' lock, as root acting for the owner
    ("get (a reader's hold)", lambda root, blob, manifest, path: ("get", root, blob, "--out", "-")),
    ("get", lambda root, blob, manifest, path: ("get", root, blob)),
    ("verify", lambda root, blob, manifest, path: ("verify", root, blob)),
    ("store info", lambda root, blob, manifest, path: ("store", "info", root)),
    ("read stream", lambda root, blob, manifest, path: ("read", "stream", root, manifest)),
    ("read fill", lambda root, blob, manifest, path: ("read", "fill", root, manifest)),
    # Root acts in the owner's store as the owner, who may write it there: `pub/x` is its own.
    ("put", lambda root, blob, manifest, path: ("put", root, path)),
]


@pytest.mark.parametrize("prepared", [False, True], ids=["private", "prepared for readers"])
@pytest.mark.parametrize("word,argv", ROOTS_WORDS, ids=[r[0] for r in ROOTS_WORDS])
def test_root_reads_and_writes_another_users_store_in_a_shared_folder_as_that_user(public, prepared, word, argv):
    """uid 65534's store at `pub/x/store`, `pub` sticky and world-writable: root's reading words pass
    there, those that hold what they read included, and so does its put, which acts as the owner,
    whose own folder `pub/x` is; whatever they leave is the owner's."""
    if os.geteuid() != 0:
        pytest.skip("planting another user's folders needs root")
    pub = public / "pub"
    pub.mkdir()
    os.chmod(pub, 0o1777)
    (pub / "x").mkdir()
    os.chown(pub / "x", NOBODY, NOBODY)
    root = pub / "x" / "store"
    data = os.urandom(3000)
    path = public / "input"
    path.write_bytes(data)
    path.chmod(0o644)
    as_nobody = ["setpriv", "--reuid", str(NOBODY), "--regid", str(NOBODY), "--clear-groups", QOR]
    written = subprocess.run([*as_nobody, "checkpoint", "write", root, "--blocks", "1", "--scale", "16"],
                             capture_output=True, text=True, timeout=120)
    assert written.returncode == 0, written.stderr
    manifest = re.search(r"^  manifest_id +(sha256:[0-9a-f]{64})$", written.stdout, re.M).group(1)
    for more in (["put", root, path], *([["store", "prepare-readers", root]] if prepared else [])):
        assert subprocess.run([*as_nobody, *map(str, more)], capture_output=True, timeout=120).returncode == 0
    r = qor(*argv(root, sha(data), manifest, path), errors="replace")
    assert r.returncode == 0, r.stderr
    assert [p for p, what in tree(pub / "x").items() if what[:2] != (NOBODY, NOBODY)] == []
