"""Retention roots from Python: tree, keyed and checkpoint roots on real
stores, with trees written as local files."""
import hashlib
import json
import os
import pathlib

import pytest

import morvelin._quill as q
from ckpt import manifest_bytes, put_bytes


def owner(n):
    return "sha256:" + hashlib.sha256(b"owner-%d" % n).hexdigest()


def key(n):
    return hashlib.sha256(b"key-%d" % n).hexdigest()


def tree(tmp_path, members, name="src"):
    """Writes `members` (path -> bytes) under tmp_path/name; the manifest bytes
    and the (member, local path) list."""
    files = []
    entries = []
    for path, data in sorted(members.items()):
        local = tmp_path / name / path
        local.parent.mkdir(parents=True, exist_ok=True)
        local.write_bytes(data)
        files.append((path, local))
        entries.append((path, "file", (hashlib.sha256(data).hexdigest(), len(data))))
    return manifest_bytes(entries), files


MEMBERS = {"a.txt": b"alpha", "b/c.bin": os.urandom(3000), "d.json": b"{}"}
TREE_KEYS = ["owner", "producer", "receipt_digest", "receipt", "manifest_digest", "manifest_length", "complete",
             "released"]


@pytest.mark.parametrize("name, signature", [
    ("tree_root", "($self, owner)"),
    ("create_tree_root", "($self, owner, manifest_id, manifest_length)"),
    ("import_tree", "($self, owner, manifest_bytes, files)"),
    ("retain_tree_root", "($self, source_owner, owner)"),
    ("deliver_tree_root", "($self, owner)"),
    ("release_tree_root", "($self, owner)"),
    ("release_tree_retention", "($self, source_owner, receipt_digest, owner)"),
    ("keyed_root", "($self, space, key)"),
    ("keyed_roots", "($self, space)"),
    ("put_keyed_root", "($self, space, key, manifest_bytes, files)"),
    ("drop_keyed_root", "($self, space, key)"),
    ("checkpoint_root", "($self, owner)"),
    ("retain_checkpoint_root", "($self, owner, repository, manifest_id, manifest_length)"),
    ("release_checkpoint_root", "($self, owner, repository, manifest_id, manifest_length)"),
    ("verify_checkpoint_source", "($self, repository, manifest_id, manifest_length)"),
])
def test_signatures(name, signature):
    assert getattr(q.Store, name).__text_signature__ == signature


def test_import_tree_dict_and_receipt(store, tmp_path):
    data, files = tree(tmp_path, MEMBERS)
    o = owner(1)
    d = store.import_tree(o, data, files)
    assert list(d) == TREE_KEYS
    assert d["owner"] == d["producer"] == o
    assert d["complete"] is True and d["released"] is False
    assert d["manifest_digest"] == "sha256:" + hashlib.sha256(data).hexdigest()
    assert d["manifest_length"] == len(data)
    assert d["receipt_digest"] == "sha256:" + hashlib.sha256(d["receipt"]).hexdigest()
    assert json.loads(d["receipt"]) == {"format": "morvelin.source-result/1",
                                        "manifest": {"length": len(data), "sha256": d["manifest_digest"][7:]},
                                        "producer": o}
    for body in MEMBERS.values():
        assert store.contains(hashlib.sha256(body).hexdigest())
    assert store.tree_root(o) == d
    assert store.tree_root(owner(2)) is None


def test_incomplete_root_has_no_receipt_keys(store, tmp_path):
    data, files = tree(tmp_path, MEMBERS)
    pathlib.Path(files[0][1]).write_bytes(b"not alpha")
    with pytest.raises(q.LengthMismatch):
        store.import_tree(owner(3), data, files)
    d = store.tree_root(owner(3))
    assert list(d) == ["owner", "producer", "manifest_digest", "manifest_length", "complete", "released"]
    assert d["complete"] is False


def test_recipients_and_releases(store, tmp_path):
    data, files = tree(tmp_path, MEMBERS)
    src, other = owner(4), owner(5)
    made = store.import_tree(src, data, files)
    assert store.retain_tree_root(src, other) == store.retain_tree_root(src, other)
    late = owner(6)
    store.release_tree_retention(src, made["receipt_digest"], late)
    assert store.tree_root(late)["released"] is True
    with pytest.raises(q.TransactionClosed, match="recipient tree owner was released"):
        store.retain_tree_root(src, late)
    with pytest.raises(q.CrossSubjectReplay, match="tree release differs from original native receipt"):
        store.release_tree_retention(src, "sha256:" + "0" * 64, owner(7))
    store.deliver_tree_root(other)
    store.deliver_tree_root(other)
    store.release_tree_root(other)
    store.release_tree_root(other)
    assert store.tree_root(other)["released"] is True
    with pytest.raises(q.RootAbsent, match="tree owner is absent or released"):
        store.deliver_tree_root(other)


