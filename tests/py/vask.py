"""Hand-made documents for the binding tests, written independently of the
module under test: a restricted deterministic CBOR writer for VaskTensors
headers and nested encoding specifications, and canonical JSON manifests."""
import hashlib
import json

DTYPE_CODES = {
    "f64": 0, "f32": 1, "f16": 2, "bf16": 3, "f8_e4m3fn": 4, "f8_e5m2": 5,
    "i64": 6, "i32": 7, "i16": 8, "i8": 9, "u8": 10, "bool": 11,
}


def head(major, n):
    """The head of a CBOR item in its shortest form."""
    if n < 24:
        return bytes([major << 5 | n])
    for code, width in ((24, 1), (25, 2), (26, 4), (27, 8)):
        if n < 1 << (8 * width):
            return bytes([major << 5 | code]) + n.to_bytes(width, "big")
    raise ValueError(n)


def cbor(value):
    """Unsigned ints, bytes, str and lists: the only items the layouts use."""
    if isinstance(value, bool):
        raise TypeError("no booleans in these layouts")
    if isinstance(value, int):
        return head(0, value)
    if isinstance(value, bytes):
        return head(2, len(value)) + value
    if isinstance(value, str):
        raw = value.encode("ascii")
        return head(3, len(raw)) + raw
    if isinstance(value, list):
        return head(4, len(value)) + b"".join(cbor(v) for v in value)
    raise TypeError(type(value))


def sha(data):
    return hashlib.sha256(data).hexdigest()


def spec_id(nested):
    return "sha256:" + sha(nested)


def ref(seed, length):
    """[digest, length] of a segment object named by the SHA-256 of `seed`."""
    return [hashlib.sha256(seed.encode()).digest(), length]


def ref_dict(seed, length):
    return {"sha256": sha(seed.encode()), "length": length}


def spec(logical, roles):
    """Nested CBOR of a specification with 'same' shapes and no rank or
    vectors: `logical` dtype names, `roles` as (name, carrier dtype names or
    None for same-as-logical)."""
    names = sorted(logical)
    role_items = []
    for name, carrier in sorted(roles):
        c = [0] if carrier is None else [1, [DTYPE_CODES[d] for d in sorted(carrier)]]
        role_items.append([name, c, [0]])
    return cbor([[DTYPE_CODES[d] for d in names], [], role_items, []])


# f32 only, one role "data" stored as it is.
F32 = spec(["f32"], [("data", None)])
# u8 data with an f32 "scale" of the logical shape: an encoded leaf format.
U8_SCALED = spec(["u8"], [("data", None), ("scale", ["f32"])])


def tensor(key, dtype, shape, encoding, parts):
    """parts: (role, dtype, shape, body) with body bytes (inline) or a list
    of refs (segments)."""
    return [key, DTYPE_CODES[dtype], list(shape), encoding,
            [[role, DTYPE_CODES[d], list(s), body] for role, d, s, body in parts]]


def header(components, encodings=(F32,), configs=(), assets=()):
    """components: (name, [tensor rows]) with each tensor's encoding given as
    nested spec bytes, turned here into the index of the sorted list."""
    ordered = sorted(set(encodings), key=spec_id)
    out_components = []
    for name, tensors in components:
        rows = []
        for key, dtype, shape, enc, parts in tensors:
            rows.append(tensor(key, dtype, shape, ordered.index(enc), parts))
        out_components.append([name, rows])
    # A nested encoding sits in place: splice its bytes as they are.
    body = (head(4, 5) + cbor("vasktensors/1") + cbor([list(c) for c in configs])
            + cbor([list(a) for a in assets]) + head(4, len(ordered)) + b"".join(ordered)
            + cbor(out_components))
    return body


SIXTEEN = bytes(range(16))

# One config, one asset, component "unet" with a segmented f32 [65] tensor
# "big/b" (segments of 200 and 60 bytes) and an inline f32 [2, 2] tensor "w".
SMALL_CONFIG = b'{"a":[1,"x"],"b":true}'
SMALL_ASSET = ["tokenizer/vocab.json", hashlib.sha256(b"vocab").digest(), 7, "application/json",
               [ref("v0", 3), ref("v1", 4)]]
SMALL = header(
    [("unet", [
        ("big/b", "f32", [65], F32, [("data", "f32", [65], [ref("b0", 200), ref("b1", 60)])]),
        ("w", "f32", [2, 2], F32, [("data", "f32", [2, 2], SIXTEEN)]),
    ])],
    configs=[["config.json", SMALL_CONFIG]],
    assets=[SMALL_ASSET],
)

# Structurally sound, but its u8 tensor is outside the f32 encoding.
OFF_SPEC = header([("unet", [("w", "u8", [4], F32, [("data", "u8", [4], b"\x00\x01\x02\x03")])])])

# Two components, tensors of both encodings.
MIXED = header(
    [
        ("text", [("emb", "f32", [2], F32, [("data", "f32", [2], bytes(8))])]),
        ("unet", [
            ("q", "u8", [3], U8_SCALED,
             [("data", "u8", [3], b"\x01\x02\x03"), ("scale", "f32", [3], bytes(12))]),
            ("w", "f32", [2, 2], F32, [("data", "f32", [2, 2], SIXTEEN)]),
        ]),
    ],
    encodings=(F32, U8_SCALED),
)


def canonical(value):
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=True).encode()


def manifest(entries, **extra):
    """entries: (path, kind, blob dict), written in the given order."""
    doc = {"entries": [{"blob": blob, "kind": kind, "path": path} for path, kind, blob in entries]}
    doc.update(extra)
    return canonical(doc)


MANIFEST = manifest([
    ("README.md", "file", ref_dict("readme", 12)),
    ("model.vask", "vasktensors", ref_dict("header", 400)),
])
