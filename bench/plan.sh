#!/bin/sh
# Side by side in one process: planning a 100,000-tensor carrier (half of it
# weight/scale pairs under an fp8-rowwise target) against read_header of the
# same file (target: planning no slower than reading the header). Prints
# both times and their ratio.
#
# usage: bench/plan.sh [plan_bench]
#   plan_bench  the benchmark program (default build/release/plan_bench;
#               `make build-release` builds it)
set -eu
BENCH=${1:-build/release/plan_bench}
[ -x "$BENCH" ] || { echo "no executable $BENCH (run make build-release)" >&2; exit 2; }
"$BENCH" --benchmark_format=json | /usr/bin/python3 -c '
import json, sys
runs = {b["name"].split("/")[0]: b["real_time"] for b in json.load(sys.stdin)["benchmarks"]}
read, plan = runs["BM_ReadHeader"], runs["BM_Plan"]
print(f"read_header {read:.1f} ms, plan {plan:.1f} ms, plan/read_header {plan / read:.2f}")
'
