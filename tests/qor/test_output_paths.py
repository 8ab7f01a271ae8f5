"""Where the words that write an output file or folder may write it: never below another user's
folder in a sticky shared folder, at any depth, and never among the files of the store the word
has open."""
import functools
import hashlib
import json
import os
import pathlib
import re
import resource
import shutil
import signal
import stat
import subprocess
import tempfile
import threading
import types

import pytest

from conftest import QOR, ok, refused, run, sha, stage_checkpoint, write_inventory, written  # noqa: F401  (a fixture)
from safetensors_files import carrier


# word: the command that writes its output at `out`, from the fixture's inputs `i`; words of the
# store they read, then words that open no store
STORE_WORDS = {
    "checkout": lambda i, out: ("checkout", i.root, i.digest, out, "--no-symlink"),
    "materialize": lambda i, out: ("materialize", i.root, i.plain, "readme.md", out),
    "get --out": lambda i, out: ("get", i.root, sha(b"# model\n"), "--out", out),
    "manifest get --out": lambda i, out: ("manifest", "get", i.root, i.digest, "--out", out),
    "manifest walk --refs": lambda i, out: ("manifest", "walk", i.root, i.digest, "--refs", out),
    "gc plan --out": lambda i, out: ("gc", "plan", i.root, "--holds", i.holds, "--out", out),
    "gc holds --out": lambda i, out: ("gc", "holds", i.root, "--out", out),
    "gc headers --out": lambda i, out: ("gc", "headers", i.root, "--out", out),
    "reclaim usage --rows": lambda i, out: ("reclaim", "usage", i.root, "--rows", out),
    "reclaim plan --out": lambda i, out: ("reclaim", "plan", i.root, "--need", "0", "--out", out),
    "store rebuild --rows": lambda i, out: ("store", "rebuild", i.root, "--rows", out),
    "repo get --out": lambda i, out: ("repo", "get", i.root, "acme", "m", "--out", out),
    "repo list --rows": lambda i, out: ("repo", "list", i.root, "--rows", out),
    "repo usage --rows": lambda i, out: ("repo", "usage", i.root, "--rows", out),
    "fetch plan --out": lambda i, out: ("fetch", "plan", i.root, "s1", i.checkpoint, "--refs", i.refs, "--out", out),
    "fetch plan-objects --out": lambda i, out: ("fetch", "plan-objects", i.root, "s1", "--refs", i.refs, "--out", out),
    "read lease --ready": lambda i, out: ("read", "lease", i.root, i.digest, "--hold-secs", "1", "--ready", out),
}
OTHER_WORDS = {
    "cbor decode --out": lambda i, out: ("cbor", "decode", i.header, "--out", out),
    "cbor encode --out": lambda i, out: ("cbor", "encode", i.diagnostic, "--out", out),
    "cbor plant --out": lambda i, out: ("cbor", "plant", i.header, "anchor-length", "--out", out),
    "config canonicalize --out": lambda i, out: ("config", "canonicalize", i.manifest, "--out", out),
    "manifest build --out": lambda i, out: ("manifest", "build", i.rows, "--out", out),
    "manifest inspect --refs": lambda i, out: ("manifest", "inspect", i.manifest, "--refs", out),
    "manifest inspect --closure": lambda i, out: ("manifest", "inspect", i.checkpoint, "--refs", i.top / "refs.out",
                                                  "--header", i.header, "--inventory", i.inventory, "--closure", out),
    "repo apply --out": lambda i, out: ("repo", "apply", i.current, i.delete, "--out", out, "--rows", i.top / "rows.out"),
    "repo apply --rows": lambda i, out: ("repo", "apply", i.current, i.delete, "--out", i.top / "apply.out",
                                         "--rows", out),
    "repo inspect --rows": lambda i, out: ("repo", "inspect", i.current, "--rows", out),
    "ingest source-plan --out": lambda i, out: ("ingest", "source-plan", "--carrier", i.carrier, "--out", out),
}


