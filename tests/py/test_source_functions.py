"""The model-source module functions against a loopback provider: carrier
heads read by range without moving a body, the one reviewed profile chosen
from them, the converters profiles bind, a selection prepared before and
after its bodies land, the journalled objects and their custody, and
collection keeping a custodied object (see also tests/core/collect for the
copy a bound repository cache holds verified)."""
import hashlib
import json
import os
import pathlib
import struct
import subprocess

import pytest

import morvelin._quill as q
from model_source import SELECTION

QOR = os.environ.get("MV_QOR", "build/check/qor")
SERVER = pathlib.Path(__file__).parent.parent / "core" / "providers" / "provider_server.py"
REVISION = "c0ffee" * 6 + "c0ff"
URI = f"hf://acme/pair@{REVISION}"
UNET, TEXT = "unet/diffusion_pytorch_model.safetensors", "text_encoder/model.safetensors"
# Tensors over 256 B, so that conversion stores them as segments a journal names.
TENSORS = {
    UNET: {"down.0.weight": ("F16", [32, 16]), "down.0.bias": ("F16", [4]), "up.weight": ("F32", [16, 16])},
    TEXT: {"embed.weight": ("F16", [64, 8]), "final.bias": ("F16", [4])},
}
ORDER = [["text_encoder", "embed.weight"], ["text_encoder", "final.bias"],
         ["unet", "down.0.weight"], ["unet", "down.0.bias"], ["unet", "up.weight"]]
SIZES = {"F16": 2, "F32": 4}


def carrier(tensors, seed, pad=0):
    """A safetensors carrier of distinct bytes; `pad` spaces lengthen its header."""
    header, at = {}, 0
    for key, (dtype, shape) in tensors.items():
        n = SIZES[dtype]
        for s in shape:
            n *= s
        header[key] = {"dtype": dtype, "shape": shape, "data_offsets": [at, at + n]}
        at += n
    text = json.dumps(header).encode() + b" " * pad
    text += b" " * (-len(text) % 8)
    body = bytes((seed * 131 + i * 7) & 0xFF for i in range(at))
    return struct.pack("<Q", len(text)) + text + body


def head_of(data):
    return data[:8 + struct.unpack("<Q", data[:8])[0]]


def sha(data):
    return hashlib.sha256(data).hexdigest()


class Provider:
    """provider_server.py over a world of served members; `url(path)` is a
    member's origin URL and `log()` every GET it answered."""

    def __init__(self, tmp, files, **extra):
        world = {self.target(p): {"hex": d.hex(), "ranges": True, **extra.get(p, {})} for p, d in files.items()}
        (tmp / "world.json").write_text(json.dumps(world))
        self.proc = subprocess.Popen(["/usr/bin/python3", str(SERVER), str(tmp / "world.json")],
                                     stdout=subprocess.PIPE, text=True)
        self.base = f"http://127.0.0.1:{int(self.proc.stdout.readline())}"

    @staticmethod
    def target(path):
        return f"/acme/pair/resolve/{REVISION}/{path}"

    def url(self, path):
        return self.base + self.target(path)

    def log(self):
        import urllib.request
        with urllib.request.urlopen(self.base + "/__log") as r:
            return [e for e in json.load(r) if e["target"] != "/__log"]

    def close(self):
        self.proc.kill()
        self.proc.wait()


@pytest.fixture
def serve(tmp_path):
    started = []

    def start(files, **extra):
        started.append(Provider(tmp_path, files, **extra))
        return started[-1]
    yield start
    for p in started:
        p.close()


def member_rows(provider, files):
    return [(p, "sha256:" + sha(d), len(d), provider.url(p)) for p, d in files.items()]


def heads(provider, files, **kw):
    return q.read_source_heads(URI, member_rows(provider, files), huggingface=provider.base, allow_local=True, **kw)


def leftovers(store):
    return [n for n in os.listdir(pathlib.Path(store.root, "tmp")) if n.startswith(("select-profile-", "source-select-"))]


