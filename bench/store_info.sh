#!/bin/sh
# `store info` reads a count the catalog keeps, not its rows: the same
# question asked of a store of SMALL (default 1,000) and of LARGE (default
# 100,000) distinct 4 KiB objects, each as one whole process side by side
# (bench/pair.sh: large ÷ small), and the catalog pages each reads
# (pread64 calls under strace -c). Target: large within 1.2× small.
#
# usage: bench/store_info.sh [build]
#   build  the release build (default build/release)
#   SMALL, LARGE, RUNS, STORES  environment (stores cached in STORES,
#          default /tmp/bench-stores)
set -eu

BUILD=${1:-build/release}
RUNS=${RUNS:-9}
. "$(dirname "$0")/bench_stores.sh"
bench_sizes
# A store cached by an earlier program gets its count at the first info.
"$QOR" store info "$small" >/dev/null
"$QOR" store info "$large" >/dev/null
WORK=$(mktemp -d /tmp/store-info.XXXXXX)
trap 'rm -rf "$WORK"' EXIT INT TERM

echo "== store info ($LARGE vs $SMALL objects)"
pair "$RUNS" "$QOR store info $large" "$QOR store info $small"
for store in "$small" "$large"; do
  strace -c -o "$WORK/calls" "$QOR" store info "$store" >/dev/null
  echo "catalog page reads of store info, $store: $(awk '$NF == "pread64" {print $4}' "$WORK/calls")"
done