@pytest.fixture(scope="module")
def inputs(written, tmp_path_factory):
    """A store holding the written checkpoint, an ordinary-file checkpoint ("readme.md") in the
    repository acme/m and a disk budget; outside it, the files the words read; and each word's
    command for an output path, those of the words that read the store and those of the others."""
    source, digest, _ = written
    top = tmp_path_factory.mktemp("outputs")
    root = top / "store"
    shutil.copytree(source, root, symlinks=True)
    readme = top / "readme.md"
    readme.write_bytes(b"# model\n")
    ok("put", root, readme)
    rows = top / "rows.jsonl"
    rows.write_text(json.dumps({"blob": {"length": 8, "sha256": sha(b"# model\n")}, "path": "readme.md"},
                               separators=(",", ":"), sort_keys=True) + "\n")
    manifest = top / "m.json"
    ok("manifest", "build", rows, "--out", manifest)
    plain = sha(manifest.read_bytes())
    ok("manifest", "admit", root, manifest, "--expect", plain)
    mutation = top / "mut.json"
    mutation.write_text(json.dumps({"action": "put_checkpoint",
                                    "manifest": {"length": manifest.stat().st_size, "sha256": plain},
                                    "repo": {"name": "m", "org": "acme"}}, separators=(",", ":"), sort_keys=True))
    ok("repo", "commit", root, "-", mutation)
    ok("store", "ensure", root, "--disk-budget", "100000000")
    current = top / "current.json"
    ok("repo", "get", root, "acme", "m", "--out", current)
    delete = top / "delete.json"
    delete.write_text('{"action":"delete_repository","repo":{"name":"m","org":"acme"}}')
    checkpoint, header, _, closure = stage_checkpoint(root, digest, top)
    refs = top / "refs.jsonl"
    ok("manifest", "walk", root, digest, "--refs", refs)
    diagnostic = top / "header.json"
    ok("cbor", "decode", header, "--out", diagnostic)
    i = types.SimpleNamespace(
        root=str(root), top=top, digest=digest, plain=plain, rows=rows, manifest=manifest, current=current,
        delete=delete, checkpoint=checkpoint, header=header, refs=refs, diagnostic=diagnostic,
        inventory=write_inventory(top / "inventory.jsonl", closure),
        carrier=carrier(top / "m.safetensors", {"a": ("U8", [300])}), holds=top / "holds.jsonl")
    i.holds.write_text("")
    return (i.root, {w: functools.partial(f, i) for w, f in STORE_WORDS.items()},
            {w: functools.partial(f, i) for w, f in OTHER_WORDS.items()})


def tree(top):
    """Every entry below `top`: a file's bytes by digest, a link's text, a folder as itself. The
    catalog's shared-memory index is left out: any reader of the catalog may touch it."""
    seen = {}
    for at, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(at, name)
            rel = os.path.relpath(path, top)
            if os.path.islink(path):
                seen[rel] = "-> " + os.readlink(path)
            elif os.path.isfile(path) and not name.endswith("-shm"):
                seen[rel] = hashlib.sha256(open(path, "rb").read()).hexdigest()
            elif os.path.isdir(path):
                seen[rel] = "/"
    return seen


@pytest.mark.parametrize("depth", [1, 2])
def test_no_word_writes_below_another_users_folder_in_a_shared_folder(inputs, tmp_path, depth):
    """`pub` is sticky and world-writable and `pub/x` another user's 0777 folder. Every word that
    writes an output file or folder refuses `pub/x/out`, and `pub/x/y/out` with `y` the caller's
    own: `x`'s owner could move or read whatever lands below it. Refused PERMISSION_DENIED naming
    `pub/x` and its owner, with nothing written or made in it."""
    if os.geteuid() != 0:
        pytest.skip("planting another user's folder needs root")
    _, store_words, other_words = inputs
    for n, (word, command) in enumerate({**store_words, **other_words}.items()):
        pub = tmp_path / f"pub{n}"
        pub.mkdir()
        os.chmod(pub, 0o1777)
        theirs = pub / "x"
        theirs.mkdir()
        os.chown(theirs, 65534, 65534)
        os.chmod(theirs, 0o777)
        at = theirs
        if depth == 2:
            at = theirs / "y"
            at.mkdir()
        r = run(*command(at / "out"), timeout=120)
        assert refused(r, "PERMISSION_DENIED"), (word, r.stderr)
        assert (f"{theirs}: a folder of uid 65534 in a sticky folder of uid 0 that others may write is not "
                "written into (only the caller's and the folder owner's are)\n") in r.stderr, (word, r.stderr)
        assert tree(theirs) == ({"y": "/"} if depth == 2 else {}), word


