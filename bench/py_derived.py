"""Derived write throughput from Python, side by side with the tools whose
work it must do anyway.

A producer writes one created target of u8 parts (256 MiB each, every one
different) from a numpy array through a `read(n)` reader (views of the
array), checkpoints once per GiB and commits. Against it: numpy writing the
same bytes with `tofile` and `os.fsync` into a file in the same directory,
and, on tmpfs where no sync costs anything but every byte must still be
hashed, `openssl dgst -sha256` over a file of the same size (synced and in
the page cache). The three run in turn, ROUNDS times, the writer first in
one round and last in the next, each timed run after the page cache is
written back and dropped (where allowed) and the memory it will fill is
touched (see settle_memory); the ratios are the medians of each round's own
ratios, and the best round of each is printed too. Also the producer's peak
RSS beyond its array (the peak reset once the array is made, then VmHWM
less the resident size at that moment), which must not grow with the
output.

usage: PYTHONPATH=build/release/python /usr/bin/python3 bench/py_derived.py [directory]
  directory   where the store and files go (default /tmp; use ext4, then /dev/shm)
  MV_BYTES    environment: the output size (default 4 GiB, a multiple of 256 MiB)
  ROUNDS      environment: rounds of the three (default 3)
Targets: >= 0.8x numpy+fsync on ext4, >= 0.8x openssl on tmpfs.
"""
import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import morvelin._quill as q

PART = 256 << 20
GIB = 1 << 30


class ArrayReader:
    def __init__(self, array):
        self.view = memoryview(array).cast("B")
        self.at = 0

    def read(self, n):
        # A view of the array's own memory: the writer copies it once, as
        # `tofile` does.
        out = self.view[self.at:self.at + n]
        self.at += len(out)
        return out


def status_kib(field):
    with open("/proc/self/status") as f:
        return int(next(l for l in f if l.startswith(field + ":")).split()[1])


def reset_peak():
    """Starts the peak resident size afresh from the present one."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def next_part(array, i):
    """A part unlike every other: one byte in each 64 MiB segment changes."""
    array[:: 64 << 20] = i & 0xFF
    array[1:: 64 << 20] = (i >> 8) & 0xFF


def plain_id():
    return next(d for alias, d in q.seed_digests() if alias == "plain/1")


def settle_memory(total):
    """Before a timed run: writes back and drops the page cache (where
    allowed: root), waits for the last run's deletion to reach the disk,
    then touches and frees as much memory as the run will write. On a
    virtual machine whose host takes back guest pages soon after they are
    freed, a write into such pages costs several times one into pages the
    host still backs, and which side ran after a deletion, or after a pause,
    decided the round; touched just before, the pages are backed for both."""
    os.sync()
    # The filesystem here may pass deletions down as discards that the host
    # carries out after the unlink returns.
    time.sleep(float(os.environ.get("SETTLE_SECONDS", 2)))
    try:
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3")
        dropped = True
    except OSError:
        dropped = False
    warm = np.ones(total + total // 4, dtype=np.uint8)
    del warm
    return dropped


def producer(base, total, array):
    store = q.Store.init(os.path.join(base, "store"))
    parts = total // PART
    add = {f"p{i:05}": {"logical_dtype": "u8", "shape": [PART], "encoding": plain_id(),
                        "parts": {"value": {"dtype": "u8", "shape": [PART]}}} for i in range(parts)}
    args = dict(targets={"bench": {"drop": [], "add": add}}, configs={},
                order=[("bench", k) for k in add], max_new_bytes=total,
                work_fingerprint="sha256:" + hashlib.sha256(b"bench").hexdigest())
    reset_peak()
    rss0 = status_kib("VmRSS")
    t0 = time.perf_counter()
    w = store.begin_derived("sha256:" + "be" * 32, 1, {}, **args)
    previous = None
    for i, key in enumerate(add):
        next_part(array, i)
        w.add_part("bench", key, "value", ArrayReader(array))
        if (i + 1) * PART % GIB == 0:
            head = w.checkpoint("bench", "main", previous=previous)
            previous = (head["head"], head["head_length"])
    w.commit()
    seconds = time.perf_counter() - t0
    return seconds, (status_kib("VmHWM") - rss0) << 10


def numpy_fsync(base, total, array):
    path = os.path.join(base, "numpy.out")
    t0 = time.perf_counter()
    with open(path, "wb") as f:
        for i in range(total // PART):
            next_part(array, i)
            array.tofile(f)
        f.flush()
        os.fsync(f.fileno())
    return time.perf_counter() - t0


def openssl(base, total, array):
    path = os.path.join(base, "dgst.in")
    with open(path, "wb") as f:
        for _ in range(total // PART):
            array.tofile(f)
        f.flush()
        os.fsync(f.fileno())
    t0 = time.perf_counter()
    subprocess.run(["openssl", "dgst", "-sha256", path], check=True, capture_output=True)
    return time.perf_counter() - t0


def main():
    top = sys.argv[1] if len(sys.argv) > 1 else "/tmp"
    total = int(os.environ.get("MV_BYTES", 4 * GIB))
    rounds = int(os.environ.get("ROUNDS", 3))
    assert total % PART == 0 and total > 0 and rounds > 0
    base = tempfile.mkdtemp(prefix="py-derived-bench.", dir=top)
    try:
        mib = total / (1 << 20)
        array = np.random.default_rng(1).integers(0, 256, PART, dtype=np.uint8)
        w_s = n_s = o_s = float("inf")
        to_numpy, to_openssl = [], []
        grown = 0

        dropped = False

        def write():
            nonlocal dropped
            dropped = settle_memory(total)
            seconds, peak = producer(base, total, array)
            shutil.rmtree(os.path.join(base, "store"))
            return seconds, peak

        def tools():
            settle_memory(total)
            n = numpy_fsync(base, total, array)
            os.unlink(os.path.join(base, "numpy.out"))
            o = openssl(base, total, array)
            os.unlink(os.path.join(base, "dgst.in"))
            return n, o

        for r in range(rounds):
            if r % 2 == 0:
                (seconds, peak), (n, o) = write(), tools()
            else:
                (n, o), (seconds, peak) = tools(), write()
            w_s, n_s, o_s, grown = min(w_s, seconds), min(n_s, n), min(o_s, o), max(grown, peak)
            to_numpy.append(n / seconds)
            to_openssl.append(o / seconds)
        print(f"best of {rounds}: derived writer {mib / w_s:.1f} MiB/s, numpy tofile+fsync {mib / n_s:.1f} MiB/s, "
              f"openssl dgst -sha256 {mib / o_s:.1f} MiB/s; peak RSS beyond the array {grown >> 20} MiB")
        print("per round, ratio to numpy+fsync " + " ".join(f"{x:.2f}" for x in to_numpy)
              + ", to openssl " + " ".join(f"{x:.2f}" for x in to_openssl))
        print("page cache dropped before each timed run" if dropped else
              "page cache not dropped (not allowed here): rounds vary more")
        print(f"median ratio to numpy+fsync {statistics.median(to_numpy):.2f}, "
              f"to openssl {statistics.median(to_openssl):.2f} (targets >= 0.8)")
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