def banked_registry(tmp_path, files):
    """A registry that reviews the pair as profile "test.pair/1", selected
    automatically, made by `qor ingest bank` from the carriers."""
    for path, data in files.items():
        (tmp_path / path.replace("/", "_")).write_bytes(data)
    (tmp_path / "order.json").write_text(json.dumps(ORDER))
    registry = tmp_path / "registry.json"
    r = subprocess.run([QOR, "ingest", "bank", "safetensors.diffusers", "diffusers.identity/1",
                        "--source", f"unet={tmp_path / UNET.replace('/', '_')}",
                        "--source", f"text_encoder={tmp_path / TEXT.replace('/', '_')}",
                        "--registry", registry, "--source-profile", "test.pair/1", "--order", tmp_path / "order.json",
                        "--target", "unet=plain/1", "--target", "text_encoder=plain/1",
                        "--member", f"unet={UNET}", "--member", f"text_encoder={TEXT}"],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    doc = json.loads(registry.read_text())
    doc["source_profiles"][0]["auto_select"] = True
    return json.dumps(doc, sort_keys=True, separators=(",", ":")).encode()


@pytest.fixture
def pair():
    return {UNET: carrier(TENSORS[UNET], 1), TEXT: carrier(TENSORS[TEXT], 2)}


def test_heads_move_no_body(serve, pair):
    files = dict(pair)
    files["big.safetensors"] = carrier({"w": ("F32", [64, 64])}, 3, pad=70_000)  # header past 64 KiB
    files["MODEL.SAFETENSORS.INDEX.JSON"] = json.dumps({"weight_map": {"w": "big.safetensors"}}).encode()
    provider = serve(files)
    got = heads(provider, files, credential="bearer sekrit")
    assert got == [(p, d if p.endswith("JSON") else head_of(d)) for p, d in files.items()]
    assert all(type(h) is bytes for _, h in got)

    asked = {}
    for e in provider.log():
        asked.setdefault(e["target"], []).append(e["range"])
        assert e["authorization"] == "Bearer sekrit"
    for path, data in files.items():
        ranges = asked[Provider.target(path)]
        whole = len(data) if path.endswith("JSON") else min(len(data), 65536)
        assert ranges[0] == f"bytes=0-{whole - 1}"
        # A second read only for a header the first did not hold, and only to its end.
        assert ranges[1:] == ([f"bytes=0-{len(head_of(data)) - 1}"] if path == "big.safetensors" else [])

    # No credential given, none sent.
    before = len(provider.log())
    heads(provider, pair)
    assert all(e["authorization"] is None for e in provider.log()[before:])


@pytest.mark.parametrize("extra, error, text", [
    ({"total": "999999"}, q.LengthMismatch, "the selection pins"),
    ({"ranges": False}, q.DurabilityUnproven, f"{UNET}: header unreadable: "),
])
def test_a_member_that_cannot_answer_fails_the_whole_call(serve, pair, extra, error, text):
    files = {TEXT: pair[TEXT], UNET: pair[UNET] + bytes(70_000)}
    provider = serve(files, **{UNET: extra})
    with pytest.raises(error, match=text):
        heads(provider, files)


ROW = ("m.safetensors", "ab" * 32, 10, "http://127.0.0.1:1/m")


@pytest.mark.parametrize("call, error", [
    (lambda s: q.read_source_heads(URI, [list(ROW)]), TypeError),
    (lambda s: q.read_source_heads(URI, "rows"), TypeError),
    (lambda s: q.read_source_heads(URI, [ROW], credential=None), TypeError),
    (lambda s: q.read_source_heads(URI, [(ROW[0], "sha256:sha256:" + "ab" * 32, 10, ROW[3])]), q.MalformedDigest),
    (lambda s: q.read_source_heads("hf://acme/pair", [ROW]), q.SourceNotAllowed),
    (lambda s: q.select_source_profile(s, [("m", 10, "text")]), TypeError),
    (lambda s: q.select_source_profile("store", [("m", 10, b"x")]), TypeError),
    (lambda s: q.source_profile_converters(s, "as-is/1"), TypeError),
    (lambda s: q.prepare_selected_source(s, "op", SELECTION, [["main", "as-is/1"]], []), TypeError),
    (lambda s: q.prepare_selected_source(s, "op", SELECTION, [], [("m", "AB" * 32, 10, b"")]), q.MalformedDigest),
    (lambda s: q.prepare_selected_source(s, "op", SELECTION, [], [], write_budget_bytes=-1), OverflowError),
    (lambda s: q.record_model_source_custody(s, "op", [("sha256:sha256:" + "ab" * 32, 1)], "x"), q.MalformedDigest),
    (lambda s: q.record_model_source_custody(s, "op", [("ab" * 32,)], "x"), TypeError),
])
def test_arguments_are_converted_before_any_core_work(store, call, error):
    with pytest.raises(error) as raised:
        call(store)
    if error is TypeError:
        assert not isinstance(raised.value, q.Refusal)
    assert not pathlib.Path(store.root, "tmp", "ingest").exists()


def test_custody_docstring_says_what_recording_does():
    assert q.record_model_source_custody.__doc__ == (
        "Record that the custodian named by `evidence` holds these journalled objects. GC may\n"
        "drop their local copies from then on; conversion and derivation still count them.")


def test_converters_are_unique_and_sorted(store, tmp_path, pair):
    registry = banked_registry(tmp_path, pair)
    got = q.source_profile_converters(store, ["test.pair/1", "as-is/1", "test.pair/1"], registry=registry)
    assert got == sorted(set(got), key=lambda p: (p[0], p[1] is not None, p[1] or ""))
    assert [c for c, _ in got] == ["diffusers.identity/1", "identity/1"]
    assert q.source_profile_converters(store, ["as-is/1"]) == [("identity/1", None)]
    with pytest.raises(q.UnregisteredFingerprint):
        q.source_profile_converters(store, ["as-is/1", "no.such/1"])


def test_the_road_from_heads_to_custody_and_collection(store, serve, tmp_path, pair):
    provider = serve(pair)
    registry = banked_registry(tmp_path, pair)
    got = heads(provider, pair)
    head_rows = [(p, len(pair[p]), h) for p, h in got]

    # Selection, also refused, leaves no scratch directory behind.
    assert q.select_source_profile(store, head_rows, registry=registry) == "test.pair/1"
    with pytest.raises(q.Refusal):  # a carrier whose header is cut short, found once staged
        q.select_source_profile(store, head_rows + [("broken.safetensors", 64, b"\x04" + bytes(7) + b'{"a"')],
                                registry=registry)
    with pytest.raises(q.DurabilityUnproven):  # the built-in registry alone takes no profile of these heads
        q.select_source_profile(store, head_rows)
    assert leftovers(store) == []

    # Before the bodies land nothing converts; the journal names nothing yet.
    members = [(p, "sha256:" + sha(pair[p]), len(pair[p]), bytearray(h)) for p, h in got]
    profiles = [("main", "test.pair/1")]
    first = q.prepare_selected_source(store, "op-1", SELECTION, profiles, members, registry=registry)
    assert list(first) == ["replayed", "complete", "spent", "landed", "converted_roles", "resumed_roles",
                           "deferred_ops", "converted_bytes", "largest_op_bytes", "required_write_bytes", "sources"]
    assert (first["complete"], first["landed"], first["sources"], first["converted_roles"]) == (False, [], [], 0)
    assert first["deferred_ops"] > 0
    assert q.model_source_objects(store, "op-1") == []

    # The bodies land (bare digests name the same objects); the same call now finishes.
    owner = "sha256:" + sha(b"road-owner")
    store.materialize_source(owner, sorted((p, h[7:], n, provider.url(p)) for p, h, n, _ in members),
                             allowed_hosts=["127.0.0.1"], allow_local=True)
    done = q.prepare_selected_source(store, "op-1", SELECTION, profiles, members, registry=registry)
    assert done["complete"] and not done["replayed"]
    assert done["landed"] == sorted(pair)
    assert done["converted_roles"] == len(ORDER)
    (source,) = done["sources"]
    assert (source["slot"], source["profile"]) == ("main", "test.pair/1")
    assert source["manifest_digest"].startswith("sha256:")
    assert leftovers(store) == []

    objects = q.model_source_objects(store, "op-1")
    assert objects and all(o["resident"] and o["custody"] is None for o in objects)
    assert all(list(o) == ["object_id", "length", "resident", "custody"] for o in objects)
    kept, other = objects[0], objects[1:]

    # Custody: refusals record nothing; an accepted record shows its evidence.
    for evidence in ["s3://bucket/a b", "x" * 1025, ""]:
        with pytest.raises(q.KeyGrammar):
            q.record_model_source_custody(store, "op-1", [(kept["object_id"], kept["length"])], evidence)
    with pytest.raises(q.ObjectIdMismatch) as refused:
        q.record_model_source_custody(store, "op-1", [(kept["object_id"], kept["length"] + 1)], "s3://bucket/a")
    assert str(refused.value) == (f"OBJECT_ID_MISMATCH: {kept['object_id']} at {kept['length'] + 1} B is not an object "
                                  f"this operation's conversion journal names, which names it at {kept['length']} B")
    assert q.model_source_objects(store, "op-1") == objects
    q.record_model_source_custody(store, "op-1", [(kept["object_id"][7:], kept["length"])], "s3://bucket/a")
    after = q.model_source_objects(store, "op-1")
    assert after[0] == dict(kept, custody="s3://bucket/a") and after[1:] == other

    # Evidence alone lets nothing go.
    q.Store.gc(store.root)
    assert store.contains(kept["object_id"])

    # A bound cache without the object changes nothing. A verified copy
    # there lifts custody's own keep, but the preparation's operation still
    # holds what it wrote until it is released.
    cache = tmp_path / "cache"
    cache.mkdir()
    pathlib.Path(store.root, "repo-cache").write_text(f"{cache}\n")
    bound = q.Store.open(store.root)
    assert bound.repo_cache == str(cache)
    q.Store.gc(bound.root)
    assert bound.contains(kept["object_id"])
    assert q.RepoObjectCache(cache).backfill(bound, kept["object_id"], kept["length"]) == "stored"
    q.Store.gc(bound.root)
    assert all(bound.contains(o["object_id"]) for o in objects)

    # The prepared result stands and replays.
    again = q.prepare_selected_source(bound, "op-1", SELECTION, profiles, members, registry=registry)
    assert again["replayed"] and again["sources"] == done["sources"]


def journal_line(key, digest, length):
    """One conversion journal line: a u8 part of `length` bytes (over the
    inline bound) in one segment."""
    part = {"dtype": "u8", "segments": [{"length": length, "sha256": digest}], "shape": [length]}
    line = {"component": "unet", "key": key, "part": part, "role": "value"}
    return json.dumps(line, sort_keys=True, separators=(",", ":")) + "\n"


def test_custody_belongs_to_the_object_recorded_at_its_length(store):
    # Evidence is recorded for a digest at the length the journal named
    # then; a journal that now names the digest at another length names an
    # object nobody vouched for.
    session = pathlib.Path(store.root, "tmp", "ingest", "op-2")
    session.mkdir(parents=True)
    digest = "ab" * 32
    (session / f"convert-{'2' * 64}.jsonl").write_text(journal_line("a", digest, 300))
    q.record_model_source_custody(store, "op-2", [(digest, 300)], "s3://bucket/a")
    row = {"object_id": "sha256:" + digest, "length": 300, "resident": False, "custody": "s3://bucket/a"}
    assert q.model_source_objects(store, "op-2") == [row]
    (session / f"convert-{'1' * 64}.jsonl").write_text(journal_line("b", digest, 301))
    assert q.model_source_objects(store, "op-2") == [dict(row, length=301, custody=None)]
    # The record keeps the digest at 300 B, so custody of it at 301 B cannot
    # be recorded: refused, never reported done while nothing changed.
    before = (session / "custody.json").read_bytes()
    with pytest.raises(q.LengthMismatch) as info:
        q.record_model_source_custody(store, "op-2", [(digest, 301)], "s3://bucket/b")
    assert str(info.value) == (f"LENGTH_MISMATCH: sha256:{digest}: the custody record holds it at 300 B, "
                               "this operation's conversion journal now names it at 301 B")
    assert (session / "custody.json").read_bytes() == before
    assert q.model_source_objects(store, "op-2") == [dict(row, length=301, custody=None)]
