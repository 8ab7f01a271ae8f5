"""A quantising producer's shared pieces: a stored bf16 source checkpoint,
the declaration that turns some of its tensors into fp8-rowwise/1, and the
producer's own fp8 rounding (numpy has no fp8 type).

The source has one component "model" of bf16 [rows, cols] tensors in one
plain encoding with a single role "data", and a config "config.json". The
target keeps some tensors, quantises others (f8_e4m3fn data and f32 row
scales), moves one by grafting its source part under a new key, derives the
config and carries an inline companion file."""
import base64
import hashlib
import json
import pathlib

import numpy as np

import morvelin._quill as q
from ckpt import arr, manifest_bytes, put_bytes, ref
from vask import DTYPE_CODES, cbor, spec

BF16_SPEC = spec(["bf16"], [("data", None)])
BF16_ID = "sha256:" + hashlib.sha256(BF16_SPEC).hexdigest()
E4M3_MAX = 448.0
CONFIG = b'{"dtype":"bfloat16","layers":4}'
NOTE = b"quantised rowwise to f8_e4m3fn\n"


def fp8_rowwise_id():
    """The identity of the first compiled fp8-rowwise/1 seed: scale [rows]."""
    return next(digest for alias, digest in q.seed_digests() if alias == "fp8-rowwise/1")


def bf16_to_f32(raw):
    return (np.frombuffer(raw, dtype="<u2").astype(np.uint32) << 16).view(np.float32)


def to_e4m3fn(x):
    """f32 values already inside [-448, 448] to f8_e4m3fn bytes, rounded to
    nearest, ties to even (np.round), subnormals below 2**-6."""
    x = np.asarray(x, dtype=np.float32)
    sign = np.signbit(x).astype(np.uint8) << 7
    a = np.abs(x).astype(np.float64)
    _, e = np.frexp(a)
    e = np.maximum(e - 1, -6)               # exponent of the binade, subnormals share -6
    quantum = np.ldexp(1.0, e - 3)
    r = np.minimum(np.round(a / quantum) * quantum, E4M3_MAX)
    _, e2 = np.frexp(r)
    e2 = e2 - 1
    normal = (r >= 2.0 ** -6)
    exp_field = np.where(normal, e2 + 7, 0)
    mant = np.where(normal, r / np.ldexp(1.0, np.where(normal, e2, 0) - 3) - 8, r / 2.0 ** -9)
    out = sign | (exp_field.astype(np.uint8) << 3) | mant.astype(np.uint8)
    return np.where(r == 0, sign, out).astype(np.uint8)


def quantise(raw, rows, cols):
    """bf16 bytes of a [rows, cols] tensor to (fp8 data bytes, f32 scale bytes)."""
    x = bf16_to_f32(raw).reshape(rows, cols)
    amax = np.max(np.abs(x), axis=1)
    scale = np.where(amax > 0, amax / E4M3_MAX, 1.0).astype(np.float32)
    data = to_e4m3fn(np.clip(x / scale[:, None], -E4M3_MAX, E4M3_MAX))
    return data.tobytes(), scale.astype("<f4").tobytes()


class Source:
    """A bf16 checkpoint in `store`, retained by a local repository document.

    `tensors` maps keys (header order) to [rows, cols]; each tensor's bytes
    are cut into segments of `segment` bytes."""

    def __init__(self, store, tensors, *, seed=7, segment=1 << 18):
        rng = np.random.default_rng(seed)
        self.shapes = dict(tensors)
        self.data = {}
        self.segments = {}
        rows_cbor = []
        for key, (r, c) in tensors.items():
            f = rng.standard_normal(r * c, dtype=np.float32) * np.float32(0.05)
            raw = (f.view(np.uint32) >> 16).astype("<u2").tobytes()
            self.data[key] = raw
            segs = [put_bytes(store, raw[i:i + segment]) for i in range(0, len(raw), segment)]
            self.segments[key] = segs
            part = arr([cbor("data"), cbor(DTYPE_CODES["bf16"]), arr([cbor(r), cbor(c)]),
                        arr([ref(*s) for s in segs])])
            rows_cbor.append(arr([cbor(key), cbor(DTYPE_CODES["bf16"]), arr([cbor(r), cbor(c)]), cbor(0),
                                  arr([part])]))
        comps = arr([arr([cbor("model"), arr(rows_cbor)])])
        configs = arr([arr([cbor("config.json"), cbor(CONFIG)])])
        header = arr([cbor("vasktensors/1"), configs, arr([]), arr([BF16_SPEC]), comps])
        self.header_ref = put_bytes(store, header)
        self.manifest = manifest_bytes([("model.vasktensors", "vasktensors", self.header_ref)])
        self.manifest_id = store.put_manifest(self.manifest)["id"]
        self.length = len(self.manifest)
        repo = {"checkpoints": [{"manifest": {"length": self.length, "sha256": self.manifest_id[7:]},
                                 "published": False}],
                "releases": [], "repo": {"name": "base", "org": "acme"}}
        path = pathlib.Path(store.root, "repos", "acme", "base.json")
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(json.dumps(repo, separators=(",", ":"), sort_keys=True).encode())


def plan(shapes, quantised, moved):
    """The declaration arguments (a dict of keywords for begin_derived and
    friends, less the source) of a target that quantises `quantised`, moves
    `moved` (old key -> new key) by grafting, and keeps the rest."""
    fp8 = fp8_rowwise_id()
    add = {}
    order = []
    for key in shapes:
        if key in quantised:
            r, c = shapes[key]
            add[key + ".fp8"] = {"logical_dtype": "bf16", "shape": [r, c], "encoding": fp8,
                                 "parts": {"data": {"dtype": "f8_e4m3fn", "shape": [r, c]},
                                           "scale": {"dtype": "f32", "shape": [r]}}}
            order.append(("model", key + ".fp8"))
        elif key in moved:
            r, c = shapes[key]
            add[moved[key]] = {"logical_dtype": "bf16", "shape": [r, c], "encoding": BF16_ID,
                               "parts": {"data": {"dtype": "bf16", "shape": [r, c],
                                                  "source": {"source": "base", "component": "model",
                                                             "tensor": key, "role": "data"}}}}
            order.append(("model", moved[key]))
        else:
            order.append(("model", key))
    drop = [k for k in shapes if k in quantised or k in moved]
    return {
        "targets": {"model": {"source": "base", "source_component": "model", "drop": drop, "add": add}},
        "configs": {"config.json": {"kind": "derive", "source": "base", "source_config": "config.json"}},
        "order": order,
        "max_new_bytes": 1 << 30,
        "files": {"QUANTISATION.txt": base64.b64encode(NOTE).decode()},
        "work_fingerprint": "sha256:" + hashlib.sha256(b"quantise-fp8-rowwise/1").hexdigest(),
    }


def derived_config(source_config):
    doc = json.loads(source_config)
    doc["quantization"] = {"format": "fp8-rowwise/1"}
    return json.dumps(doc, separators=(",", ":"), sort_keys=True).encode()
