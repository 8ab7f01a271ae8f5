"""Objects moved between two stores (`transfer_object`, `transfer_manifest`),
between a store and a repository object cache (`RepoObjectCache`), and the
stream count that fits memory (`transfer_streams`)."""
import os
import pathlib

import pytest

import morvelin._quill as q
from ckpt import put_bytes
from conftest import TextPath, blob_path


@pytest.fixture
def other(tmp_path):
    return q.Store.init(tmp_path / "other")


def put(store, data):
    return "sha256:" + put_bytes(store, data)[0]


def test_transfer_object_admits_once_and_answers_from_the_destination_after(store, other):
    data = b"weights " * 100
    oid = put(store, data)
    assert q.transfer_object(store, other, oid, len(data)) == {"id": oid, "length": len(data), "admitted": True}
    assert blob_path(other, oid[7:]).read_bytes() == data
    # The destination's record answers: the source is not read again.
    os.chmod(blob_path(store, oid[7:]), 0o644)
    blob_path(store, oid[7:]).unlink()
    assert q.transfer_object(store, other, oid, len(data))["admitted"] is False


def test_transfer_manifest_stores_it_as_a_manifest(store, other, make_model):
    model = make_model()
    r = q.transfer_manifest(store, other, model.manifest_id, len(model.manifest))
    assert r == {"id": model.manifest_id, "length": len(model.manifest), "admitted": True}
    assert cache_file(other.root, model.manifest_id, manifest=True).read_bytes() == model.manifest


@pytest.mark.parametrize("object_id, length, error", [
    ("sha256:" + "0" * 64, 5, q.ObjectAbsent),
    ("sha256:" + "A" * 64, 5, q.MalformedDigest),
    ("sha256:" + "ab", 5, q.MalformedDigest),
    (None, 41, q.LengthMismatch),  # the stored object at another length
])
def test_transfer_refusals_change_nothing(store, other, object_id, length, error):
    oid = put(store, b"x" * 40)
    with pytest.raises(error):
        q.transfer_object(store, other, object_id or oid, length)
    assert other.objects() == []


def test_transfer_streams_stays_between_one_and_the_wanted_count():
    assert q.transfer_streams(0) == 1
    for wanted in (1, 2, 7, 128, 2**64 - 1):
        assert 1 <= q.transfer_streams(wanted) <= wanted
    with pytest.raises(OverflowError):
        q.transfer_streams(-1)


def cache_file(root, oid, manifest=False):
    """Where a cache (or a store: the layout is the same) keeps the object."""
    hex_ = oid[7:]
    if manifest:
        return pathlib.Path(root, "manifests", hex_[:2], hex_[2:4], hex_ + ".json")
    return pathlib.Path(root, "blobs", hex_[:2], hex_[2:4], hex_)


def test_cache_backfill_then_admit_into_another_store(tmp_path, store, other, make_model):
    cache = q.RepoObjectCache(TextPath(str(tmp_path / "cache")))
    assert cache.root == str(tmp_path / "cache")
    assert not (tmp_path / "cache").exists()
    model = make_model()
    blob, blob_length = "sha256:" + model.header_ref[0], model.header_ref[1]
    for oid, length, manifest in ((blob, blob_length, False), (model.manifest_id, len(model.manifest), True)):
        assert cache.admit(other, oid, length, manifest=manifest) == "missing"
        assert cache.backfill(store, oid, length, manifest=manifest) == "stored"
        assert cache.backfill(store, oid, length, manifest=manifest) == "present"
        assert cache.admit(other, oid, length, manifest=manifest) == "hit"
        assert cache.admit(other, oid, length, manifest=manifest) == "hit"
    assert cache_file(other.root, model.manifest_id, manifest=True).read_bytes() == model.manifest
    assert blob_path(other, blob[7:]).read_bytes() == blob_path(store, blob[7:]).read_bytes()


@pytest.mark.parametrize("damage, outcome", [
    ("truncate", "corrupt"),
    ("flip", "corrupt"),
    ("directory", "unavailable"),
    ("remove", "missing"),
])
def test_a_damaged_cache_copy_is_an_outcome_and_admits_nothing(tmp_path, store, other, damage, outcome):
    data = b"cached bytes " * 50
    oid = put(store, data)
    cache = q.RepoObjectCache(tmp_path / "cache")
    assert cache.backfill(store, oid, len(data)) == "stored"
    path = cache_file(tmp_path / "cache", oid)
    os.chmod(path, 0o644)
    if damage == "truncate":
        os.truncate(path, len(data) - 1)
    elif damage == "flip":
        path.write_bytes(data[:-1] + b"?")
    else:
        path.unlink()
        if damage == "directory":
            path.mkdir()
    assert cache.admit(other, oid, len(data)) == outcome
    assert other.objects() == []


@pytest.mark.parametrize("root, made", [
    ("newcache", "newcache"),
    ("nest/cache", "nest/cache"),
    ("s/../upcache", "upcache"),
    ("./dotcache", "dotcache"),
])
def test_a_relative_cache_root_is_made_and_stored_into_at_once(tmp_path, store, monkeypatch, root, made):
    """A root relative to the working directory whose first folder is new: the backfill that makes
    it stores the object there on its first call."""
    data = b"relative " * 40
    oid = put(store, data)
    monkeypatch.chdir(tmp_path)
    cache = q.RepoObjectCache(root)
    assert cache.backfill(store, oid, len(data)) == "stored"
    assert cache_file(tmp_path / made, oid).read_bytes() == data
    assert cache.backfill(store, oid, len(data)) == "present"


def test_a_backfill_of_what_the_store_lacks_is_unavailable(tmp_path, store):
    cache = q.RepoObjectCache(tmp_path / "cache")
    assert cache.backfill(store, "sha256:" + "1" * 64, 3) == "unavailable"
    with pytest.raises(q.MalformedDigest):
        cache.admit(store, "sha256:xyz", 3)
    with pytest.raises(TypeError, match="root"):
        q.RepoObjectCache(3)
