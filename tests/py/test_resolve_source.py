"""`Store.resolve_source` against a loopback provider (HuggingFace trees,
a Civitai model version, ranged origins, a request log), the road from a
provider URI through materialisation to `prepare_source_artifact` under a
registry banked by the tests, and `adopt_source_progress` carrying a cut
download over to another owner."""
import hashlib
import json
import os
import pathlib
import struct
import subprocess
import sys
import urllib.request

import pytest

import morvelin._quill as q
from ckpt import manifest_bytes

SERVER = pathlib.Path(__file__).parent.parent / "core" / "providers" / "provider_server.py"
sys.path.insert(0, str(SERVER.parent))
from provider_server import pattern  # noqa: E402  the bytes the server makes

REV = "0123456789abcdef0123456789abcdef01234567"
UNET = "unet/diffusion_pytorch_model.safetensors"
TEXT = "text_encoder/model.safetensors"
HF_HOSTS = ["huggingface.co", ".huggingface.co", "hf.co", ".hf.co"]
CIVITAI_HOSTS = ["civitai.com", ".civitai.com",
                 "civitai-delivery-worker-prod.5ac0637cfd0766c97916cefa3764fbdf.r2.cloudflarestorage.com"]
KEYS = ["canonical", "selection_sha256", "content_manifest_digest", "content_manifest_length", "members",
        "allowed_hosts", "credential_hosts"]
CUT_LENGTH, CUT_AT = 300_000, 70_000


def carrier(tensors):
    """A safetensors carrier of F16 tensors (name -> shape) whose data is zeros."""
    header, at = {}, 0
    for name, shape in tensors.items():
        n = 2
        for s in shape:
            n *= s
        header[name] = {"dtype": "F16", "shape": shape, "data_offsets": [at, at + n]}
        at += n
    text = json.dumps(header).encode()
    text += b" " * (-len(text) % 8)
    return struct.pack("<Q", len(text)) + text + bytes(at)


# A diffusers-style folder: two carriers beside the configs a resolution
# of carriers leaves out.
FOLDER = {
    "model_index.json": b'{"_class_name": "TestPipeline"}',
    "unet/config.json": b'{"sample_size": 4}',
    UNET: carrier({"down.0.weight": [4, 4], "down.0.bias": [4], "up.weight": [2, 2]}),
    TEXT: carrier({"embed.weight": [8, 4], "final.bias": [4]}),
}
ONE = carrier({"w": [4, 4]})
# A sharded carrier: its index (undigested by the provider) and two shards.
SHARDS = {"model-00001-of-00002.safetensors": carrier({"a": [4]}),
          "model-00002-of-00002.safetensors": carrier({"b": [4]})}
INDEX = json.dumps({"weight_map": {"a": "model-00001-of-00002.safetensors",
                                   "b": "model-00002-of-00002.safetensors"}}).encode()


def sha(data):
    return hashlib.sha256(data).hexdigest()


def tree(files):
    rows = []
    for path, data in files.items():
        if path.endswith(".safetensors"):
            rows.append({"type": "file", "path": path, "oid": "feed", "lfs": {"oid": "sha256:" + sha(data),
                                                                              "size": len(data)}})
        else:
            rows.append({"type": "file", "path": path, "size": len(data)})
    return {"json": rows}


def hf_world(repo, files):
    world = {f"/api/models/org/{repo}/tree/{REV}?recursive=true": tree(files)}
    for path, data in files.items():
        world[f"/org/{repo}/resolve/{REV}/{path}"] = {"hex": data.hex(), "ranges": True}
    return world


