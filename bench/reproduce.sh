#!/bin/sh
# `qor checkpoint reproduce` over a synthetic checkpoint: the header and a
# manifest stored again over the payload the store holds, which is trusted
# on its verification records and never read. Prints the bytes the whole
# process read (rchar of /proc/self/io, every reaped child included) against
# the checkpoint's payload bytes (target: under 1%), and its wall time
# beside `qor manifest walk` of the same checkpoint, which reads only
# metadata too.
#
# usage: bench/reproduce.sh [qor] [directory] [scale]
#   qor        the program (default build/release/qor; `make build-release`)
#   directory  where the store goes (default /tmp)
#   scale      `checkpoint write --scale` (default 1: about 150 MiB; the
#              store must have room for the payload)
set -eu
QOR=${1:-build/release/qor}
BASE=${2:-/tmp}
SCALE=${3:-1}
[ -x "$QOR" ] || { echo "no executable $QOR (run make build-release)" >&2; exit 2; }
WORK=$(mktemp -d "$BASE/reproduce-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT INT TERM

/usr/bin/python3 - "$QOR" "$WORK" "$SCALE" <<'PY'
import json, os, re, subprocess, sys, time

qor, work, scale = sys.argv[1], sys.argv[2], sys.argv[3]
store = os.path.join(work, "store")


def run(*args):
    r = subprocess.run([qor, *map(str, args)], capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit(f"{args[:2]} failed: {r.stderr}")
    return r.stdout


out = run("checkpoint", "write", store, "--blocks", "2", "--scale", scale)
header = re.search(r"header_digest\s+sha256:([0-9a-f]{64})", out).group(1)
manifest = re.search(r"manifest_id\s+sha256:([0-9a-f]{64})", out).group(1)
payload = int(re.search(r"tensor bytes (\d+)", out).group(1))
run("get", store, header, "--out", os.path.join(work, "h.cbor"))
run("cbor", "decode", os.path.join(work, "h.cbor"), "--out", os.path.join(work, "h.json"))
diag = json.load(open(os.path.join(work, "h.json")))
json.dump([[c[0], t[0]] for c in diag["components"] for t in c[1]], open(os.path.join(work, "order.json"), "w"))
json.dump([["model.vasktensors", "vasktensors"]], open(os.path.join(work, "entries.json"), "w"))


def rchar():
    return int(open("/proc/self/io").read().split()[1])


def measure(*args, runs=5):
    best = None
    for _ in range(runs):
        before, t0 = rchar(), time.perf_counter()
        run(*args)
        elapsed, read = time.perf_counter() - t0, rchar() - before
        best = elapsed if best is None else min(best, elapsed)
    return best, read


rs, rread = measure("checkpoint", "reproduce", store, os.path.join(work, "h.json"),
                    os.path.join(work, "entries.json"), "--order", os.path.join(work, "order.json"))
ws, _ = measure("manifest", "walk", store, manifest)
print(f"checkpoint: {payload} payload bytes")
print(f"checkpoint reproduce: read {rread} B = {100 * rread / payload:.3f}% of the payload (target < 1%); "
      f"{rs * 1000:.1f} ms = {rs / ws:.2f}x manifest walk ({ws * 1000:.1f} ms)")
PY
