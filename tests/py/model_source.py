"""Model sources written by the tests: safetensors carriers of small f32
tensors, and the roster rows `Store.prepare_model_source` takes for them."""
import hashlib
import json
import os
import struct


def safetensors(path, tensors):
    """Writes `tensors` (name -> bytes, each a row of f32) as one carrier;
    its pinned header (length prefix and JSON)."""
    meta, offset = {}, 0
    for name, data in tensors.items():
        meta[name] = {"dtype": "F32", "shape": [len(data) // 4], "data_offsets": [offset, offset + len(data)]}
        offset += len(data)
    text = json.dumps(meta, separators=(",", ":")).encode()
    header = struct.pack("<Q", len(text)) + text
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(header + b"".join(tensors.values()))
    return header


def roster_row(member, path, header):
    with open(path, "rb") as f:
        data = f.read()
    return (member, "sha256:" + hashlib.sha256(data).hexdigest(), len(data), str(path), header)


def tensors(count, size, seed):
    """`count` tensors "t0".. of `size` bytes each, distinct per seed."""
    return {f"t{i}": bytes((seed * 31 + i * 7 + j) & 0xFF for j in range(size)) for i in range(count)}


def single(directory, count=3, size=1024, seed=1):
    """One carrier "model.safetensors" below `directory`: its roster."""
    path = os.path.join(directory, "model.safetensors")
    return [roster_row("model.safetensors", path, safetensors(path, tensors(count, size, seed)))]


SELECTION = "sha256:" + "5e" * 32