@pytest.fixture(scope="module")
def provider(tmp_path_factory):
    """The loopback provider of every test here: its base URL."""
    world = {**hf_world("pair", FOLDER), **hf_world("one", {"model.safetensors": ONE}),
             **hf_world("sharded", {**SHARDS, "model.safetensors.index.json": INDEX}),
             **hf_world("unranged", {TEXT: FOLDER[TEXT]})}
    # A second carrier of it from an origin that states a length of 5 GB and
    # sends no range.
    world[f"/api/models/org/unranged/tree/{REV}?recursive=true"]["json"].append(
        {"type": "file", "path": UNET, "oid": "feed", "lfs": {"oid": "sha256:" + "5" * 64, "size": 5 << 30}})
    world[f"/org/unranged/resolve/{REV}/{UNET}"] = {"head_only": True, "headers": [["content-length", str(5 << 30)]]}
    world["/api/v1/model-versions/7"] = {"json": {"files": [
        {"id": 11, "name": "model.safetensors", "primary": True, "hashes": {"SHA256": sha(ONE)},
         "downloadUrl": "{base}/dl/11"},
        {"id": 12, "name": "readme.txt", "hashes": {"SHA256": "f" * 64}}]}}
    world["/dl/11"] = {"hex": ONE.hex(), "ranges": True}
    # An origin that cuts its first answer short and is gone for the next
    # ask, then serves ranges again.
    world["/cut"] = {"script": [{"pattern": CUT_LENGTH, "ranges": True, "cut": CUT_AT}, {"status": 404},
                                {"pattern": CUT_LENGTH, "ranges": True}]}
    path = tmp_path_factory.mktemp("provider") / "world.json"
    path.write_text(json.dumps(world))
    proc = subprocess.Popen(["/usr/bin/python3", str(SERVER), str(path)], stdout=subprocess.PIPE, text=True)
    base = f"http://127.0.0.1:{int(proc.stdout.readline())}"
    yield base
    proc.kill()
    proc.wait()


def log(base):
    with urllib.request.urlopen(base + "/__log") as r:
        return json.load(r)


def owner(n):
    return "sha256:" + hashlib.sha256(b"resolve-owner-%d" % n).hexdigest()


def resolve(store, provider, uri, *carriers, **kw):
    return store.resolve_source(uri, list(carriers), huggingface=provider, civitai=provider, allow_local=True, **kw)


def selection_sha256(canonical, members):
    h = hashlib.sha256(canonical.encode() + b"\0")
    for path, digest, length, _ in members:
        h.update(path.encode() + b"\0" + digest[len("sha256:"):].encode() + b"\0" + str(length).encode() + b"\0")
    return h.hexdigest()


def scratch_left(store):
    return [n for n in os.listdir(pathlib.Path(store.root, "tmp")) if n.startswith(("source-select-",
                                                                                    "select-profile-"))]


def test_signatures():
    assert {name: getattr(q.Store, name).__text_signature__ for name in (
        "resolve_source", "prepare_source_artifact", "adopt_source_progress")} == {
        "resolve_source": "($self, source_uri, carriers=..., *, profiles=..., files=..., credential=..., "
                          "huggingface=None, civitai=None, allow_local=False, registry=None)",
        "prepare_source_artifact": "($self, source_owner, operation_id, profiles, *, checkpoints=..., "
                                   "adopt_from_operation_id=None, registry=None)",
        "adopt_source_progress": "($self, source_owner, owner)"}


@pytest.mark.parametrize("uri, carriers, members, hosts", [
    # One carrier and nothing named: taken without reading a header, so
    # registry bytes that are no registry go unread.
    (f"hf://org/one@{REV}", [], [("model.safetensors", ONE, f"/org/one/resolve/{REV}/model.safetensors")],
     HF_HOSTS),
    # A Civitai version: the primary carrier named; the id in plain decimal.
    ("civitai://+7", ["civitai/files/11"], [("civitai/files/11", ONE, "/dl/11")], CIVITAI_HOSTS),
    # A named index brings its shards, in path order.
    (f"hf://org/sharded@{REV}", ["model.safetensors.index.json"],
     [(p, data, f"/org/sharded/resolve/{REV}/{p}")
      for p, data in [*SHARDS.items(), ("model.safetensors.index.json", INDEX)]], HF_HOSTS),
    # Named carriers of the folder, in path order.
    (f"hf://org/pair@{REV}", [UNET, TEXT], [(p, FOLDER[p], f"/org/pair/resolve/{REV}/{p}") for p in (TEXT, UNET)],
     HF_HOSTS),
])
def test_resolution(store, provider, uri, carriers, members, hosts):
    before = len(log(provider))
    got = resolve(store, provider, uri, *carriers, credential="bearer sekrit", registry=b"not a registry")
    assert list(got) == KEYS
    canonical = uri.replace("+", "")
    want = [(p, "sha256:" + sha(data), len(data), provider + target) for p, data, target in members]
    assert (got["canonical"], got["members"]) == (canonical, want)
    assert got["selection_sha256"] == selection_sha256(canonical, want)
    listed = manifest_bytes([(p, "file", (h[len("sha256:"):], n)) for p, h, n, _ in want])
    assert (got["content_manifest_digest"], got["content_manifest_length"]) == (
        "sha256:" + sha(listed), len(listed))
    assert got["allowed_hosts"] == hosts + ["127.0.0.1"] and got["credential_hosts"] == ["127.0.0.1"]
    seen = log(provider)[before:]
    assert seen and all(e["authorization"] == "Bearer sekrit" for e in seen)
    # No header was read (a length probe asks "bytes=0-" and reads no body).
    assert {e["range"] for e in seen} <= {None, "bytes=0-"}

    # The content manifest is the one a materialisation roots.
    done = store.materialize_source(owner(1), got["members"], allowed_hosts=got["allowed_hosts"],
                                    allow_local=True)
    assert done["artifact"]["manifest_digest"] == got["content_manifest_digest"]
    assert done["artifact"]["manifest_length"] == got["content_manifest_length"]
    assert done["transferred_bytes"] == sum(len(data) for _, data, _ in members)


