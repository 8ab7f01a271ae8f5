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
# The model is SIZE_MIB of blobs of 64 MiB each (the segment size), one qor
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
took() { a=$(now); "$@" >/dev/null 2>&1; b=$(now); awk -v a="$a" -v b="$b" 'BEGIN { print b - a }'; }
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
# The full cache the admit rounds read from.
while read -r d len; do "$QOR" repo-cache backfill "$WORK/cache" "$WORK/src" blob "$d" "$len" >/dev/null; done <"$WORK/objects"
awk -v c="$WORK/cache" '{ print c "/blobs/" substr($1, 1, 2) "/" substr($1, 3, 2) "/" $1 }' "$WORK/objects" >"$WORK/cache.files"
awk -v c="$WORK/src" '{ print c "/blobs/" substr($1, 1, 2) "/" substr($1, 3, 2) "/" $1 }' "$WORK/objects" >"$WORK/src.files"

admit_all() { while read -r d len; do "$QOR" repo-cache admit "$WORK/cache" "$WORK/dst" blob "$d" "$len"; done <"$WORK/objects"; }
backfill_all() { while read -r d len; do "$QOR" repo-cache backfill "$WORK/fill" "$WORK/src" blob "$d" "$len"; done <"$WORK/objects"; }
copy_hash() { mkdir -p "$WORK/copy" && xargs -I{} cp --reflink=never {} "$WORK/copy/" <"$1" && openssl dgst -sha256 "$WORK/copy"/* ; }

fresh() { rm -rf "$WORK/dst" "$WORK/fill" "$WORK/copy"; "$QOR" store init "$WORK/dst" >/dev/null; }

# pair NAME FILES WORD: one timed run of each, order alternating by round.
pair() {
  name=$1 files=$2 word=$3
  fresh
  if [ $((round % 2)) -eq 0 ]; then w=$(took "$word"); r=$(took copy_hash "$files"); else r=$(took copy_hash "$files"); w=$(took "$word"); fi
  awk -v w="$w" -v r="$r" 'BEGIN { printf "%.3f\n", r / w }' >>"$WORK/r.$name"
  printf ' %s %.2f/%.2f' "$name" "$w" "$r"
}

round=1
while [ "$round" -le "$ROUNDS" ]; do
  printf 'round %s (s, word/reference):' "$round"
  pair admit "$WORK/cache.files" admit_all
  pair backfill "$WORK/src.files" backfill_all
  echo
  round=$((round + 1))
done
for name in admit backfill; do
  printf '%-9s speed vs cp+sha256 (median of %s): %s\n' "$name" "$ROUNDS" "$(median "$WORK/r.$name")"
done
