#!/usr/bin/env python3
"""N distinct 4 KiB files in a new directory, and the `qor fill` list for them
on standard output ("<sha256> <length> <path>" a line).

    python3 bench/many_objects.py <directory> <count>
"""
import hashlib
import os
import sys

out, n = sys.argv[1], int(sys.argv[2])
os.makedirs(out)
for i in range(n):
    data = i.to_bytes(8, "little") * 512
    p = os.path.join(out, str(i))
    with open(p, "wb") as f:
        f.write(data)
    print(hashlib.sha256(data).hexdigest(), len(data), p)
