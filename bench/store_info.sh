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
SMALL=${SMALL:-1000}
LARGE=${LARGE:-100000}
RUNS=${RUNS:-9}
QOR="$BUILD/qor"
[ -x "$QOR" ] || { echo "no executable $QOR (run make build-release)" >&2; exit 2; }
. "$(dirname "$0")/bench_stores.sh"
. "$(dirname "$0")/pair.sh"
small=$(bench_store "$SMALL")
large=$(bench_store "$LARGE")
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