@pytest.mark.parametrize("uri, kw, error, text", [
    # Two ways of naming are refused before the URI is looked at.
    ("not a uri", dict(carriers=["a"], files=["b"]), q.TransactionConflict,
     "choose carriers, reviewed profiles or exact ordinary files"),
    ("hf://org/pair@main", {}, q.SourceNotAllowed, ""),
    ("civitai://7", dict(files=["readme.txt"]), q.SourceNotAllowed, "ordinary file selection requires HuggingFace"),
    (f"hf://org/pair@{REV}", dict(carriers=["nothing.safetensors"]), q.MissingField, "nothing.safetensors"),
    (f"hf://org/sharded@{REV}", dict(carriers=["model-00001-of-00002.safetensors"]), q.AmbiguousClassification, ""),
    # An ordinary file of the source is no carrier either.
    (f"hf://org/pair@{REV}", dict(carriers=[UNET, "model_index.json"]), q.MissingField,
     'the source does not contain carrier member "model_index.json"'),
    ("civitai://7", dict(carriers=["civitai/files/12"]), q.MissingField,
     'the source does not contain carrier member "civitai/files/12"'),
    (f"hf://org/pair@{REV}", dict(credential="basic x"), q.CredentialRequired, ""),
    # Two carriers, nothing named, and headers that no reviewed profile takes
    # (no registry is bound): storing them as they are is never inferred.
    (f"hf://org/pair@{REV}", {}, q.DurabilityUnproven, "provider headers cannot establish reviewed profile selection"),
    # Two carriers, nothing named, and an origin that will not serve their heads by range.
    (f"hf://org/unranged@{REV}", {}, q.DurabilityUnproven,
     "provider headers cannot establish reviewed profile selection"),
    (f"hf://org/pair@{REV}", dict(credential=None), TypeError, "credential"),
    (f"hf://org/pair@{REV}", dict(carriers="unet"), TypeError, "carriers"),
    (f"hf://org/pair@{REV}", dict(profiles=["p"], registry="{}"), TypeError, "registry"),
    (f"hf://org/pair@{REV}", dict(allow_local=1), TypeError, "allow_local"),
])
def test_refusals(store, provider, uri, kw, error, text):
    kw = {"huggingface": provider, "civitai": provider, "allow_local": True, **kw}
    with pytest.raises(error, match=text):
        store.resolve_source(uri, **kw)
    assert scratch_left(store) == []


def bank(tmp_path):
    """A registry banked by `qor ingest bank` from the folder's carriers: the
    profile "test.pair/1" of both members, converted as they are."""
    for path in (UNET, TEXT):
        (tmp_path / path).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / path).write_bytes(FOLDER[path])
    order = tmp_path / "order.json"
    order.write_text(json.dumps([["text_encoder", "embed.weight"], ["text_encoder", "final.bias"],
                                 ["unet", "down.0.weight"], ["unet", "down.0.bias"], ["unet", "up.weight"]]))
    registry = tmp_path / "registry.json"
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    subprocess.run([os.environ["MV_QOR"], "ingest", "bank", "safetensors.diffusers", "diffusers.identity/1",
                    "--source", f"unet={tmp_path / UNET}", "--source", f"text_encoder={tmp_path / TEXT}",
                    "--registry", registry, "--source-profile", "test.pair/1", "--order", order,
                    "--target", "unet=plain/1", "--target", "text_encoder=plain/1",
                    "--member", f"unet={UNET}", "--member", f"text_encoder={TEXT}"],
                   check=True, capture_output=True, env=env)
    return registry.read_bytes()


