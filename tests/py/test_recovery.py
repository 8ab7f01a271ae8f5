"""Checkpoint recovery from Python: pages of a durability journal link read
from the store alone, single objects pushed to an object store's PUT sink
and fetched back from a loopback server through verified admission."""
import json
import pathlib

import pytest

import morvelin._quill as q
from ckpt import Checkpoint, put_bytes
from conftest import register, requests

OPERATION, SLOT, PLAN = "op-1", "slot-a", "sha256:" + "c" * 64


def link(store, blobs, manifests=(), index=0, prev=None, progress=None):
    """Stores a journal link naming `blobs` and `manifests` ((hex, length));
    returns its (id, length)."""
    doc = {"blobs": [{"length": n, "sha256": h} for h, n in sorted(blobs)], "bytes": 4096,
           "format": "morvelin.ingest.durability/1", "index": index,
           "manifests": [{"length": n, "sha256": h} for h, n in sorted(manifests)],
           "operation": f"{OPERATION}/{SLOT}", "plan": PLAN}
    if prev:
        doc["prev"] = {"length": prev[1], "sha256": prev[0][7:]}
    if progress:
        doc["progress"] = {"length": progress[1], "sha256": progress[0][7:]}
    hex_, n = put_bytes(store, json.dumps(doc, sort_keys=True, separators=(",", ":")).encode())
    return "sha256:" + hex_, n


def fake(i):
    return "%064x" % i, 10 + i


def page(store, head, **kw):
    args = {"operation_id": OPERATION, "slot": SLOT, "plan_digest": PLAN, **kw}
    return store.checkpoint_page(*head, **args)


def test_a_link_of_300_objects_pages_by_128_from_the_link_alone(store):
    blobs = [fake(i) for i in range(1, 251)]
    manifests = [fake(i) for i in range(1000, 1050)]
    prev = ("sha256:" + "d" * 64, 77)  # not in the store: only the head is read
    head = link(store, blobs, manifests, index=3, prev=prev, progress=("sha256:" + "e" * 64, 5))
    first = page(store, head)
    assert list(first) == ["operation", "plan_digest", "index", "bytes", "previous", "progress", "next_offset",
                           "objects"]
    assert (first["operation"], first["plan_digest"], first["index"], first["bytes"]) == (
        f"{OPERATION}/{SLOT}", PLAN, 3, 4096)
    assert (first["previous"], first["progress"]) == (prev[0], "sha256:" + "e" * 64)
    seen, offset = [], 0
    for expected_next in (128, 256, None):
        p = page(store, head, offset=offset)
        assert p["next_offset"] == expected_next
        seen += p["objects"]
        offset = expected_next
    assert seen == ([{"kind": "blob", "object_id": "sha256:" + h, "length": n} for h, n in blobs]
                    + [{"kind": "manifest", "object_id": "sha256:" + h, "length": n} for h, n in manifests])
    end = page(store, head, offset=300, limit=128)
    assert (end["objects"], end["next_offset"], end["previous"]) == ([], None, prev[0])


@pytest.mark.parametrize("kw, error, match", [
    ({"limit": 0}, q.CountCap, "limit is outside 1..=128"),
    ({"limit": 129}, q.CountCap, "limit is outside 1..=128"),
    ({"offset": 3}, q.CountCap, "offset exceeds its object count"),
    ({"operation_id": "op-2"}, q.CrossSubjectReplay, "differs from its operation, slot or plan"),
    ({"slot": "slot-b"}, q.CrossSubjectReplay, "differs from its operation, slot or plan"),
    ({"plan_digest": "sha256:" + "c" * 63 + "d"}, q.CrossSubjectReplay, "differs"),
])
def test_page_refusals(store, kw, error, match):
    head = link(store, [fake(1), fake(2)])
    with pytest.raises(error, match=match):
        page(store, head, **kw)


def test_the_limit_is_judged_before_the_link_is_read_and_ids_need_their_prefix(store):
    absent = ("sha256:" + "9" * 64, 100)
    with pytest.raises(q.CountCap):
        page(store, absent, limit=0)
    head = link(store, [fake(1)])
    for bad in (head[0][7:], "sha256:" + head[0][7:].upper()):
        with pytest.raises(q.MalformedDigest):
            page(store, (bad, head[1]))


def test_push_sends_the_stored_bytes_and_412_says_held(store, hub):
    hex_, n = put_bytes(store, b"recovery object " * 64)
    oid = "sha256:" + hex_
    created = store.checkpoint_push(oid, n, False, f"{hub}/created/{hex_}\nx-amz-acl: private\n", allow_local=True)
    assert created == {"http_status": 201, "transferred": n, "held": False}
    held = store.checkpoint_push(oid, n, False, f"{hub}/held/{hex_}", allow_local=True)
    assert held == {"http_status": 412, "transferred": 0, "held": True}


@pytest.mark.parametrize("length, error", [(None, q.ObjectAbsent), ("other", q.ObjectAbsent)])
def test_push_of_what_the_store_cannot_vouch_for_opens_no_connection(store, hub, length, error):
    hex_, n = put_bytes(store, b"kept locally")
    oid, asked = ("sha256:" + "5" * 64, n) if length is None else ("sha256:" + hex_, n + 1)
    before = len(requests(hub, "created", "PUT"))
    with pytest.raises(error, match="checkpoint upload object is not verified locally"):
        store.checkpoint_push(oid, asked, False, f"{hub}/created/x", allow_local=True)
    assert len(requests(hub, "created", "PUT")) == before


