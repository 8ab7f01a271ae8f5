#!/bin/sh
# `qor ingest run` of a generated safetensors file (launch to stamp: the
# plan, the isolated worker, the conversion into a fresh store and the
# stamp), side by side with three whole processes over the same bytes:
# `cat` to /dev/null, `openssl dgst -sha256` and `dd bs=1M conv=fsync`
# into a file beside the store. Each figure is the best wall time of a few
# runs; the ratio is the slowest reference's time over the run's (target:
# at least 0.8). Also the worker's peak resident set (`peak_rss_kb` of its
# receipt; target: under 512 MiB, flat from 1 GiB to 4 GiB).
#
# usage: bench/ingest_run.sh [qor] [directory] [MiB] [runs]
#   qor        the program (default build/release/qor; `make build-release`)
#   directory  where the source and the stores go (default /tmp; ext4 or tmpfs)
#   MiB        size of the generated file (default 4096)
#   runs       runs per command (default 3)
# RUN_FLAGS in the environment are added to the run (a sanitizer build needs
# "--rlimit-as-mb 67108864": its shadow memory does not fit 2 GiB).
set -eu
QOR=${1:-build/release/qor}
BASE=${2:-/tmp}
MIB=${3:-4096}
RUNS=${4:-3}
[ -x "$QOR" ] || { echo "no executable $QOR (run make build-release)" >&2; exit 2; }
WORK=$(mktemp -d "$BASE/ingest-run-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT INT TERM

/usr/bin/python3 - "$QOR" "$WORK" "$MIB" "$RUNS" <<'PY'
import json, os, re, shutil, struct, subprocess, sys, time

qor, work, mib, runs = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
extra = os.environ.get("RUN_FLAGS", "").split()
# 64 MiB F16 tensors of distinct bytes (a repeated 1 MiB random block,
# shifted per tensor, so that no two segments deduplicate).
size = 64 << 20
count = max(1, mib * (1 << 20) // size)
header, at = {}, 0
for i in range(count):
    header[f"layers.{i}.weight"] = {"dtype": "F16", "shape": [size // 2], "data_offsets": [at, at + size]}
    at += size
body = json.dumps(header).encode()
body += b" " * (-len(body) % 8)
src = os.path.join(work, "m.safetensors")
block = os.urandom(1 << 20)
with open(src, "wb") as f:
    f.write(struct.pack("<Q", len(body)) + body)
    for i in range(count):
        tag = struct.pack("<Q", i)
        for _ in range(size >> 20):
            f.write(tag + block[8:])
order = os.path.join(work, "order.json")
json.dump([["model", k] for k in header], open(order, "w"))
total = os.path.getsize(src)


def best(make_argv, setup=None):
    times = []
    for n in range(runs):
        if setup:
            setup(n)
        t = time.perf_counter()
        r = subprocess.run(make_argv(n), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        times.append(time.perf_counter() - t)
        if r.returncode != 0:
            sys.exit(f"{make_argv(n)[0]} failed: {r.stderr.decode()[-500:]}")
        best.last = r.stdout.decode(errors="replace")
    return min(times)


def fresh_store(n):
    root = os.path.join(work, f"store{n}")
    shutil.rmtree(root, ignore_errors=True)
    subprocess.run([qor, "store", "init", root], check=True, stdout=subprocess.DEVNULL)


run_t = best(lambda n: [qor, "ingest", "run", os.path.join(work, f"store{n}"), "model=plain/1",
                        "--source", f"model={src}", "--source-profile", "as-is/1", "--order", order, *extra],
             fresh_store)
rss = int(re.search(r"^  peak_rss_kb +(\d+)$", best.last, re.M).group(1))
for n in range(runs):
    shutil.rmtree(os.path.join(work, f"store{n}"), ignore_errors=True)
out = os.path.join(work, "dd.out")
refs = {
    "cat": best(lambda n: ["sh", "-c", f"cat '{src}' > /dev/null"]),
    "openssl dgst -sha256": best(lambda n: ["openssl", "dgst", "-sha256", src]),
    "dd bs=1M conv=fsync": best(lambda n: ["dd", f"if={src}", f"of={out}", "bs=1M", "conv=fsync", "status=none"]),
}
os.unlink(out)
print(f"source        {total} B in {count} tensors under {work}")
print(f"ingest run    {run_t:.3f} s ({total / run_t / 1e6:.1f} MB/s)")
for name, t in refs.items():
    print(f"{name:<22}{t:.3f} s   run/ref time {run_t / t:.2f}x")
slowest = max(refs.values())
print(f"ratio         {slowest / run_t:.2f}x the slowest reference's speed (target >= 0.8)")
print(f"worker peak   {rss} KiB (target < 524288)")
PY