def test_no_word_writes_among_the_files_of_the_store_it_has_open(inputs, tmp_path):
    """Each word that writes an output file or folder, pointed into the store it has open (its
    catalog, a repository document, a new name in its root, a path through a link into it, or a
    relative path from a working directory inside it), is refused, the store's files unchanged."""
    root, store_words, _ = inputs
    os.symlink(os.path.join(root, "repos"), tmp_path / "into")
    # (the output path, the working directory it is named from)
    targets = [(os.path.join(root, "morvelin.sqlite"), None),
               (os.path.join(root, "repos", "acme", "m.json"), None),
               (os.path.join(root, "rows.out"), None),
               (tmp_path / "into" / "acme" / "m.json", None),
               (os.path.join("..", "morvelin.sqlite"), os.path.join(root, "blobs"))]
    before = tree(root)
    for n, (word, command) in enumerate(store_words.items()):
        out, cwd = targets[n % len(targets)]
        r = run(*command(out), cwd=cwd, timeout=120)
        label = (word, str(out))
        if word in ("checkout", "materialize"):
            assert refused(r, "NOT_CONTAINED"), (label, r.stderr)
        else:
            assert refused(r, "PERMISSION_DENIED"), (label, r.stderr)
            assert (f"inside the store at {root}, which this command has open (no output is written among a "
                    "store's own files)\n") in r.stderr, (label, r.stderr)
        assert tree(root) == before, label
    ok("store", "info", root)
    ok("repo", "get", root, "acme", "m", "--out", tmp_path / "still.json")


# Rows of words that place their files their own way: checkout and materialize rename over whatever
# stands at a name, a FIFO included, and checkout refuses a link there as something it did not make.
OWN_WAY = {("checkout", "FIFO"), ("checkout", "symlink"), ("materialize", "FIFO")}
# Words whose output differs from one run to the next (a lease's hold id).
VARYING = {"read lease --ready"}


@pytest.mark.parametrize("word, kind", [pytest.param(w, k, id=f"{w}/{k}".replace(" ", "_"))
                                        for w in {**STORE_WORDS, **OTHER_WORDS}
                                        for k in ("hard link", "symlink", "FIFO")
                                        if (w, k) not in OWN_WAY])
def test_an_output_that_names_a_store_file_another_way_leaves_it_whole(inputs, tmp_path, word, kind):
    """The output name is a hard link of a store's repository document, or the caller's own
    symbolic link to such a hard link outside the store: the word refuses to write a file with
    another name, naming the file the open reached and its link count, and the document keeps
    its bytes, so the store still reads it. Checkout and materialize, which place their files
    their own way, put a file of their own at the name. A FIFO named as the output still receives
    the bytes where it stands."""
    root, store_words, other_words = inputs
    command = {**store_words, **other_words}[word]
    document = os.path.join(root, "repos", "acme", "m.json")
    before = open(document, "rb").read()
    fresh, out = tmp_path / "fresh", tmp_path / "out"
    ok(*command(fresh), timeout=120)
    # checkout's output is a folder: the name is the first file it places there.
    at = lambda top: top  # noqa: E731
    if word == "checkout":
        placed = sorted(p.relative_to(fresh) for p in fresh.rglob("*") if p.is_file())[0]
        (out / placed).parent.mkdir(parents=True)
        at = lambda top: top / placed  # noqa: E731
    want, name = at(fresh).read_bytes(), at(out)
    received = []
    reached = name
    if kind == "hard link":
        os.link(document, name)
    elif kind == "symlink":
        reached = tmp_path / "hard"
        os.link(document, reached)
        os.symlink(reached, name)
    else:
        os.mkfifo(name)
        reader = threading.Thread(target=lambda: received.append(open(name, "rb").read()), daemon=True)
        reader.start()
    try:
        r = run(*command(out), timeout=120)
    finally:
        # The document put back for the other rows, should the word have written through to it.
        written_through = open(document, "rb").read()
        if written_through != before:
            with open(document, "wb") as f:
                f.write(before)
        # And its other name taken away, so that every row finds it with one name of its own.
        links = os.stat(name).st_nlink if kind != "FIFO" else None
        if kind != "FIFO" and os.path.samestat(os.stat(reached), os.stat(document)):
            os.unlink(reached)
    assert written_through == before, word
    if kind == "FIFO":
        assert r.returncode == 0, (word, r.stderr)
        reader.join(60)
        got = received[0]
        assert (got != before and got) if word in VARYING else got == want, (word, got)
    elif word in ("checkout", "materialize"):
        assert r.returncode == 0, (word, r.stderr)
        assert not name.is_symlink() and links == 1, word
        assert name.read_bytes() == want, word
    else:
        assert refused(r, "PERMISSION_DENIED"), (word, r.stderr)
        shown = "" if kind == "hard link" else f"{reached}: "
        assert f": {shown}a file with 2 links: an output never writes through a hard link\n" in r.stderr, (word, r.stderr)
        assert str(out) in r.stderr, (word, r.stderr)
        assert links == 2 and name.is_symlink() == (kind == "symlink"), word
    still = tmp_path / "still.json"
    ok("repo", "get", root, "acme", "m", "--out", still)
    assert still.read_bytes() == before, word
    ok("store", "info", root)


