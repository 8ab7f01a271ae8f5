#!/bin/sh
# A sampled scrub costs its sample, not the store: `scrub --rate 0.1`
# against `scrub --rate 1` of the same store of LARGE (default 100,000)
# distinct 4 KiB objects, each as one whole process side by side
# (bench/pair.sh: 0.1 ÷ 1); then the system calls of the sampled scrub
# (strace -c: opens, status calls, locks and directory reads) and its peak
# memory (/usr/bin/time -v) at SMALL (default 1,000) and at LARGE objects.
# Targets: the sampled scrub within 0.2× the full one; one status call
# and no open or lock for a blob outside the sample (its identity is still
# checked against its record); peak memory flat in the store's size.
#
# The visit of a blob outside the sample costs about as much as rehashing
# a 4 KiB one, so the 0.2 holds where hashing is the cost: the pairing is
# repeated on HASHED (default 2,000) objects of HASHED_SIZE (default 4 MiB).
#
# usage: bench/scrub_sample.sh [build]
#   build  the release build (default build/release)
#   SMALL, LARGE, HASHED, HASHED_SIZE, RUNS, STORES  environment (stores
#          cached in STORES, default /tmp/bench-stores)
set -eu

BUILD=${1:-build/release}
RUNS=${RUNS:-5}
HASHED=${HASHED:-2000}
HASHED_SIZE=${HASHED_SIZE:-4194304}
. "$(dirname "$0")/bench_stores.sh"
bench_sizes
WORK=$(mktemp -d /tmp/scrub-sample.XXXXXX)
trap 'rm -rf "$WORK"' EXIT INT TERM

echo "== scrub --rate 0.1 vs --rate 1 ($LARGE objects)"
pair "$RUNS" "$QOR scrub $large --rate 0.1" "$QOR scrub $large --rate 1"
# What no sample can go below: the visit of every blob (the walk, one
# status call, its record) with nothing rehashed.
echo "== scrub --rate 0 vs --rate 1 ($LARGE objects)"
pair "$RUNS" "$QOR scrub $large --rate 0" "$QOR scrub $large --rate 1"
# Blobs large enough that hashing, not the visit, is the cost.
hashed=$(bench_store "$HASHED" "$HASHED_SIZE")
echo "== scrub --rate 0.1 vs --rate 1 ($HASHED objects of $HASHED_SIZE B)"
pair "$RUNS" "$QOR scrub $hashed --rate 0.1" "$QOR scrub $hashed --rate 1"

# The calls that touch files, of one sampled scrub.
calls() {
  strace -f -c -o "$WORK/calls" "$QOR" scrub "$1" --rate 0.1 >"$WORK/out"
  sed -n 1p "$WORK/out"
  awk '$NF ~ /^(openat|open|newfstatat|fstat|statx|lstat|stat|flock|fcntl|getdents64)$/ {
         printf "  %-12s %s\n", $NF, $4 }' "$WORK/calls"
}
for n in "$SMALL" "$LARGE"; do
  echo "== system calls of scrub --rate 0.1 ($n objects)"
  calls "$(bench_store "$n")"
done
for store in "$small" "$large"; do
  /usr/bin/time -v "$QOR" scrub "$store" --rate 0.1 2>"$WORK/time" >/dev/null
  echo "max RSS of scrub --rate 0.1, $store: $(awk -F': ' '/Maximum resident/ {print $2}' "$WORK/time") KiB"
done
