#!/bin/sh
# Source planning reads headers, never tensor data: matching and preparing
# a model of 64 sparse 4 GiB shards behind a shard index, and preflighting
# its member heads, against the header bytes of the model (target: at most
# 5x the header bytes, the floor being one read of each). Prints the bytes
# read per header byte, from rchar of /proc/self/io, for both.
#
# usage: bench/source_plan.sh [source_plan_bench]
#   source_plan_bench  the benchmark program (default
#                      build/release/source_plan_bench; `make build-release`
#                      builds it)
set -eu
BENCH=${1:-build/release/source_plan_bench}
[ -x "$BENCH" ] || { echo "no executable $BENCH (run make build-release)" >&2; exit 2; }
"$BENCH" --benchmark_format=json | /usr/bin/python3 -c '
import json, sys
for b in json.load(sys.stdin)["benchmarks"]:
    name, read, header = b["name"].split("/")[0], b["read_bytes"], b["header_bytes"]
    print(f"{name}: read {read:.0f} B for {header:.0f} header bytes, {read / header:.2f}x (target <= 5.00x)")
'