# The user who owns the store and the files of the in-place table, and whom its words run as.
USER = 1234
# The words of the in-place table: each writer (an object copied out chunk by chunk, a document
# written whole, rows of the JSON-lines writer, the census's rows), from the fixture's `s`.
IN_PLACE_WORDS = {
    "get --out": lambda s, out: ("get", s.root, s.object, "--out", out),
    "manifest get --out": lambda s, out: ("manifest", "get", s.root, s.manifest, "--out", out),
    "gc holds --out": lambda s, out: ("gc", "holds", s.root, "--out", out),
    "gc headers --out": lambda s, out: ("gc", "headers", s.root, "--out", out),
    "repo usage --rows": lambda s, out: ("repo", "usage", s.root, "--rows", out),
}
# The limit on the size of a file the killed word may write: a quarter of its object.
KILLED_AT = 1 << 20


def qor_as(user, command, **kw):
    """qor `command` run as `user` (root runs it as itself), with byte output."""
    argv = [os.path.abspath(QOR), *map(str, command)]
    if user != 0:
        argv = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", *argv]
    if "stdout" not in kw:
        kw["capture_output"] = True
    return subprocess.run(argv, timeout=300, **kw)


@pytest.fixture(scope="module")
def users_store():
    """A store of USER's in a folder every user may enter, holding a checkpoint and an object four
    times KILLED_AT; what each word of the in-place table writes to a fresh name; and the folder
    the rows are set up in."""
    if os.geteuid() != 0:
        pytest.skip("running the words as another user needs root")
    top = pathlib.Path(tempfile.mkdtemp(dir="/tmp", prefix="mv-in-place-"))
    try:
        os.chmod(top, 0o755)
        home = top / "home"
        home.mkdir()
        os.chown(home, USER, USER)
        root = home / "store"
        r = qor_as(USER, ("checkpoint", "write", root, "--blocks", "1", "--scale", "16"))
        assert r.returncode == 0, r.stderr
        manifest = re.search(rb"manifest_id +sha256:([0-9a-f]{64})", r.stdout).group(1).decode()
        data = os.urandom(4 * KILLED_AT)
        (home / "object").write_bytes(data)
        assert qor_as(USER, ("put", root, home / "object")).returncode == 0
        s = types.SimpleNamespace(root=root, manifest=manifest, object=sha(data), data=data, top=top, want={})
        for word, command in IN_PLACE_WORDS.items():
            fresh = home / "fresh"
            r = qor_as(USER, command(s, fresh))
            assert r.returncode == 0, (word, r.stderr)
            s.want[word] = fresh.read_bytes()
            fresh.unlink()
        assert s.want["get --out"] == data
        yield s
    finally:
        shutil.rmtree(top, ignore_errors=True)


def case_folder(s, label, owner=USER):
    """A fresh folder for one row, `owner`'s, that every user may enter."""
    folder = s.top / label.replace(" ", "_").replace("/", "_")
    folder.mkdir()
    os.chown(folder, owner, owner)
    os.chmod(folder, 0o755)
    return folder


def users_file(path, mode, data=b"the user's old bytes\n" * 100):
    """A file of USER's at `path` holding `data`, with `mode`."""
    path.write_bytes(data)
    os.chown(path, USER, USER)
    os.chmod(path, mode)


def looks(folder, name="out"):
    """What a row checks of its output: every name in its folder, whether `name` is a link and its
    text, and the mode, owner, link count and bytes of the file it is or leads to (none of these
    where nothing is there)."""
    path = folder / name
    names = sorted(os.listdir(folder))
    if not os.path.lexists(path):
        return types.SimpleNamespace(names=names, link=None, mode=None, uid=None, links=None, data=None)
    st = os.stat(path)
    return types.SimpleNamespace(names=names, link=os.readlink(path) if path.is_symlink() else None,
                                 mode=stat.S_IMODE(st.st_mode), uid=st.st_uid, links=st.st_nlink,
                                 data=path.read_bytes())


# What stands at the output (made in the row's folder, root's for the unwritable ones) and who runs
# the word; the test says whether it is written or refused, with what.
IN_PLACE_ROWS = ["0600 file", "0444 file", "file in an unwritable folder", "new name in an unwritable folder",
                 "own symlink", "hard link", "root over the user's file"]


