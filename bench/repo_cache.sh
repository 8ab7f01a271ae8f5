#!/bin/sh
# Whole-process wall time of moving a model between a store and a repository
# object cache on the same filesystem, side by side with what an operator
# would otherwise run over the same files (a cache is trusted only after
# hashing, so the yardstick hashes too):
#   admit     `qor repo-cache admit` of every object from a full cache into
#             an empty store, against `cp --reflink=never` of the cache's
#             files into an empty directory plus `openssl dgst -sha256` of
#             the copies
#   backfill  `qor repo-cache backfill` of every object of a full store into
#             an empty cache, against the same copy and hash of the store's
#             blob files
#   admit_vs_synced  the admission against the copy and hash with the copies
#             synced, as the store syncs what it admits on a persistent
#             filesystem (information: where the admit gap comes from)
#   admit_vs_dd  the admission against `dd conv=fsync` of each cache file
#             in turn, a durable copy that hashes nothing (information: the
#             disk's own price for what each admission must make durable
#             before it answers)
# The disk needs room for the model twice. The model is SIZE_MIB of blobs of 64 MiB each (the segment size), one qor
# process per object as a script would run them. Each round empties the
# targets, drops nothing from the page cache, and runs the pair back to
# back, alternating which goes first, so a busy machine slows both alike;
# the report gives the median of each pair's ratio (reference / word, a
# speed ratio: 1.0 is as fast as the yardstick) over the rounds.
# Target: each ratio at least 0.9.
#
# usage: bench/repo_cache.sh [qor] [directory]
#   qor        the program (default build/release/qor; `make build-release`)
#   directory  where the stores and the cache go (default /tmp)
#   SIZE_MIB   environment: model size in MiB (default 4096)
#   ROUNDS     environment: rounds (default 3)
set -eu

QOR=${1:-build/release/qor}
BASE=${2:-/tmp}
SIZE_MIB=${SIZE_MIB:-4096}
ROUNDS=${ROUNDS:-3}
SEG_MIB=64

WORK=$(mktemp -d "$BASE/repo-cache-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT INT TERM

now() { date +%s.%N; }
took() {
  a=$(now)
  if ! "$@" >/dev/null 2>&1; then echo "FAILED: $*" >&2; exit 1; fi
  b=$(now); awk -v a="$a" -v b="$b" 'BEGIN { print b - a }'
}
median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The source store: SIZE_MIB / 64 distinct blobs of 64 MiB.
"$QOR" store init "$WORK/src" >/dev/null
n=$((SIZE_MIB / SEG_MIB))
i=0
: >"$WORK/objects"
while [ "$i" -lt "$n" ]; do
  head -c $((SEG_MIB << 20)) /dev/urandom >"$WORK/seg"
  "$QOR" put "$WORK/src" "$WORK/seg" | awk '{ sub("sha256:", "", $2); sub("length=", "", $3); print $2, $3 }' >>"$WORK/objects"
  i=$((i + 1))
done
rm -f "$WORK/seg"
awk -v c="$WORK/src" '{ print c "/blobs/" substr($1, 1, 2) "/" substr($1, 3, 2) "/" $1 }' "$WORK/objects" >"$WORK/src.files"
awk -v c="$WORK/cache" '{ print c "/blobs/" substr($1, 1, 2) "/" substr($1, 3, 2) "/" $1 }' "$WORK/objects" >"$WORK/cache.files"

admit_all() { while read -r d len; do "$QOR" repo-cache admit "$WORK/cache" "$WORK/dst" blob "$d" "$len"; done <"$WORK/objects"; }
backfill_all() { while read -r d len; do "$QOR" repo-cache backfill "$WORK/cache" "$WORK/src" blob "$d" "$len"; done <"$WORK/objects"; }
copy_hash() { mkdir -p "$WORK/copy" && xargs -I{} cp --reflink=never {} "$WORK/copy/" <"$1" && openssl dgst -sha256 "$WORK/copy"/* ; }
# The same with the copies synced (coreutils `sync FILE...` fsyncs them), as
# a store's admission is on a persistent filesystem: where the gap to the
# plain copy comes from.
copy_sync_hash() { copy_hash "$1" && sync "$WORK/copy"/* "$WORK/copy"; }
dd_each() {
  mkdir -p "$WORK/copy" &&
    while read -r f; do dd if="$f" of="$WORK/copy/${f##*/}" bs=8M conv=fsync status=none || return 1; done <"$1"
}

# Empty targets, made outside the timing; only one target exists at a time,
# so the disk holds the model at most twice.
fresh_backfill() { rm -rf "$WORK/cache" "$WORK/copy"; }
fresh_admit() { rm -rf "$WORK/dst" "$WORK/copy"; "$QOR" store init "$WORK/dst" >/dev/null; }

# pair NAME FILES WORD FRESH [REFERENCE]: one timed run of each, order
# alternating by round; a command that fails stops the benchmark.
pair() {
  name=$1 files=$2 word=$3 fresh=$4 ref=${5:-copy_hash}
  if [ $((round % 2)) -eq 0 ]; then
    $fresh; w=$(took "$word"); $fresh; r=$(took "$ref" "$files")
  else
    $fresh; r=$(took "$ref" "$files"); $fresh; w=$(took "$word")
  fi
  awk -v w="$w" -v r="$r" 'BEGIN { printf "%.3f\n", r / w }' >>"$WORK/r.$name"
  printf ' %s %.2f/%.2f' "$name" "$w" "$r"
}

# The backfill rounds first, from the store into an empty cache; the last
# one fills the cache (the store then goes) that the admit rounds read.
for phase in backfill admit; do
  round=1
  while [ "$round" -le "$ROUNDS" ]; do
    printf '%s round %s (s, word/reference):' "$phase" "$round"
    if [ "$phase" = backfill ]; then pair backfill "$WORK/src.files" backfill_all fresh_backfill
    else
      pair admit "$WORK/cache.files" admit_all fresh_admit
      pair admit_vs_synced "$WORK/cache.files" admit_all fresh_admit copy_sync_hash
      pair admit_vs_dd "$WORK/cache.files" admit_all fresh_admit dd_each
    fi
    echo
    round=$((round + 1))
  done
  if [ "$phase" = backfill ]; then
    rm -rf "$WORK/copy" "$WORK/cache"
    backfill_all >/dev/null
    rm -rf "$WORK/src"
  fi
done
for row in admit:cp+sha256 backfill:cp+sha256 admit_vs_synced:cp+sha256+sync "admit_vs_dd:dd conv=fsync"; do
  name=${row%%:*}
  printf '%-15s speed vs %s (median of %s): %s\n' "$name" "${row#*:}" "$ROUNDS" "$(median "$WORK/r.$name")"
done
