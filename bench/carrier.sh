#!/bin/sh
# Side by side: the carrier header reader against Python's json.loads of the
# same header bytes (target: at most 0.25 of its time), and f32 -> f16
# narrowing against numpy's astype(float16) over 1 GiB (target: at least 4x
# its rate). Each side reports its best time over several runs of the one
# operation, measured inside its own process; the ratios are printed last.
#
# usage: bench/carrier.sh [carrier_bench] [directory]
#   carrier_bench  the benchmark program (default build/release/carrier_bench;
#                  `make build-release` builds it)
#   directory      where the generated carrier goes (default /tmp)
set -eu

BENCH=${1:-build/release/carrier_bench}
BASE=${2:-/tmp}
[ -x "$BENCH" ] || { echo "no executable $BENCH (run make build-release)" >&2; exit 2; }
WORK=$(mktemp -d "$BASE/carrier-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT INT TERM

# A carrier of 100,000 tensors named like a large model's layers, written as
# publishers write them; the data region holds one byte per tensor.
/usr/bin/python3 - "$WORK" <<'PY'
import json, struct, sys, time
work = sys.argv[1]
header = {"__metadata__": {"format": "pt"}}
for i in range(99_999):
    header[f"model.layers.{i // 40}.block.{i % 40}.attention.projection.weight_quantized_{i}"] = {
        "dtype": "U8", "shape": [1, 1, 1], "data_offsets": [i, i + 1]}
body = json.dumps(header, separators=(",", ":")).encode()
with open(f"{work}/big.safetensors", "wb") as f:
    f.write(struct.pack("<Q", len(body)) + body + bytes(99_999))
open(f"{work}/header.json", "wb").write(body)
PY

json_s=$(/usr/bin/python3 - "$WORK/header.json" <<'PY'
import json, sys, time
data = open(sys.argv[1], "rb").read()
best = min(
    (lambda t0: (json.loads(data), time.perf_counter() - t0)[1])(time.perf_counter()) for _ in range(7))
print(f"{best:.6f}")
PY
)
numpy_s=$(/usr/bin/python3 - <<'PY'
import time
import numpy as np
n = (1 << 30) // 4
x = (np.arange(n, dtype=np.uint32) % 65536).astype(np.float32) * np.float32(0.01) - np.float32(300.0)
best = 1e9
for _ in range(3):
    t0 = time.perf_counter()
    y = x.astype(np.float16)
    best = min(best, time.perf_counter() - t0)
print(f"{best:.6f}")
PY
)

MV_CARRIER_FILE="$WORK/big.safetensors" "$BENCH" --benchmark_format=json --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=false >"$WORK/bench.json"
read_s=$(/usr/bin/python3 -c '
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
def best(name):
    ts = [r["real_time"] for r in runs if r["name"].startswith(name) and r.get("run_type") == "iteration"]
    return min(ts) / 1000.0
print("%.6f %.6f" % (best("BM_ReadHeader100k"), best("BM_NarrowF32_1GiB")))' "$WORK/bench.json")
header_s=${read_s% *}
narrow_s=${read_s#* }

size=$(stat -c %s "$WORK/header.json")
echo "header bytes          $size"
echo "read_header           ${header_s}s"
echo "python json.loads     ${json_s}s"
awk -v a="$header_s" -v b="$json_s" 'BEGIN { printf "ratio read/json       %.3f  (target <= 0.25)\n", a / b }'
echo "Narrow f32->f16 1GiB  ${narrow_s}s"
echo "numpy astype(float16) ${numpy_s}s"
awk -v a="$narrow_s" -v b="$numpy_s" 'BEGIN { printf "speed-up over numpy   %.2fx  (target >= 4)\n", b / a }'
