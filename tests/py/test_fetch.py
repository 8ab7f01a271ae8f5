"""Fetch plans from Python: plan what a store lacks, deliver each wanted
object from any reader under a grant, prove completion against the store."""
import io

import pytest

import morvelin._quill as q
from conftest import blob_path


def closure(model, files=True):
    out = [("sha256:" + model.header_ref[0], model.header_ref[1])] + [(h, n) for h, n in model.objects]
    if files:
        out += list(model.files.values())
    return out


@pytest.fixture
def source(store, make_model):
    return make_model(files={"notes.txt": b"read me, never at run time"})


@pytest.fixture
def target(tmp_path):
    return q.Store.init(tmp_path / "target")


def deliver(src_store, target, plan, model, object_id, length):
    hex_ = object_id.removeprefix("sha256:")
    if hex_ == model.hex:
        return q.fetch_admit(target, plan["document"], object_id, io.BytesIO(model.manifest))
    with open(blob_path(src_store, hex_), "rb") as f:
        return q.fetch_admit(target, plan["document"], object_id, f)


def test_plan_deliver_and_prove(store, source, target):
    declared = closure(source) + [closure(source)[0]]  # a repeat is planned once
    plan = q.fetch_plan(target, "s1", source.manifest_id, len(source.manifest), declared)
    assert list(plan) == ["session", "manifest", "held", "wanted", "wanted_bytes", "held_bytes", "presence",
                          "document"]
    assert plan["held"] == [] and plan["held_bytes"] == 0
    want = sorted({(i if i.startswith("sha256:") else "sha256:" + i, n) for i, n in declared}
                  | {(source.manifest_id, len(source.manifest))})
    assert plan["wanted"] == want
    assert plan["wanted_bytes"] == sum(n for _, n in want)
    assert set(plan["presence"].values()) == {"absent"} and len(plan["presence"]) == len(want)

    # Completion walks the checkpoint from its manifest and header first:
    # a missing manifest cannot be read, a missing header leaves the pull
    # incomplete and is named; then it names the first object of the plan
    # that is not resident.
    header = "sha256:" + source.header_ref[0]
    for prove in (q.fetch_complete, q.fetch_complete_vasktensors):
        with pytest.raises(q.ObjectAbsent, match=f"^OBJECT_ABSENT: manifest {source.manifest_id} is absent$"):
            prove(target, plan["document"])
    deliver(store, target, plan, source, source.manifest_id, 0)
    for prove in (q.fetch_complete, q.fetch_complete_vasktensors):
        with pytest.raises(q.DurabilityUnproven,
                           match=f"^DURABILITY_UNPROVEN: {header}: declared by the fetch plan and not "
                                 "verifiably resident — the pull is INCOMPLETE, and a transfer's own success "
                                 "report is not residency$"):
            prove(target, plan["document"])
    deliver(store, target, plan, source, header, 0)
    first_missing = next(i for i, _ in want if i not in (source.manifest_id, header))
    with pytest.raises(q.DurabilityUnproven, match=f"^DURABILITY_UNPROVEN: {first_missing}: declared by the fetch plan"):
        q.fetch_complete(target, plan["document"])
    with pytest.raises(TypeError):
        q.fetch_complete(target, bytearray(plan["document"]))

    # Nothing of a failed delivery stays; a stranger is refused before a byte moves.
    blob = first_missing
    with pytest.raises(q.LengthMismatch):
        q.fetch_admit(target, plan["document"], blob, io.BytesIO(b""))
    assert not target.contains(blob[7:])
    with pytest.raises(q.NotContained, match='not in fetch session "s1"\'s wanted set'):
        q.fetch_admit(target, plan["document"], "e" * 64, io.BytesIO(b"x"))

    for object_id, length in want:
        if object_id in (source.manifest_id, header):
            continue
        got = deliver(store, target, plan, source, object_id if object_id == source.manifest_id else object_id[7:],
                      length)
        assert got["id"] == object_id and got["length"] == length and got["admitted"] is True
        hex_ = object_id[7:]
        assert got["key"] == f"blobs/{hex_[:2]}/{hex_[2:4]}/{hex_}"
    again = deliver(store, target, plan, source, source.manifest_id, len(source.manifest))
    assert again["admitted"] is False
    assert again["key"] == f"manifests/{source.hex[:2]}/{source.hex[2:4]}/{source.hex}.json"
    assert q.fetch_complete(target, plan["document"]) == plan["wanted_bytes"]

    replanned = q.fetch_plan(target, "s2", source.hex, len(source.manifest), declared)
    assert replanned["wanted"] == [] and replanned["held"] == want
    with pytest.raises(q.NotContained, match="already HELD by this store"):
        q.fetch_admit(target, replanned["document"], want[0][0], io.BytesIO(b""))


def test_a_reader_that_raises_leaves_nothing(store, source, target):
    plan = q.fetch_plan(target, "s1", source.manifest_id, len(source.manifest), closure(source))
    blob, length = next((i, n) for i, n in plan["wanted"] if i != source.manifest_id)

    class Broken:
        def __init__(self):
            self.calls = 0

        def read(self, n):
            self.calls += 1
            if self.calls > 1:
                raise ValueError("the wire broke")
            return b"\0" * min(n, length // 2)

    with pytest.raises(ValueError, match="the wire broke"):
        q.fetch_admit(target, plan["document"], blob, Broken())
    assert not target.contains(blob[7:])
    with pytest.raises(q.ObjectIdMismatch, match="fetched manifest bytes disagree with the plan"):
        q.fetch_admit(target, plan["document"], source.manifest_id, io.BytesIO(source.manifest + b" "))


def test_the_run_time_closure_alone(store, source, target):
    # A plan of what a VaskTensors run time reads proves complete by that
    # walk; the whole checkpoint walk also reaches the notes file.
    plan = q.fetch_plan(target, "s1", source.manifest_id, len(source.manifest), closure(source, files=False))
    for object_id, length in plan["wanted"]:
        deliver(store, target, plan, source, object_id, length)
    assert q.fetch_complete_vasktensors(target, plan["document"]) == plan["wanted_bytes"]
    with pytest.raises(q.NotContained, match="fetch plan blob set differs from the admitted manifest closure"):
        q.fetch_complete(target, plan["document"])


def test_planning_refusals(source, target):
    n = len(source.manifest)
    with pytest.raises(q.MalformedDigest):
        q.fetch_plan(target, "s1", source.manifest_id, n, [("zz", 1)])
    with pytest.raises(TypeError):
        q.fetch_plan(target, "s1", source.manifest_id, n, "abc")
    with pytest.raises(q.SizeCap, match="manifest length 0 is outside 1..=67108864"):
        q.fetch_plan(target, "s1", source.manifest_id, 0, closure(source))
    with pytest.raises(q.KeyGrammar):
        q.fetch_plan(target, "a b", source.manifest_id, n, closure(source))
    with pytest.raises(q.Refusal):
        q.fetch_admit(target, b"{}", source.manifest_id, io.BytesIO(b""))


def test_prepare_readers(target):
    import os
    import stat
    assert target.prepare_readers() is None
    assert stat.S_IMODE(os.stat(os.path.join(target.root, "tmp", "leases")).st_mode) == 0o1733
    assert stat.S_IMODE(os.stat(os.path.join(target.root, "blobs")).st_mode) == 0o755