def test_create_tree_root_over_stored_members(store):
    refs = {p: put_bytes(store, b) for p, b in MEMBERS.items()}
    data = manifest_bytes([(p, "file", r) for p, r in refs.items()])
    put = store.put_manifest(data)
    d = store.create_tree_root(owner(8), put["id"], put["length"])
    assert d["complete"] is True and d["manifest_digest"] == put["id"]
    with pytest.raises(q.ObjectAbsent):
        store.create_tree_root(owner(9), "0" * 64, 10)


def test_keyed_roots(store, tmp_path):
    data, files = tree(tmp_path, {"x.bin": b"same", "y.bin": b"same"})
    d = store.put_keyed_root("loras", key(1), data, files)
    assert list(d) == ["space", "key", "manifest_digest", "manifest_length", "bytes", "created_unix_ms"]
    assert d["bytes"] == 4 + len(data)
    assert store.put_keyed_root("loras", key(1), data, files) == d
    other, other_files = tree(tmp_path, {"z": b"zed"}, "other")
    with pytest.raises(q.TransactionConflict, match="keyed root already names another tree"):
        store.put_keyed_root("loras", key(1), other, other_files)
    assert store.keyed_root("loras", key(1)) == d
    assert store.keyed_roots("loras") == [d]
    assert store.keyed_roots("fresh") == []
    assert store.drop_keyed_root("loras", key(1)) is True
    assert store.drop_keyed_root("loras", key(1)) is False
    assert store.keyed_roots("loras") == []


@pytest.mark.parametrize("space, k, exc, text", [
    ("Bad", key(2), q.KeyGrammar, 'keyed root space "Bad" must match'),
    ("a" * 65, key(2), q.KeyGrammar, "must match"),
    ("Bad", "sha256:" + key(2), q.MalformedDigest, "keyed root key"),
])
def test_keyed_root_names(store, space, k, exc, text):
    with pytest.raises(exc, match=text):
        store.keyed_root(space, k)


def test_refusals_before_the_store_is_touched(store, tmp_path):
    data, files = tree(tmp_path, MEMBERS)
    with pytest.raises(q.MalformedDigest, match="lacks the lowercase `sha256:` prefix"):
        store.tree_root(owner(11)[7:])
    with pytest.raises(q.TransactionConflict, match="import paths differ from the exact manifest roster"):
        store.import_tree(owner(11), data, files[:-1])
    assert store.tree_root(owner(11)) is None
    with pytest.raises(TypeError):
        store.import_tree(owner(11), bytearray(data), files)
    with pytest.raises(TypeError):
        store.import_tree(owner(11), data, "a.txt")
    with pytest.raises(q.LengthMismatch, match="checkpoint root manifest is empty"):
        store.retain_checkpoint_root(owner(11), "acme/model", "0" * 64, 0)
    with pytest.raises(q.KeyGrammar, match="checkpoint source repository must be org/name"):
        store.retain_checkpoint_root(owner(11), "acme", "0" * 64, 1)
    assert not pathlib.Path(store.root, "roots", "checkpoints").exists()


def test_checkpoint_roots(store, make_model):
    model = make_model()
    repo = {"checkpoints": [{"manifest": {"length": len(model.manifest), "sha256": model.hex}, "published": False}],
            "releases": [], "repo": {"name": "model", "org": "acme"}}
    path = pathlib.Path(store.root, "repos", "acme", "model.json")
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(json.dumps(repo, separators=(",", ":"), sort_keys=True).encode())
    n = len(model.manifest)
    assert store.verify_checkpoint_source("acme/model", model.hex, n) is None
    assert store.verify_checkpoint_source("acme/model", model.manifest_id, n) is None
    o = owner(12)
    assert store.checkpoint_root(o) is None
    d = store.retain_checkpoint_root(o, "acme/model", model.manifest_id, n)
    assert list(d) == ["owner", "repository", "manifest_digest", "manifest_length", "released"]
    assert d == {"owner": o, "repository": "acme/model", "manifest_digest": model.manifest_id, "manifest_length": n,
                 "released": False}
    assert store.checkpoint_root(o) == d
    released = store.release_checkpoint_root(o, "acme/model", model.hex, n)
    assert released["released"] is True
    with pytest.raises(q.TransactionClosed, match="checkpoint root was permanently released"):
        store.retain_checkpoint_root(o, "acme/model", model.hex, n)
    fresh = store.release_checkpoint_root(owner(13), "acme/model", model.hex, n)
    assert fresh["released"] is True


def test_a_local_alias_is_the_source_repository_local_slash_its_name(store, make_model):
    model = make_model()
    n = len(model.manifest)
    store.replace_local(None, "tiny", "sha256:" + "5" * 64, model.hex, n)
    # The refusal names the repository it looked for, so a caller who passed the alias's own
    # name, or a hub repository's, sees which one.
    for name in ("acme/tiny", "tiny/tiny"):
        with pytest.raises(q.RepositoryAbsent, match=f"^REPOSITORY_ABSENT: checkpoint source repository {name} is "
                                                     "absent$"):
            store.retain_checkpoint_root(owner(14), name, model.manifest_id, n)
    d = store.retain_checkpoint_root(owner(14), "local/tiny", model.manifest_id, n)
    assert (d["repository"], d["released"]) == ("local/tiny", False)
