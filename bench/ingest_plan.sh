#!/bin/sh
# `qor ingest plan` and `qor ingest inspect` of a diffusers-style folder of
# 64 sparse shards holding 65,536 tensors (each of one segment, the most
# segment references a header holds), side by side with a process that
# only reads and parses the same carrier headers (Python: each shard's
# length prefix and JSON header, and the shard index). Per command: the
# bytes the whole process read (rchar of /proc/self/io, which takes in every
# reaped child) over the header bytes (target: at most 2x), and its best
# wall time over several runs against the header reader's (target: at most
# 1.5x). Both sides are whole processes started the same way.
#
#
# With OLD_QOR set (an earlier build's qor), then `qor ingest plan` of one
# carrier of 10,000 tensors of 4 KiB and of one of 100,000 tensors of 16 B,
# this build's and the earlier one's in turn (bench/pair.sh, RUNS rounds,
# default 10), each shape's median ratio printed as new ÷ old: what pricing
# the written model's caps adds to planning (target: at most 1.10).
#
# usage: bench/ingest_plan.sh [qor] [directory] [tensors] [shards]
#   qor        the program (default build/release/qor; `make build-release`)
#   directory  where the generated folder goes (default /tmp)
#   tensors    tensors in the folder (default 65536)
#   shards     shard files (default 64)
#   OLD_QOR, RUNS  environment
set -eu
QOR=${1:-build/release/qor}
BASE=${2:-/tmp}
TENSORS=${3:-65536}
SHARDS=${4:-64}
[ -x "$QOR" ] || { echo "no executable $QOR (run make build-release)" >&2; exit 2; }
WORK=$(mktemp -d "$BASE/ingest-plan-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT INT TERM

/usr/bin/python3 - "$QOR" "$WORK" "$TENSORS" "$SHARDS" <<'PY'
import json, os, struct, subprocess, sys, time

qor, work, tensors, shards = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
unet = os.path.join(work, "unet")
os.makedirs(unet)
json.dump({"_class_name": "UNet2DConditionModel", "unet": ["diffusers", "UNet2DConditionModel"]},
          open(os.path.join(work, "model_index.json"), "w"))
json.dump({"_class_name": "UNet2DConditionModel", "block_out_channels": [320, 640, 1280]},
          open(os.path.join(unet, "config.json"), "w"))
# Each shard is a real carrier whose data region is a hole: 320 x 320 f16
# tensors named like a UNet's, the file as long as its header declares.
weight_map, per = {}, -(-tensors // shards)
for s in range(shards):
    name = f"diffusion_pytorch_model-{s + 1:05d}-of-{shards:05d}.safetensors"
    header, at = {"__metadata__": {"format": "pt"}}, 0
    for i in range(s * per, min(tensors, (s + 1) * per)):
        key = f"down_blocks.{i // 4000}.attentions.{i // 200 % 20}.transformer_blocks.{i % 200}.attn1.to_q.weight"
        header[key] = {"dtype": "F16", "shape": [320, 320], "data_offsets": [at, at + 204_800]}
        weight_map[key] = name
        at += 204_800
    body = json.dumps(header, separators=(",", ":")).encode()
    with open(os.path.join(unet, name), "wb") as f:
        f.write(struct.pack("<Q", len(body)) + body)
        f.truncate(8 + len(body) + at)
index = os.path.join(unet, "diffusion_pytorch_model.safetensors.index.json")
json.dump({"metadata": {"total_size": 204_800 * tensors}, "weight_map": weight_map}, open(index, "w"))

BASELINE = r"""
import json, os, struct, sys
index = sys.argv[1]
weight_map = json.load(open(index))["weight_map"]
for name in sorted(set(weight_map.values())):
    with open(os.path.join(os.path.dirname(index), name), "rb") as f:
        n = struct.unpack("<Q", f.read(8))[0]
        json.loads(f.read(n))
"""
header_bytes = os.path.getsize(index)
for name in set(weight_map.values()):
    with open(os.path.join(unet, name), "rb") as f:
        header_bytes += 8 + struct.unpack("<Q", f.read(8))[0]


def rchar():
    return int(open("/proc/self/io").read().split()[1])


def measure(argv, runs=5):
    """Best wall time over runs, and the bytes the child read in the last run."""
    best = None
    for _ in range(runs):
        before, t0 = rchar(), time.perf_counter()
        r = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        elapsed, read = time.perf_counter() - t0, rchar() - before
        if r.returncode != 0:
            sys.exit(f"{argv[:3]} failed: {r.stderr.decode()}")
        best = elapsed if best is None else min(best, elapsed)
    return best, read


base_s, base_read = measure([sys.executable, "-c", BASELINE, index])
print(f"folder: {tensors} tensors in {shards} shards, {header_bytes} header bytes")
print(f"header reader: {base_s * 1000:.1f} ms, read {base_read} B ({base_read / header_bytes:.2f}x header bytes)")
for label, argv in (
        ("ingest plan", [qor, "ingest", "plan", "unet=plain/1", "--source", f"unet={index}",
                         "--source-profile", "as-is/1"]),
        ("ingest inspect", [qor, "ingest", "inspect", "--source", f"unet={index}", "--markers"])):
    s, read = measure(argv)
    print(f"{label}: {s * 1000:.1f} ms = {s / base_s:.2f}x the header reader (target <= 1.50x); "
          f"read {read} B = {read / header_bytes:.2f}x header bytes (target <= 2.00x)")
PY

[ -n "${OLD_QOR:-}" ] || exit 0
[ -x "$OLD_QOR" ] || { echo "no executable $OLD_QOR" >&2; exit 2; }
. "$(dirname "$0")/pair.sh"
for shape in 10000:4096 100000:16; do
  count=${shape%:*} size=${shape#*:}
  flat="$WORK/flat-$count.safetensors"
  # One carrier of `count` U8 tensors of `size` bytes, its data region a hole.
  /usr/bin/python3 - "$flat" "$count" "$size" <<'PY'
import json, struct, sys
path, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
header = {}
for i in range(count):
    header[f"blocks.{i // 100}.layers.{i % 100}.weight"] = {"dtype": "U8", "shape": [size],
                                                           "data_offsets": [i * size, (i + 1) * size]}
body = json.dumps(header, separators=(",", ":")).encode()
with open(path, "wb") as f:
    f.write(struct.pack("<Q", len(body)) + body)
    f.truncate(8 + len(body) + count * size)
PY
  plan="ingest plan model=plain/1 --source model=$flat --source-profile as-is/1"
  "$QOR" $plan >/dev/null
  "$OLD_QOR" $plan >/dev/null
  echo "ingest plan of $count tensors of $size B, new (A) vs old (B):"
  pair "${RUNS:-10}" "$QOR $plan" "$OLD_QOR $plan" | sed 's|^A/B wall median|new ÷ old wall median|'
done
