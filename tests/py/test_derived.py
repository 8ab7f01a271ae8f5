"""Derived outputs from Python: declarations and previews, the DerivedWriter,
the transaction lifecycle and model asset updates, on real stores; and a
quantising producer in a child process killed and resumed."""
import base64
import copy
import hashlib
import io
import json
import os
import pathlib
import signal
import subprocess
import sys

import numpy as np
import pytest

import morvelin._quill as q
import quant
from ckpt import manifest_bytes, put_bytes
from conftest import progress_during, run_python

HERE = pathlib.Path(__file__).parent
SHAPES = {"emb": (64, 512), "q": (64, 512), "k": (32, 512), "v": (32, 512), "o": (64, 256), "norm": (1, 512)}
MOVED = {"emb": "emb.moved"}
TID = "sha256:" + hashlib.sha256(b"quantise-run").hexdigest()


def tid(n):
    return "sha256:" + hashlib.sha256(b"txn-%d" % n).hexdigest()


def quantised_keys(shapes):
    """What the producer quantises: the first half and one of the rest."""
    keys = [k for k in shapes if k not in MOVED]
    return keys[: len(shapes) // 2 + 1]


@pytest.fixture
def source(store):
    return quant.Source(store, SHAPES)


def args_for(src, **changes):
    a = quant.plan(src.shapes, quantised_keys(src.shapes), MOVED)
    a.update(changes)
    return a


def open_writer(store, src, n=1, session=1, **changes):
    a = args_for(src, **changes)
    return store.begin_derived(tid(n), session, {"base": (src.manifest_id, src.length)}, **a)


# ---- Declarations ----

def declare(store, src, mutate=None, **changes):
    a = copy.deepcopy(args_for(src, **changes))
    sources = {"base": (src.manifest_id, src.length)}
    if mutate:
        mutate(sources, a)
    return store.derived_declaration(sources, a["targets"], a["configs"], a["order"], a["max_new_bytes"],
                                     a["files"], work_fingerprint=a["work_fingerprint"])


def target(a):
    return a["targets"]["model"]


def first_add(a):
    return target(a)["add"]["q.fp8"]


RULES = [
    # (mutation, exception, message fragment)
    (lambda s, a: target(a).update(bogus=1), q.UnknownField, 'target "model": unknown field "bogus"'),
    (lambda s, a: target(a).pop("drop"), q.MissingField, 'target: missing "drop"'),
    (lambda s, a: first_add(a).pop("encoding"), q.MissingField, 'addition: missing "encoding"'),
    (lambda s, a: first_add(a).update(logical_dtype="f12"), q.DtypeUnknown, '"f12" is outside the closed dtype enum'),
    (lambda s, a: first_add(a)["parts"]["data"].update(x=1), q.UnknownField, 'addition model/q.fp8#data: unknown field "x"'),
    (lambda s, a: a["configs"].update(c={"kind": "add", "source": "base"}), q.MissingField,
     'config "c" has an invalid kind/source combination'),
    (lambda s, a: a["configs"].update(c={"kind": "copy", "source": "base"}), q.MissingField,
     'config "c" has an invalid kind/source combination'),
    (lambda s, a: target(a).pop("source"), q.MissingField,
     'target "model" must declare source and source_component together'),
    (lambda s, a: a["targets"].update(fresh={"drop": [], "add": {}}), q.EmptyComponents,
     'created target "fresh" declares no tensors'),
    (lambda s, a: target(a).update(source="other"), q.RootAbsent,
     'target "model" selects undeclared source alias "other"'),
    (lambda s, a: s.update(spare=s["base"]), q.UnknownField,
     'source alias "spare" is unused; the exact source set is closed and minimal'),
    (lambda s, a: a["files"].update({"model.vasktensors": "AA=="}), q.PathIllegal,
     "companion paths collide with checkpoint or other files"),
    (lambda s, a: a["files"].update({"QUANTISATION.txt/x": "AA=="}), q.PathIllegal,
     "companion path traverses another file"),
    (lambda s, a: a["files"].update({f"f{i}": "AA==" for i in range(16)}), q.CountCap,
     "at most 16 companion files may be declared"),
    (lambda s, a: a["files"].update(big="A" * 87385), q.SizeCap, "companion file exceeds 64 KiB"),
    (lambda s, a: a["files"].update(bad="A"), q.BadBase64, ""),
    (lambda s, a: a.update(order=[]), q.ConstructionOrderRequired,
     "derived artifact declaration has no construction traversal"),
    (lambda s, a: a.update(order=a["order"] + a["order"][:1]), q.DuplicateKey, "construction order repeats"),
    (lambda s, a: a.update(max_new_bytes=1 << 53), q.NumberRange,
     "max_new_bytes is outside the canonical integer range"),
    (lambda s, a: a.update(max_new_bytes=10), q.QuotaExhausted, "output grant admits 10"),
    (lambda s, a: target(a)["add"]["emb.moved"]["parts"]["data"]["source"].update(role="value"),
     q.TransactionConflict, "grafted part must preserve its encoding role"),
    (lambda s, a: first_add(a)["parts"]["scale"].update(shape=[0]), q.ZeroElement, ""),
]


@pytest.mark.parametrize("mutate,exc,text", RULES)
def test_declaration_rules(store, source, mutate, exc, text):
    with pytest.raises(exc) as e:
        declare(store, source, mutate)
    assert text in str(e.value)


TYPE_ERRORS = [
    lambda s, a: target(a).update(source=None),
    lambda s, a: target(a).update(drop="emb"),
    lambda s, a: first_add(a).update(shape="12"),
    lambda s, a: s.update(base=list(s["base"])),
    lambda s, a: a["configs"]["config.json"].update(source_config=None),
    lambda s, a: a["files"].update(x=b"AA=="),
    lambda s, a: a.update(order="model"),
    lambda s, a: a.update(targets=[]),
]


@pytest.mark.parametrize("mutate", TYPE_ERRORS)
def test_declaration_type_errors(store, source, mutate):
    with pytest.raises(TypeError):
        declare(store, source, mutate)


def test_declaration_is_canonical(store, source):
    text = declare(store, source)
    doc = json.loads(text)
    assert list(doc) == ["components", "configs", "files", "max_new_bytes", "order", "sources", "work_fingerprint"]

    def shuffled(s, a):
        t = target(a)
        t["drop"].reverse()
        t["add"] = dict(reversed(list(t["add"].items())))
    assert declare(store, source, shuffled) == text
    # No companion files: neither "files" nor "objects", whether None or empty.
    assert declare(store, source, files=None) == declare(store, source, files={})
    assert "files" not in json.loads(declare(store, source, files=None))


# ---- Previews ----

def test_inspect_and_estimate(store, source):
    seen = store.inspect_derived_source(source.manifest_id, source.length, ["model"], ["config.json"])
    assert list(seen) == ["source", "components", "configs"]
    assert seen["source"]["alias"] == "source" and seen["source"]["manifest_id"] == source.manifest_id
    tensors = seen["components"][0]["tensors"]
    assert [t["key"] for t in tensors] == list(SHAPES)
    assert tensors[0]["parts"] == [{"role": "data", "dtype": "bf16", "shape": [64, 512]}]
    assert "objects" not in json.dumps(seen["components"])
    assert seen["configs"] == [{"name": "config.json", "data": quant.CONFIG}]
    with pytest.raises(q.EmptyComponents, match="target components count 0 out of bounds"):
        store.inspect_derived_source(source.manifest_id, source.length, [], [])
    with pytest.raises(q.MissingField, match='source has no component "nope"'):
        store.inspect_derived_source(source.manifest_id, source.length, ["nope"], [])

    a = args_for(source)
    sources = {"base": (source.manifest_id, source.length)}
    est = store.derived_write_estimate(tid(1), 1, sources, **a)
    native = [(r * c, r * 4) for r, c in (SHAPES[k] for k in quantised_keys(SHAPES))]
    sizes = [n for pair in native for n in pair] + [len(quant.NOTE)]
    assert est == {"payload_bytes": sum(sizes), "largest_part_bytes": max(sizes), "parts": len(sizes)}
    grafted_only = {"model": {"source": "base", "source_component": "model", "drop": ["emb"],
                              "add": {"emb.moved": target(a)["add"]["emb.moved"]}}}
    order = [("model", k) for k in SHAPES if k != "emb"] + [("model", "emb.moved")]
    assert store.derived_write_estimate(tid(1), 1, sources, grafted_only, {}, order, 0,
                                        work_fingerprint=a["work_fingerprint"]) == \
        {"payload_bytes": 0, "largest_part_bytes": 0, "parts": 0}
    assert store.derived_lookup(tid(1)) == {"state": "absent"}

    # A manifest in the store that nothing retains is no source.
    loose = quant.Source.__new__(quant.Source)
    other = q.Store.init(pathlib.Path(store.root).parent / "other")
    quant.Source.__init__(loose, other, {"x": (2, 8)})
    pathlib.Path(other.root, "repos", "acme", "base.json").unlink()
    with pytest.raises(q.RootAbsent, match="has no exact retained filesystem root"):
        other.inspect_derived_source(loose.manifest_id, loose.length, ["model"], [])


# ---- The writer ----

def markers(store):
    """The hold markers in the store: every live or dead hold."""
    return sorted(p.name for p in pathlib.Path(store.root, "tmp", "leases").glob("*.lease"))


def reader(data):
    return io.BytesIO(bytes(data))


def test_writer_parts_and_reads(store, source):
    w = open_writer(store, source)
    assert repr(w) == f"<morvelin.DerivedWriter transaction={tid(1)} writer_session_id=1>"
    assert [s["alias"] for s in w.sources()] == ["base"]
    assert w.sources()[0]["components"] == ["model"]
    r, c = SHAPES["q"]
    assert w.part_write_bound("model", "q.fp8", "data") == r * c
    assert w.config_write_bound("config.json") == 64 << 20

    raw = bytearray(r * c * 2)
    w.source_read_into("base", "model", "q", "data", 0, raw)
    assert bytes(raw) == source.data["q"]
    tail = bytearray(10)
    w.source_read_into("base", "model", "q", "data", len(raw) - 10, tail)
    assert bytes(tail) == source.data["q"][-10:]
    for args, exc, text in [
        (("nope", "model", "q", "data", 0), q.RootAbsent, 'no source alias "nope" on this derived writer'),
        (("base", "other", "q", "data", 0), q.MissingComponent, 'component "other" is outside'),
        (("base", "model", "zz", "data", 0), q.MissingTensor, 'has no exact part model/zz#data'),
        (("base", "model", "q", "data", len(raw) - 5), q.RangeBounds, ""),
    ]:
        with pytest.raises(exc, match=text):
            w.source_read_into(*args, tail)

    data, scale = quant.quantise(source.data["q"], r, c)
    first = w.add_part("model", "q.fp8", "data", reader(data))
    assert list(first) == ["bytes", "deduped_bytes", "whole_sha256", "objects"]
    assert first["bytes"] == len(data) and first["whole_sha256"] == hashlib.sha256(data).hexdigest()
    assert first["objects"] == [{"sha256": hashlib.sha256(data).hexdigest(), "length": len(data)}]
    again = w.add_part("model", "q.fp8", "data", reader(data))
    assert again["objects"] == first["objects"] and again["deduped_bytes"] == len(data)
    with pytest.raises(q.TransactionConflict, match="differs from accepted bytes"):
        w.add_part("model", "q.fp8", "data", reader(bytes(len(data))))
    with pytest.raises(q.LengthMismatch, match="model/q.fp8#scale produced bytes beyond its declared shape"):
        w.add_part("model", "q.fp8", "scale", reader(scale + b"x"))

    class Boom:
        def read(self, n):
            raise KeyError("the producer's own failure")
    with pytest.raises(KeyError, match="the producer's own failure"):
        w.add_part("model", "q.fp8", "scale", Boom())
    assert w.completed_parts() == [("model", "q.fp8", "data")]
    w.add_config("config.json", reader(quant.derived_config(quant.CONFIG)))
    assert w.completed_configs() == ["config.json"]

    one = w.checkpoint("quantise", "main")
    assert list(one) == ["plan_digest", "head", "head_length", "index", "bytes"]
    assert one["index"] == 0 and one["head"].startswith("sha256:")
    assert w.checkpoint("quantise", "main", previous=(one["head"], one["head_length"])) == one
    w.add_part("model", "q.fp8", "scale", reader(scale))
    two = w.checkpoint("quantise", "main", previous=(one["head"], one["head_length"]))
    assert two["index"] == 1 and two["head"] != one["head"]
    store.validate_derived_checkpoint(tid(1), declare(store, source), two["head"], two["head_length"],
                                      operation_id="quantise", slot="main", plan_digest=two["plan_digest"])
    with pytest.raises(q.CrossSubjectReplay, match="derived checkpoint differs from current operation"):
        store.validate_derived_checkpoint(tid(1), declare(store, source), two["head"], two["head_length"],
                                          operation_id="other", slot="main", plan_digest=two["plan_digest"])
    with pytest.raises(TypeError):
        store.validate_derived_checkpoint(tid(1), bytearray(declare(store, source)), two["head"],
                                          two["head_length"], operation_id="quantise", slot="main",
                                          plan_digest=two["plan_digest"])
    assert w.fence() is True
    assert markers(store) == []
    assert w.fence() is False
    with pytest.raises(q.LeaseRevoked, match="this lease was already released"):
        w.source_read_into("base", "model", "q", "data", 0, tail)
    with pytest.raises(q.LeaseRevoked, match="derived writer holds were released"):
        w.commit()
    assert w.sources()[0]["alias"] == "base"
    assert store.derived_lookup(tid(1)) == {"state": "open"}


def finish(w, source, store=None):
    """Writes every native part and the config of `w`, then commits."""
    for key in quantised_keys(SHAPES):
        r, c = SHAPES[key]
        data, scale = quant.quantise(source.data[key], r, c)
        w.add_part("model", key + ".fp8", "data", reader(data))
        w.add_part("model", key + ".fp8", "scale", reader(scale))
    w.add_config("config.json", reader(quant.derived_config(quant.CONFIG)))
    return w.commit()


def test_lifecycle(store, source):
    assert store.derived_lookup(tid(9)) == {"state": "absent"}
    assert store.derived_abandon(tid(9)) == {"state": "abandoned"}
    with pytest.raises(q.TransactionClosed):
        open_writer(store, source, n=9)
    with pytest.raises(q.RootAbsent, match="no derived transaction"):
        store.derived_fence(tid(8), 1)

    w = open_writer(store, source)
    assert store.derived_lookup(tid(1)) == {"state": "open", "writer_session_id": 1}
    with pytest.raises(q.StoreBusy, match="fence it before abandonment"):
        store.derived_abandon(tid(1))
    receipt = finish(w, source)
    assert markers(store) == []
    assert list(receipt) == sorted(receipt)
    assert receipt["transaction_id"] == tid(1)
    assert receipt["inherit_observation"]["hashes"] == 0
    with pytest.raises(q.LeaseRevoked, match="derived writer holds were released"):
        w.commit()
    assert w.fence() is False
    assert store.derived_abandon(tid(1)) == {"state": "committed", "receipt": receipt}
    assert store.derived_lookup(tid(1)) == {"state": "committed", "receipt": receipt,
                                            "disposition": {"kind": "pending"}}
    digest = "sha256:" + hashlib.sha256(json.dumps(receipt, separators=(",", ":"), sort_keys=True).encode()).hexdigest()
    owner = "sha256:" + "ab" * 32
    with pytest.raises(q.Refusal):
        store.retain_derived_result(tid(1), "sha256:" + "00" * 32, owner)
    adopted = store.derived_adopt(tid(1), "scratch-1")
    assert adopted == {"disposition": {"kind": "adopted", "scratch_root_id": "scratch-1"}, "receipt": receipt}
    assert store.derived_lookup(tid(1))["disposition"] == {"kind": "adopted", "scratch_root_id": "scratch-1"}
    released = store.release_derived_retention(tid(1), digest, owner)
    assert released["released"] is True and released["retention_id"] == owner
    assert store.derived_dispose(tid(1))["disposition"] == {"kind": "released"}

    # Abandon after a fence from the store side.
    w2 = open_writer(store, source, n=2)
    assert store.derived_fence(tid(2), 1) is True
    with pytest.raises(q.WriterFenced):
        w2.completed_parts()
    assert store.derived_abandon(tid(2)) == {"state": "abandoned"}
    assert w2.fence() is False


def test_fence_from_another_process_mid_stream(store, source):
    w = open_writer(store, source)
    r, c = SHAPES["q"]
    data, _ = quant.quantise(source.data["q"], r, c)
    fenced = []

    class FencedMidway:
        def __init__(self):
            self.inner = reader(data)

        def read(self, n):
            if not fenced:
                out = run_python(f"""
                    import morvelin._quill as q
                    print(q.Store.open({store.root!r}).derived_fence({tid(1)!r}, 1))
                """, env=os.environ)
                fenced.append(out.stdout.strip())
            return self.inner.read(n)
    with pytest.raises(q.WriterFenced):
        w.add_part("model", "q.fp8", "data", FencedMidway())
    assert fenced == ["True"]
    with pytest.raises(q.WriterFenced):
        w.completed_parts()
    assert store.derived_lookup(tid(1)) == {"state": "open"}


def test_a_part_of_several_segments(store):
    """Parts over 64 MiB are stored a segment at a time beside each other;
    what comes back is what a one-by-one store gives, whatever sizes the
    reader answers with, and a reader failing in a later segment raises its
    own error and leaves the writer fit for the part again."""
    seg = 64 << 20
    n = seg + (3 << 20) + 5
    data = np.random.default_rng(5).integers(0, 256, n, dtype=np.uint8).tobytes()
    plain = next(d for alias, d in q.seed_digests() if alias == "plain/1")
    add = {"w": {"logical_dtype": "u8", "shape": [n], "encoding": plain,
                 "parts": {"value": {"dtype": "u8", "shape": [n]}}}}
    w = store.begin_derived(tid(7), 1, {}, targets={"big": {"drop": [], "add": add}}, configs={},
                            order=[("big", "w")], max_new_bytes=n,
                            work_fingerprint="sha256:" + hashlib.sha256(b"big").hexdigest())

    class Uneven:
        def __init__(self, fail_at=None):
            self.inner, self.fail_at, self.calls = io.BytesIO(data), fail_at, 0

        def read(self, k):
            if self.fail_at is not None and self.inner.tell() >= self.fail_at:
                raise KeyError("the producer's own failure")
            self.calls += 1
            return self.inner.read(min(k, 1 + self.calls * 7919 % (1 << 20)))

    with pytest.raises(KeyError, match="the producer's own failure"):
        w.add_part("big", "w", "value", Uneven(fail_at=seg + 4096))
    out = w.add_part("big", "w", "value", Uneven())
    assert out["whole_sha256"] == hashlib.sha256(data).hexdigest() and out["bytes"] == n
    assert out["deduped_bytes"] == seg  # the first segment was stored before the failure
    assert out["objects"] == [{"sha256": hashlib.sha256(data[:seg]).hexdigest(), "length": seg},
                              {"sha256": hashlib.sha256(data[seg:]).hexdigest(), "length": n - seg}]
    w.commit()


def test_add_part_gives_the_interpreter_up(store, source):
    w = open_writer(store, source)
    big = bytes(np.random.default_rng(1).integers(0, 255, 64 * 512, dtype=np.uint8))

    class Chunked:
        def __init__(self):
            self.inner = io.BytesIO(big)

        def read(self, n):
            return self.inner.read(min(n, 4096))
    ratio, _ = progress_during(lambda: [w.add_part("model", "q.fp8", "data", Chunked()) for _ in range(20)])
    assert ratio > 0.2


# ---- Mends ----

def test_writer_store_refusal_releases_the_holds(store, source):
    unsynced = pathlib.Path(store.root, "tmp", "unsynced")
    if unsynced.exists():
        for p in unsynced.iterdir():
            p.unlink()
        unsynced.rmdir()
    unsynced.parent.mkdir(parents=True, exist_ok=True)
    unsynced.write_bytes(b"")  # no marker can be written under a file
    try:
        with pytest.raises(q.Refusal):
            open_writer(store, source)
    finally:
        unsynced.unlink()
    assert markers(store) == []
    # The transaction stays open under the session; a later one takes over.
    assert store.derived_lookup(tid(1)) == {"state": "open", "writer_session_id": 1}
    finish(open_writer(store, source, session=2), source)


def test_a_dropped_writer_leaves_its_marker_for_adoption(store, source):
    w = open_writer(store, source)
    r, c = SHAPES["q"]
    data, _ = quant.quantise(source.data["q"], r, c)
    w.add_part("model", "q.fp8", "data", reader(data))
    unsynced = pathlib.Path(store.root, "tmp", "unsynced")
    before = set(unsynced.iterdir())
    assert before
    del w
    import gc
    gc.collect()
    assert set(unsynced.iterdir()) == before  # never retired without its syncs
    store.reap_holds()
    receipt = finish(open_writer(store, source, session=2), source)
    assert receipt["transaction_id"] == tid(1)
    assert list(unsynced.iterdir()) == []  # the commit adopted and retired it


# ---- Asset updates ----

def test_asset_updates(store, make_model):
    model = make_model(assets={"a.txt": b"alpha asset"}, files={"extra.json": b"{}"})
    n = len(model.manifest)
    out = store.update_model_assets(model.manifest_id, n)
    assert list(out) == ["header_id", "header_length", "manifest_id", "manifest_length"]
    same = store.update_model_assets(model.manifest_id, n, drops=["never-there"])
    assert same == out
    copied = store.update_model_assets(model.manifest_id, n, copies=[("extra", "extra.json", "application/json")],
                                       inherits=[("b.txt", "a.txt")], drops=["a.txt"])
    view = store.manifest(copied["manifest_id"])
    assert b"extra" in view["header"] and b"b.txt" in view["header"] and b"a.txt" not in view["header"]
    # An inherit reads the header as it was before the call: an asset a copy
    # of the same call sets is not there yet.
    with pytest.raises(q.ObjectAbsent, match='source asset "extra" is absent'):
        store.update_model_assets(model.manifest_id, n, copies=[("extra", "extra.json", "application/json")],
                                  inherits=[("again", "extra")])
    with pytest.raises(TypeError):
        store.update_model_assets(model.manifest_id, n, drops="a.txt")
    with pytest.raises(TypeError):
        store.update_model_assets(model.manifest_id, n, copies=None)
    inherited = store.inherit_model_assets(out["manifest_id"], out["manifest_length"], copied["manifest_id"],
                                           copied["manifest_length"], names=["b.txt"])
    assert b"b.txt" in store.manifest(inherited["manifest_id"])["header"]
    plain = manifest_bytes([("notes.txt", "file", put_bytes(store, b"notes"))])
    with pytest.raises(q.AttachmentCardinality, match="asset update source has no VaskTensors header"):
        store.update_model_assets(store.put_manifest(plain)["id"], len(plain))


# ---- A quantising producer killed and resumed ----

def run_producer(root, src, state, kill=None):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(HERE), env.get("PYTHONPATH", "")])
    env.pop("MV_KILL_AT", None)
    if kill:
        env["MV_KILL_AT"] = kill
    return subprocess.run([sys.executable, str(HERE / "quant_producer.py"), str(root), src.manifest_id,
                           str(src.length), TID, str(state)], env=env, capture_output=True, text=True)


