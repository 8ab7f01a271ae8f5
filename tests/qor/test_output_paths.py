"""Where the words that write an output file or folder may write it: never below another user's
folder in a sticky shared folder, at any depth, and never among the files of the store the word
has open."""
import hashlib
import json
import os
import shutil

import pytest

from conftest import ok, refused, run, sha, written  # noqa: F401  (a fixture)


@pytest.fixture(scope="module")
def inputs(written, tmp_path_factory):
    """A store holding the written checkpoint, an ordinary-file checkpoint ("readme.md") in the
    repository acme/m and a disk budget; and, outside it, the files the words read."""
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
    checkpoint = top / "checkpoint.json"
    shutil.copy(root / "manifests" / digest[:2] / digest[2:4] / f"{digest}.json", checkpoint)
    refs = top / "refs.jsonl"
    ok("manifest", "walk", root, digest, "--refs", refs)
    header = top / "header.cbor"
    h = json.loads(checkpoint.read_bytes())["entries"][0]["blob"]["sha256"]
    shutil.copy(root / "blobs" / h[:2] / h[2:4] / h, header)
    holds = top / "holds.jsonl"
    holds.write_text("")
    root = str(root)
    # word: the command that writes its output at `out`
    store_words = {
        "checkout": lambda out: ("checkout", root, digest, out, "--no-symlink"),
        "materialize": lambda out: ("materialize", root, plain, "readme.md", out),
        "get --out": lambda out: ("get", root, sha(b"# model\n"), "--out", out),
        "manifest get --out": lambda out: ("manifest", "get", root, digest, "--out", out),
        "manifest walk --refs": lambda out: ("manifest", "walk", root, digest, "--refs", out),
        "gc plan --out": lambda out: ("gc", "plan", root, "--holds", holds, "--out", out),
        "gc holds --out": lambda out: ("gc", "holds", root, "--out", out),
        "gc headers --out": lambda out: ("gc", "headers", root, "--out", out),
        "reclaim usage --rows": lambda out: ("reclaim", "usage", root, "--rows", out),
        "reclaim plan --out": lambda out: ("reclaim", "plan", root, "--need", "0", "--out", out),
        "store rebuild --rows": lambda out: ("store", "rebuild", root, "--rows", out),
        "repo get --out": lambda out: ("repo", "get", root, "acme", "m", "--out", out),
        "repo list --rows": lambda out: ("repo", "list", root, "--rows", out),
        "repo usage --rows": lambda out: ("repo", "usage", root, "--rows", out),
        "fetch plan --out": lambda out: ("fetch", "plan", root, "s1", checkpoint, "--refs", refs, "--out", out),
        "fetch plan-objects --out": lambda out: ("fetch", "plan-objects", root, "s1", "--refs", refs, "--out", out),
        "read lease --ready": lambda out: ("read", "lease", root, digest, "--hold-secs", "1", "--ready", out),
    }
    other_words = {
        "cbor decode --out": lambda out: ("cbor", "decode", header, "--out", out),
        "config canonicalize --out": lambda out: ("config", "canonicalize", manifest, "--out", out),
        "manifest build --out": lambda out: ("manifest", "build", rows, "--out", out),
        "manifest inspect --refs": lambda out: ("manifest", "inspect", manifest, "--refs", out),
        "repo apply --out": lambda out: ("repo", "apply", current, delete, "--out", out, "--rows", top / "rows.out"),
        "repo inspect --rows": lambda out: ("repo", "inspect", current, "--rows", out),
    }
    return root, store_words, other_words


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