@pytest.mark.parametrize("row", IN_PLACE_ROWS)
@pytest.mark.parametrize("word", IN_PLACE_WORDS)
def test_an_output_is_written_in_place(users_store, word, row):
    """The output is the file at the name, written where it stands: it keeps its mode and owner,
    a link there stays a link and its file is written, a file the user may not write is refused by
    the kernel, one it may write is written in a folder it cannot write, and a file with another
    name is refused, naming its link count, with both names as they were; a new name in a folder
    the user may not write is refused naming that folder. Nothing is ever left beside the
    output."""
    s = users_store
    folder = case_folder(s, f"{word}-{row}", owner=0 if "unwritable" in row else USER)
    out = folder / "out"
    mode = {"0600 file": 0o600, "0444 file": 0o444, "root over the user's file": 0o640}.get(row, 0o644)
    if row == "own symlink":
        users_file(folder / "target", 0o640)
        os.symlink("target", out)
        os.lchown(out, USER, USER)
        mode = 0o640
    elif row == "new name in an unwritable folder":
        r = qor_as(USER, IN_PLACE_WORDS[word](s, out))
        assert r.returncode == 1 and os.listdir(folder) == [], (word, r.stderr)
        assert r.stderr == (f"REFUSED PERMISSION_DENIED: write {out}: {folder}: Permission denied (os error 13)"
                            "\n").encode(), (word, r.stderr)
        return
    else:
        users_file(out, mode)
    if row == "hard link":
        os.link(out, folder / "twin")
    before = looks(folder)
    r = qor_as(0 if row.startswith("root") else USER, IN_PLACE_WORDS[word](s, out))
    after = looks(folder)
    label = (word, row, r.stderr)
    assert (after.names, after.link, after.mode, after.uid) == (before.names, before.link, mode, USER), label
    if row == "0444 file":
        assert r.returncode == 1 and f"{out}: Permission denied (os error 13)\n".encode() in r.stderr, label
        assert after.data == before.data, label
    elif row == "hard link":
        assert r.returncode == 1 and r.stderr == (f"REFUSED PERMISSION_DENIED: write {out}: a file with 2 links: an "
                                                  "output never writes through a hard link\n").encode(), label
        assert after.data == before.data and after.links == 2, label
    else:
        assert r.returncode == 0, label
        assert after.data == s.want[word] and after.links == 1, label


def test_a_word_killed_while_writing_leaves_its_output_partly_written_and_nothing_beside(users_store):
    """`get --out` stopped by the kernel part way through its output (SIGXFSZ at a file-size limit
    a quarter of the object's) leaves the output holding the bytes written so far, with its mode
    and owner, and no other name in its folder."""
    s = users_store
    folder = case_folder(s, "killed")
    users_file(folder / "out", 0o600)

    def limited():
        resource.setrlimit(resource.RLIMIT_FSIZE, (KILLED_AT, KILLED_AT))
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))

    r = qor_as(USER, IN_PLACE_WORDS["get --out"](s, folder / "out"), preexec_fn=limited)
    assert r.returncode == -signal.SIGXFSZ, r.stderr
    after = looks(folder)
    assert (after.names, after.link, after.mode, after.uid, after.links) == (["out"], None, 0o600, USER, 1)
    assert after.data == s.data[:KILLED_AT]


@pytest.mark.parametrize("named", ["/dev/stdout", "/dev/fd/1"])
@pytest.mark.parametrize("into, user", [("pipe", 0), ("pipe", USER), ("file", USER)])
def test_an_output_that_is_standard_output_holds_the_object_alone(users_store, named, into, user):
    """`get --out /dev/stdout` (or `/dev/fd/1`) writes as `--out -` does: standard output receives
    the object's bytes and nothing else, no summary line, even where it is a pipe of root's that
    the user could not open again; a file standard output appends to keeps what it held before
    them, with its mode and owner, and nothing is put beside it."""
    s = users_store
    command = IN_PLACE_WORDS["get --out"](s, named)
    if into == "pipe":
        r = qor_as(user, command)
        assert (r.returncode, r.stdout) == (0, s.data), r.stderr
        return
    folder = case_folder(s, f"stdout-{named}")
    users_file(folder / "out", 0o600, b"before\n")
    with open(folder / "out", "ab") as appended:
        r = qor_as(USER, command, stdout=appended, stderr=subprocess.PIPE)
    assert r.returncode == 0, r.stderr
    after = looks(folder)
    assert (after.names, after.link, after.mode, after.uid, after.links) == (["out"], None, 0o600, USER, 1)
    assert after.data == b"before\n" + s.data
