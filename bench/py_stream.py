#!/usr/bin/env python3
"""ReadLease.stream of a large checkpoint into numpy slots, against the C++ pump.

The same shape as bench/read_bench.cpp: one tensor of MV_BENCH_BYTES (default
1 GiB) stored as 64 MiB segments in a fresh store under /tmp, leased, planned
into whole-segment windows and streamed into four caller slots of 64 MiB with
1, 2 and 4 readers while `on_batch` releases each slot as soon as it sees it.
Everything is read from a warm page cache. A round of a case is ten streams,
rated as bytes over their summed time. Each round also reads the segments'
blob files with `numpy.fromfile`, the plain way to load raw bytes into numpy,
and each line shows Python's time over that. Python and C++ rounds alternate,
`--rounds` of each (default 4), and each case keeps its best round, so that a
neighbour's burst of work on a shared machine does not decide the comparison.

When the C++ benchmark is at hand (`--read-bench`, default
build/release/read_bench next to the module's build) it runs too, on a store of
its own of the same size, and each line shows the Python rate over the C++ rate
for the same reader count. The exit status is 1 when one of them falls below
`--floor` (default 0.9).

    PYTHONPATH=build/release/python /usr/bin/python3 bench/py_stream.py
"""
import argparse
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "py"))

import morvelin._quill as q  # noqa: E402
from ckpt import Checkpoint  # noqa: E402

SEGMENT = 64 << 20
SLOTS = 4
ITERATIONS = 10
GiB = float(1 << 30)


def bench_bytes():
    value = os.environ.get("MV_BENCH_BYTES", "")
    if value.isdigit() and int(value) > 256:
        return int(value)
    return 1 << 30


class PythonStreams:
    """The stored checkpoint, its plan, four numpy slots and a lease over it."""

    def __init__(self, size):
        # The tensor is f32: its byte count is a multiple of 4.
        self.size = size - size % 4
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="mvpybench-", dir="/tmp"))
        store = q.Store.init(self.work / "store")
        data = np.random.default_rng(7).bytes(self.size)
        model = Checkpoint(store, {"model": [("weights", data)]}, segment=SEGMENT)
        del data
        self.plan = q.plan(model.header, model.traversal(), window=0)
        self.slots = [np.ones(SEGMENT, dtype=np.uint8) for _ in range(SLOTS)]
        self.lease = store.acquire_vasktensors(model.hex)
        self.lease.stream(self.plan, self.slots, lambda b: b.release())  # warms the page cache
        by_name = {f.name: f for f in (self.work / "store").rglob("*") if f.is_file()}
        self.blobs = [by_name[digest] for digest, _ in model.segments[("model", "weights")]]

    def close(self):
        self.lease.release()
        shutil.rmtree(self.work, ignore_errors=True)

    def round(self):
        """{readers: bytes per second} of ten streams each."""
        rates = {}
        for readers in (1, 2, 4):
            seconds = 0.0
            for _ in range(ITERATIONS):
                t0 = time.perf_counter()
                result = self.lease.stream(self.plan, self.slots, lambda b: b.release(), readers)
                seconds += time.perf_counter() - t0
                assert result["bytes"] == self.size, result
            rates[readers] = self.size * ITERATIONS / seconds
        seconds = 0.0
        for _ in range(ITERATIONS):
            t0 = time.perf_counter()
            got = sum(np.fromfile(blob, dtype=np.uint8).size for blob in self.blobs)
            seconds += time.perf_counter() - t0
            assert got == self.size, got
        rates["fromfile"] = self.size * ITERATIONS / seconds
        return rates


def held_open(directory):
    """True when some process has a file under `directory` open."""
    prefix = str(directory) + "/"
    for fd_dir in pathlib.Path("/proc").glob("[0-9]*/fd"):
        try:
            for fd in fd_dir.iterdir():
                if os.readlink(fd).startswith(prefix):
                    return True
        except OSError:
            continue  # the process ended or is not ours to look at
    return False


def cxx_round(binary, size):
    """{readers: bytes per second} of one run of the C++ pump cases, and "pread".

    The C++ benchmark keeps its store for the life of its process and leaves it
    in /tmp; the directories that appear while it runs and that nobody holds
    open afterwards are its leftovers and are removed.
    """
    env = dict(os.environ, MV_BENCH_BYTES=str(size))
    before = set(pathlib.Path("/tmp").glob("mvbench-*"))
    try:
        out = subprocess.run([str(binary), "--benchmark_filter=BM_PreadLoop|BM_Pump", "--benchmark_format=json"],
                             env=env, capture_output=True, text=True, check=True).stdout
    finally:
        for leftover in set(pathlib.Path("/tmp").glob("mvbench-*")) - before:
            if not held_open(leftover):
                shutil.rmtree(leftover, ignore_errors=True)
    rates = {}
    for case in json.loads(out)["benchmarks"]:
        name = case["name"]
        if name.startswith("BM_Pump/readers:"):
            rates[int(name.split(":")[1].split("/")[0])] = case["bytes_per_second"]
        elif name.startswith("BM_PreadLoop"):
            rates["pread"] = case["bytes_per_second"]
    return rates


def best(into, rates):
    for key, rate in rates.items():
        into[key] = max(into.get(key, 0.0), rate)


def main():
    default_bench = None
    module_dir = pathlib.Path(q.__file__).resolve().parent.parent.parent
    if (module_dir / "read_bench").exists():
        default_bench = module_dir / "read_bench"
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--read-bench", type=pathlib.Path, default=default_bench)
    parser.add_argument("--floor", type=float, default=0.9)
    parser.add_argument("--rounds", type=int, default=4)
    args = parser.parse_args()

    streams = PythonStreams(bench_bytes())
    size = streams.size
    binary = args.read_bench if args.read_bench is not None and args.read_bench.exists() else None
    py, cxx = {}, ({} if binary else None)
    try:
        # Rounds alternate between the two, in turns of either order, so that
        # neither always runs in the wake of the other (page-cache writeback,
        # a neighbour's burst of work).
        for i in range(args.rounds):
            if binary and i % 2 == 0:
                best(cxx, cxx_round(binary, size))
            best(py, streams.round())
            if binary and i % 2 == 1:
                best(cxx, cxx_round(binary, size))
    finally:
        streams.close()
    print(f"checkpoint {size} B in {SEGMENT >> 20} MiB segments, {SLOTS} slots, {ITERATIONS} streams per round, "
          f"best of {args.rounds} rounds")
    if cxx and "pread" in cxx:
        print(f"{'C++ pread loop':<24}{cxx['pread'] / GiB:>8.2f} GiB/s")
    ok = True
    print(f"{'numpy.fromfile of blobs':<24}{py['fromfile'] / GiB:>8.2f} GiB/s")
    for readers, rate in py.items():
        if readers == "fromfile":
            continue
        line = f"{'stream readers=' + str(readers):<24}{rate / GiB:>8.2f} GiB/s"
        line += f"   time over fromfile {py['fromfile'] / rate:.2f}"
        if cxx and readers in cxx:
            ratio = rate / cxx[readers]
            ok = ok and ratio >= args.floor
            line += f"   C++ pump {cxx[readers] / GiB:>6.2f} GiB/s   python/C++ {ratio:.3f}"
        print(line)
    if cxx is None:
        print("no C++ read benchmark found: pass --read-bench")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