def materialised(store, provider, tmp_path):
    """The folder resolved with nothing named, then materialised."""
    before = len(log(provider))
    # The headers choose the banked profile, and so its members.
    got = resolve(store, provider, f"hf://org/pair@{REV}")
    assert [m[0] for m in got["members"]] == [TEXT, UNET]
    assert scratch_left(store) == []
    # Heads move no body: one ranged read per carrier.
    ranged = [e["target"] for e in log(provider)[before:] if e["range"]]
    assert sorted(ranged) == [f"/org/pair/resolve/{REV}/{p}" for p in (TEXT, UNET)]
    done = store.materialize_source(owner(1), got["members"], allowed_hosts=got["allowed_hosts"],
                                    credential_hosts=got["credential_hosts"], allow_local=True)
    return done["artifact"]


def imported(store, provider, tmp_path):
    """The whole folder, configs and all, imported from local files."""
    files = []
    for path, data in FOLDER.items():
        local = tmp_path / "folder" / path
        local.parent.mkdir(parents=True, exist_ok=True)
        local.write_bytes(data)
        files.append((path, local))
    listed = manifest_bytes([(p, "file", (sha(data), len(data))) for p, data in FOLDER.items()])
    return store.import_tree(owner(1), listed, files)


@pytest.mark.parametrize("retain", [materialised, imported])
def test_a_retained_folder_is_prepared_under_a_banked_registry(store, provider, tmp_path, retain):
    store.bind_fingerprint_registry(bank(tmp_path))
    with pytest.raises(q.RootAbsent, match="source tree root is absent"):
        store.prepare_source_artifact(owner(1), "op", [("main", "test.pair/1")])
    assert retain(store, provider, tmp_path)["complete"]

    r = store.prepare_source_artifact(owner(1), "op", [("main", "test.pair/1")])
    assert (r["replayed"], r["complete"], r["deferred_ops"], r["converted_roles"]) == (False, True, 0, 5)
    assert r["write_interval_bytes"] == 4 << 30
    (src,) = r["sources"]
    assert (src["slot"], src["profile"]) == ("main", "test.pair/1")
    assert "header" in {row["kind"] for row in store.walk(src["manifest_digest"])}
    # The carriers were read where the store keeps them; no path of it reaches the caller.
    assert str(store.root) not in repr(r)
    again = store.prepare_source_artifact(owner(1), "op", [("main", "test.pair/1")])
    assert again["replayed"] and again["sources"] == r["sources"]
    store.release_model_source("op")
    assert store.model_source_operations() == []


def test_partial_progress_moves_to_another_owner(store, provider):
    rows = [("big.bin", "sha256:" + sha(pattern(CUT_LENGTH)), CUT_LENGTH, provider + "/cut")]
    kw = dict(allowed_hosts=["127.0.0.1"], allow_local=True)
    with pytest.raises(q.TransferFailed, match="404"):
        store.materialize_source(owner(2), rows, **kw)
    # A failed call asks nothing more: its other workers never take up the
    # rest after the 404 (they once did, and landed the object).
    assert [e["range"] for e in log(provider) if e["target"] == "/cut"] == \
        [f"bytes=0-{CUT_LENGTH - 1}", f"bytes={CUT_AT}-{CUT_LENGTH - 1}"]
    assert not store.tree_root(owner(2))["complete"]
    with pytest.raises(q.TransactionClosed, match="conversion requires a complete retained source tree"):
        store.prepare_source_artifact(owner(2), "op", [("main", "as-is/1")])

    for source, recipient, error in [(owner(2), owner(2), q.TransactionConflict), (owner(9), owner(3), q.RootAbsent)]:
        with pytest.raises(error):
            store.adopt_source_progress(source, recipient)
    moved = store.adopt_source_progress(owner(2), owner(3))
    assert (moved["owner"], moved["complete"]) == (owner(3), False)
    assert moved["manifest_digest"] == store.tree_root(owner(2))["manifest_digest"]

    # The new owner asks only for what the cut left. On a starved machine a
    # slow answer can be retried, and a retry asks for the same rest again.
    done = store.materialize_source(owner(3), rows, **kw)
    assert done["artifact"]["complete"] and done["transferred_bytes"] == CUT_LENGTH - CUT_AT, done
    asked = [e["range"] for e in log(provider) if e["target"] == "/cut"]
    rest = f"bytes={CUT_AT}-{CUT_LENGTH - 1}"
    assert asked[:2] == [f"bytes=0-{CUT_LENGTH - 1}", rest]
    assert len(asked) >= 3 and set(asked[2:]) == {rest}, asked
