#!/usr/bin/env python3
"""ReadLease.stream of a large checkpoint into numpy slots, against the C++ pump.

The same shape as bench/read_bench.cpp: one tensor of MV_BENCH_BYTES (default
1 GiB) stored as 64 MiB segments in a fresh store under /tmp, leased, planned
into whole-segment windows and streamed into four caller slots of 64 MiB with
1, 2 and 4 readers while `on_batch` releases each slot as soon as it sees it.
Everything is read from a warm page cache. A round of a case is ten streams,
rated as bytes over their summed time; each case runs `--rounds` rounds (default
3) and keeps its best, so that a neighbour's burst of work on a shared machine
does not decide the comparison.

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


def python_rates(size, rounds):
    """{readers: bytes per second} of ReadLease.stream, best round."""
    # The tensor is f32: its byte count is a multiple of 4.
    size -= size % 4
    work = pathlib.Path(tempfile.mkdtemp(prefix="mvpybench-", dir="/tmp"))
    try:
        store = q.Store.init(work / "store")
        data = np.random.default_rng(7).bytes(size)
        model = Checkpoint(store, {"model": [("weights", data)]}, segment=SEGMENT)
        del data
        plan = q.plan(model.header, model.traversal(), window=0)
        slots = [np.ones(SEGMENT, dtype=np.uint8) for _ in range(SLOTS)]
        rates = {}
        with store.acquire_vasktensors(model.hex) as lease:
            lease.stream(plan, slots, lambda b: b.release())  # warms the page cache
            for _ in range(rounds):
                for readers in (1, 2, 4):
                    seconds = 0.0
                    for _ in range(ITERATIONS):
                        t0 = time.perf_counter()
                        result = lease.stream(plan, slots, lambda b: b.release(), readers)
                        seconds += time.perf_counter() - t0
                        assert result["bytes"] == size, result
                    rates[readers] = max(rates.get(readers, 0.0), size * ITERATIONS / seconds)
        return size, rates
    finally:
        shutil.rmtree(work, ignore_errors=True)


def cxx_rates(binary, size, rounds):
    """{readers: bytes per second} of the C++ pump (best repetition), or None
    without the binary."""
    if binary is None or not binary.exists():
        return None
    env = dict(os.environ, MV_BENCH_BYTES=str(size))
    out = subprocess.run([str(binary), "--benchmark_filter=BM_PreadLoop|BM_Pump", "--benchmark_format=json",
                          f"--benchmark_repetitions={rounds}"],
                         env=env, capture_output=True, text=True, check=True).stdout
    rates = {}
    for case in json.loads(out)["benchmarks"]:
        if case.get("run_type", "iteration") != "iteration":
            continue  # aggregates
        name = case["name"]
        key = None
        if name.startswith("BM_Pump/readers:"):
            key = int(name.split(":")[1].split("/")[0])
        elif name.startswith("BM_PreadLoop"):
            key = "pread"
        if key is not None:
            rates[key] = max(rates.get(key, 0.0), case["bytes_per_second"])
    return rates


def main():
    default_bench = None
    module_dir = pathlib.Path(q.__file__).resolve().parent.parent.parent
    if (module_dir / "read_bench").exists():
        default_bench = module_dir / "read_bench"
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--read-bench", type=pathlib.Path, default=default_bench)
    parser.add_argument("--floor", type=float, default=0.9)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()

    size, py = python_rates(bench_bytes(), args.rounds)
    cxx = cxx_rates(args.read_bench, size, args.rounds)
    print(f"checkpoint {size} B in {SEGMENT >> 20} MiB segments, {SLOTS} slots, {ITERATIONS} streams per round, "
          f"best of {args.rounds} rounds")
    if cxx and "pread" in cxx:
        print(f"{'C++ pread loop':<24}{cxx['pread'] / GiB:>8.2f} GiB/s")
    ok = True
    for readers, rate in py.items():
        line = f"{'stream readers=' + str(readers):<24}{rate / GiB:>8.2f} GiB/s"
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