def produce(tmp_path, name, kill=None):
    store = q.Store.init(tmp_path / name / "store")
    src = quant.Source(store, SHAPES)
    state = tmp_path / name / "state"
    state.mkdir()
    runs = []
    if kill:
        runs.append(run_producer(store.root, src, state, kill))
    runs.append(run_producer(store.root, src, state))
    return store, src, state, runs


@pytest.fixture(scope="module")
def uninterrupted(tmp_path_factory):
    store, src, state, runs = produce(tmp_path_factory.mktemp("reference"), "ref")
    assert runs[-1].returncode == 0, runs[-1].stderr
    return json.loads((state / "result.json").read_text())["receipt"]


def expected_bytes(src):
    """Every target part, recomputed here from the source bytes."""
    out = {}
    for key, (r, c) in SHAPES.items():
        if key in quantised_keys(SHAPES):
            data, scale = quant.quantise(src.data[key], r, c)
            out[(key + ".fp8", "data")] = data
            out[(key + ".fp8", "scale")] = scale
        else:
            out[(MOVED.get(key, key), "data")] = src.data[key]
    return out


@pytest.mark.parametrize("kill", ["read:1", "accepted:4", "checkpointed:2", "commit"])
def test_killed_producer_resumes_to_the_same_result(tmp_path, uninterrupted, kill):
    store, src, state, runs = produce(tmp_path, "run", kill)
    assert runs[0].returncode == -signal.SIGKILL, runs[0].stderr
    assert runs[1].returncode == 0, runs[1].stderr
    done = json.loads((state / "result.json").read_text())
    receipt, log = done["receipt"], done["log"]
    assert receipt == uninterrupted
    assert store.derived_lookup(TID) == {"state": "committed", "receipt": receipt,
                                         "disposition": {"kind": "pending"}}
    if log["lookup"] == "open":
        natives = 2 * len(quantised_keys(SHAPES))
        assert log["estimate"]["parts"] == natives - log["resumed_parts"] + 1
        assert log["completed"] == natives
    if kill.startswith("checkpointed"):
        assert log["resumed_parts"] >= 3

    kept = [k for k in SHAPES if k not in quantised_keys(SHAPES)]
    segs = [s for k in kept for s in src.segments[k]]
    assert receipt["inherit_observation"]["objects"] == len(segs)
    assert receipt["inherit_observation"]["bytes"] == sum(n for _, n in segs)

    hex_ = receipt["manifest"]["sha256"]
    header = store.manifest(hex_)["header"]
    with store.acquire_manifest(hex_) as lease:
        for (key, role), want in expected_bytes(src).items():
            got = bytearray(len(want))
            lease.read_part_into(header, "model", key, role, 0, got)
            assert bytes(got) == want, (key, role)
    assert not [m for m in markers(store) if f"-{log['pid']}-" in m]
    store.reap_holds()
    assert markers(store) == []
    report = q.Store.gc(store.root, dry_run=True)
    assert report["reclaimed_blobs"] == 0 and report["reclaimed_manifests"] == 0
