#!/usr/bin/env python3
"""Cursor.acquire and Lease.release per region from Python, against the same
loop in C++ (bench/programs/plane_acquire.cpp), both on the stand-in CUDA driver.

One store under /tmp holds a checkpoint of eight tensors of 1 MiB, one region
each; both sides make the weight set resident on device 0, open a cursor over
every region and time a loop of acquire and release on the null stream,
region after region. Rounds alternate between the two (`--rounds`, default
5) and each side keeps its best round, so a neighbour's burst of work on a
shared machine does not decide the comparison. Prints both rates and the
Python rate over the C++ rate; exits 1 below `--floor` (default 0.75).

    LD_LIBRARY_PATH=build/release/fake-cuda PYTHONPATH=build/release/python \\
        /usr/bin/python3 bench/py_plane_acquire.py --binary build/release/plane_acquire
"""
import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "py"))

import morvelin._quill as q  # noqa: E402
from ckpt import Checkpoint  # noqa: E402

TENSORS = 8
TENSOR_BYTES = 1 << 20
WARM_UP = 1000  # round trips before the clock starts, as on the C++ side


def python_round(store, model, iterations):
    """Acquires and releases per second from Python, the plane set up as in C++."""
    plane = q.plane.Plane([0], readers=2, copy_streams=1, slab_bytes=2 << 20, staging_buffers=2,
                          staging_bytes=256 << 10)
    plane.set_pinned_budget(64 << 20)
    plane.set_vram_budget(0, 64 << 20)
    src = plane.source(store, store.acquire_manifest(model.hex))
    groups = [[f"m/t{i}"] for i in range(TENSORS)]
    ws = plane.register("bench", src, q.plan(model.header, model.traversal()), groups)
    plane.want(ws, 0).wait()
    cursor = plane.stream(ws, 0, list(range(TENSORS)), 1, repeat=0xffffffff, tag="bench")
    acquire = cursor.acquire
    for i in range(WARM_UP):
        acquire(i % TENSORS, 0).release()
    t0 = time.perf_counter()
    for i in range(iterations):
        acquire(i % TENSORS, 0).release()
    seconds = time.perf_counter() - t0
    cursor.close()
    ws.close()
    return iterations / seconds


def cxx_round(binary, store, objects, iterations):
    out = subprocess.run([str(binary), str(store.root), str(objects), str(iterations)], capture_output=True,
                         text=True, check=True).stdout.split()
    return int(out[0]) / float(out[1]), int(out[2])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default="build/release/plane_acquire")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--iterations", type=int, default=20000)
    parser.add_argument("--floor", type=float, default=0.75)
    args = parser.parse_args()
    work = pathlib.Path(tempfile.mkdtemp(prefix="mvplaneacq-", dir="/tmp"))
    try:
        store = q.Store.init(work / "store")
        model = Checkpoint(store, {"m": [(f"t{i}", os.urandom(TENSOR_BYTES)) for i in range(TENSORS)]},
                           segment=TENSOR_BYTES)
        objects = work / "objects"
        objects.write_text("".join(f"{model.segments[t][0][0]} {model.segments[t][0][1]}\n"
                                   for t in model.traversal()))
        py_best = cxx_best = 0.0
        for r in range(args.rounds):
            py = python_round(store, model, args.iterations)
            cxx, created = cxx_round(args.binary, store, objects, args.iterations)
            py_best, cxx_best = max(py_best, py), max(cxx_best, cxx)
            print(f"round {r + 1}: python {py:,.0f}/s, c++ {cxx:,.0f}/s ({created} driver events created after "
                  "warm-up)")
        ratio = py_best / cxx_best
        print(f"acquire+release per region, best of {args.rounds}: python {py_best:,.0f}/s, "
              f"c++ {cxx_best:,.0f}/s, ratio {ratio:.2f} (target >= {args.floor})")
        return 0 if ratio >= args.floor else 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