def test_fetch_admits_once_then_answers_held_without_a_request(tmp_path, store, hub):
    source = q.Store.init(tmp_path / "source")
    hex_, n = put_bytes(source, b"checkpoint part " * 200)
    files = {hex_: str(tmp_path / "source" / "blobs" / hex_[:2] / hex_[2:4] / hex_)}
    url, name = register(hub, "acme/tiny", (hex_, n), [], files)
    blob_url = f"{url}/blob/{hex_}"
    assert store.checkpoint_fetch("sha256:" + hex_, n, False, blob_url, allow_local=True) == {
        "transferred": n, "held": False}
    asked = requests(hub, name)
    assert store.checkpoint_fetch("sha256:" + hex_, n, False, blob_url, allow_local=True) == {
        "transferred": 0, "held": True}
    assert requests(hub, name) == asked


@pytest.mark.parametrize("faults, allow_local, error", [
    (["redirect"], True, q.RedirectRefused),
    ([], False, q.SourceNotAllowed),
])
def test_fetch_follows_no_redirect_and_no_loopback_unless_allowed(tmp_path, store, hub, faults, allow_local, error):
    source = q.Store.init(tmp_path / "source")
    hex_, n = put_bytes(source, b"never admitted " * 10)
    files = {hex_: str(tmp_path / "source" / "blobs" / hex_[:2] / hex_[2:4] / hex_)}
    url, _ = register(hub, "acme/tiny", (hex_, n), [], files, faults={hex_: faults})
    with pytest.raises(error):
        store.checkpoint_fetch("sha256:" + hex_, n, False, f"{url}/blob/{hex_}", allow_local=allow_local)
    assert not store.contains(hex_)


def test_fetch_of_a_manifest_stores_it_as_a_manifest(tmp_path, store, hub):
    source = q.Store.init(tmp_path / "source")
    model = Checkpoint(source, {"unet": [("w", bytes(range(16)))]})
    n = len(model.manifest)
    path = tmp_path / "source" / "manifests" / model.hex[:2] / model.hex[2:4] / (model.hex + ".json")
    url, _ = register(hub, "acme/tiny", (model.hex, n), [], {model.hex: str(path)})
    r = store.checkpoint_fetch(model.manifest_id, n, True, f"{url}/blob/{model.hex}", allow_local=True)
    assert r == {"transferred": n, "held": False}
    assert (pathlib.Path(store.root) / path.relative_to(source.root)).read_bytes() == model.manifest


def test_a_derived_restore_is_checked_before_the_fetch_and_held_by_the_transaction(tmp_path, store, hub):
    import quant
    src = quant.Source(store, {"w": (8, 64)})
    a = quant.plan(src.shapes, ["w"], {})
    tid = "sha256:" + "5e" * 32
    writer = store.begin_derived(tid, 1, {"base": (src.manifest_id, src.length)}, **a)
    closed = "sha256:" + "c1" * 32
    assert store.derived_abandon(closed) == {"state": "abandoned"}
    source = q.Store.init(tmp_path / "source")
    loose = [put_bytes(source, b"progress %d " % i * 300) for i in range(2)]
    files = {h: str(tmp_path / "source" / "blobs" / h[:2] / h[2:4] / h) for h, _ in loose}
    url, name = register(hub, "acme/tiny", loose[0], [], files)
    (plain_hex, plain_n), (kept_hex, kept_n) = loose

    def fetch(hex_, n, manifest=False, restore=None):
        return store.checkpoint_fetch("sha256:" + hex_, n, manifest, f"{url}/blob/{hex_}", allow_local=True,
                                      derived_restore=restore)

    # Refused restores fetch nothing.
    for manifest, restore, error, match in [
        (True, (tid, 1), q.KeyGrammar, "derived progress restores blob objects, not manifests"),
        (False, (tid, 0), q.NumberRange, "restore writer epoch is outside the canonical range"),
        (False, (tid, 2), q.StoreBusy, "prior writer must be fenced before restoration"),
        (False, (closed, 1), q.TransactionClosed, "restored transaction is already closed"),
    ]:
        with pytest.raises(error, match=match):
            fetch(kept_hex, kept_n, manifest, restore)
    assert requests(hub, name) == [] and not store.contains(kept_hex)
    for pair in [(tid,), [tid, 1]]:
        with pytest.raises(TypeError):
            fetch(kept_hex, kept_n, restore=pair)

    assert fetch(plain_hex, plain_n) == {"transferred": plain_n, "held": False}
    assert fetch(kept_hex, kept_n, restore=(tid, 1)) == {"transferred": kept_n, "held": False}
    # With the writer fenced (its leases gone) the transaction stays open:
    # the plain copy is loose, the restored one held by the transaction's root.
    assert writer.fence() is True
    assert q.Store.gc(store.root, dry_run=True)["reclaimed_blobs"] == 1
    assert store.derived_abandon(tid) == {"state": "abandoned"}
    assert q.Store.gc(store.root, dry_run=True)["reclaimed_blobs"] >= 2
