"""The demo's Python part: the model file put into a store with
morvelin._quill, then every tensor read back through a read lease into a
numpy array and compared with the file's bytes.

usage: python.py <store> <model.safetensors>"""
import json
import struct
import sys
import time

import numpy as np

import morvelin._quill as q

root, path = sys.argv[1], sys.argv[2]
store = q.Store.open(root)
print(f"morvelin._quill {q.__version__}, store {store.root}")

t = time.perf_counter()
put = store.put_file(path)
secs = time.perf_counter() - t
print(f"put_file   {put['id']} {put['length']} B in {secs:.2f} s ({put['length'] / secs / 1e6:.0f} MB/s)")

with open(path, "rb") as f:
    (n,) = struct.unpack("<Q", f.read(8))
    header = json.loads(f.read(n))
header.pop("__metadata__", None)
source = np.memmap(path, dtype=np.uint8, mode="r")
dtypes = {"F16": "<f2", "F32": "<f4"}

total, secs = 0, 0.0
with store.acquire("demo", [(put["id"], put["length"])]) as lease:
    for key, info in header.items():
        begin, end = info["data_offsets"]
        raw = np.empty(end - begin, dtype=np.uint8)
        t = time.perf_counter()
        lease.read_into(put["id"], put["length"], 8 + n + begin, end - begin, raw)
        secs += time.perf_counter() - t
        if not np.array_equal(raw, source[8 + n + begin:8 + n + end]):
            sys.exit(f"MISMATCH: tensor {key} read back differs from the file")
        tensor = raw.view(dtypes[info["dtype"]]).reshape(info["shape"])
        total += end - begin
last = key
print(f"read_into  {len(header)} tensors, {total} B in {secs:.2f} s ({total / secs / 1e6:.0f} MB/s), "
      "each equal to the file's bytes")
print(f"           e.g. {last} {tensor.dtype} {list(tensor.shape)}: mean {float(tensor.mean()):+.5f}, "
      f"std {float(tensor.std()):.5f}")
