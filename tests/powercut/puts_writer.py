"""Puts from several Python threads at once into one store, the way a
loader fills a store: `puts_writer.py <store> <scratch> <threads> <count>`.
The sources are `count` small files below scratch (made once). Every put
that returns prints "admitted sha256:<hex>" on a line of its own at once,
so that a writer cut in the middle still names what it acknowledged. One
source appears twice, so that two threads race to admit equal bytes.
"""
import hashlib
import os
import sys
import threading

import morvelin._quill as q

store_root, scratch, threads, count = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
paths = []
for i in range(count):
    path = os.path.join(scratch, f"small{i}")
    if not os.path.exists(path):
        with open(path, "wb") as f:
            f.write(i.to_bytes(4, "little") * (700 + 97 * i))
    paths.append(path)
paths.append(paths[0])

store = q.Store.open(store_root)
out = threading.Lock()


def work(k):
    for path in paths[k::threads]:
        put = store.put_file(path)
        with open(path, "rb") as f:
            assert put["id"] == "sha256:" + hashlib.sha256(f.read()).hexdigest(), put
        with out:
            os.write(1, f"admitted {put['id']}\n".encode())


ts = [threading.Thread(target=work, args=(k,)) for k in range(threads)]
for t in ts:
    t.start()
for t in ts:
    t.join()
