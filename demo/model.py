"""Writes a small decoder-style model in the safetensors layout, as a user
would bring one: random weights from numpy (f16 matrices, f32 norms), an
8-byte little-endian header length, the JSON header, then the tensors back
to back in header order. Also writes the construction order ingest reads
(every tensor of the one component "model", in file order).

usage: model.py <model.safetensors> <order.json> [<MiB>]"""
import json
import struct
import sys

import numpy as np

path, order_path = sys.argv[1], sys.argv[2]
mib = int(sys.argv[3]) if len(sys.argv) > 3 else 320

# Layers of a 2048-wide model until the size is reached.
width, vocab = 2048, 8192
shapes = {"embed.weight": ("F16", [vocab, width])}
layer = 0
while sum(2 * np.prod(s) for _, s in shapes.values()) < (mib << 20) - (2 * vocab * width):
    p = f"layers.{layer}."
    shapes[p + "attn_norm.weight"] = ("F32", [width])
    for name in ("q", "k", "v", "o"):
        shapes[p + f"attn.{name}.weight"] = ("F16", [width, width])
    shapes[p + "mlp_norm.weight"] = ("F32", [width])
    shapes[p + "mlp.up.weight"] = ("F16", [2 * width, width])
    shapes[p + "mlp.down.weight"] = ("F16", [width, 2 * width])
    layer += 1
shapes["lm_head.weight"] = ("F16", [vocab, width])

rng = np.random.default_rng(2026)
header, at = {}, 0
for key, (dtype, shape) in shapes.items():
    n = int(np.prod(shape)) * (2 if dtype == "F16" else 4)
    header[key] = {"dtype": dtype, "shape": shape, "data_offsets": [at, at + n]}
    at += n
header["__metadata__"] = {"format": "pt"}
body = json.dumps(header, separators=(",", ":")).encode()
body += b" " * (-len(body) % 8)
with open(path, "wb") as f:
    f.write(struct.pack("<Q", len(body)) + body)
    for key, (dtype, shape) in shapes.items():
        if dtype == "F32":
            f.write(np.ones(shape, dtype="<f4").tobytes())
        else:
            w = rng.standard_normal(shape, dtype=np.float32) * np.float32(0.02)
            f.write(w.astype("<f2").tobytes())
with open(order_path, "w") as f:
    json.dump([["model", k] for k in shapes], f)
print(f"{len(shapes)} tensors ({layer} layers), {8 + len(body) + at} B, header {8 + len(body)} B")
