#!/usr/bin/env python3
"""N distinct blobs of SIZE bytes (default 4 KiB, a multiple of 8) laid into
an initialised store as admission leaves them (read-only files at their
fan-out paths, a verification row each, in one catalog transaction), for
benchmarks that need a large store quickly: admitting 100,000 objects one
durable put at a time takes far longer than the questions the benchmarks
ask of the result.

    python3 bench/fill_store.py <store root> <count> [size]
"""
import hashlib
import os
import sqlite3
import sys

root, n = sys.argv[1], int(sys.argv[2])
size = int(sys.argv[3]) if len(sys.argv) > 3 else 4096
rows = []
for i in range(n):
    data = i.to_bytes(8, "little") * (size // 8)
    digest = hashlib.sha256(data).hexdigest()
    leaf = os.path.join(root, "blobs", digest[:2], digest[2:4])
    os.makedirs(leaf, mode=0o755, exist_ok=True)
    path = os.path.join(leaf, digest)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, 0o444)
    st = os.stat(path)
    rows.append((digest, len(data), str(st.st_dev), str(st.st_ino), st.st_mtime_ns // 10**9,
                 st.st_mtime_ns % 10**9))
db = sqlite3.connect(os.path.join(root, "morvelin.sqlite"))
with db:
    db.executemany("INSERT INTO morvelin_verified_blobs VALUES (?, ?, ?, ?, ?, ?)", rows)
db.close()
os.sync()
