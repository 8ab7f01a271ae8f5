#!/bin/sh
# Whole-process wall time of `qor read stream` and `qor read fill` over a
# large synthetic checkpoint in the page cache, side by side with what a
# user would otherwise run over the same blob files:
#   --no-digest words  against `cat` of the blobs to /dev/null
#   digested words     against `openssl dgst -sha256` of the blobs
#   the default stream against a parallel pread (bench/programs/pread_files.cpp, as
#                      many threads as the stream has readers, 16 MiB reads
#                      into a 64 MiB destination, the default ring's size)
# Each round runs every pair back to back, alternating which goes first, so
# a busy machine slows both alike; the report gives the median of each
# pair's ratio (word / reference) over the rounds. Whole processes are
# timed: buffer set-up, lease and header included, as a user waits for them.
# Targets: no-digest words at most 0.6 of cat, digested words at most 1.2 of
# openssl, the default stream at least 0.9 of the pread's speed (a time
# ratio of at most 1/0.9).
#
# usage: bench/read_whole.sh [qor] [directory]
#   qor        the program (default build/release/qor; `make build-release`)
#   directory  where the store goes (default /tmp)
#   BLOCKS     environment: --blocks of the plain checkpoint (default 24, ~1.3 GiB)
#   ROUNDS     environment: rounds (default 7)
set -eu

QOR=${1:-build/release/qor}
BASE=${2:-/tmp}
BLOCKS=${BLOCKS:-24}
ROUNDS=${ROUNDS:-7}

. "$(dirname "$0")/read_store.sh"

now() { date +%s.%N; }
# Seconds one command takes, its output thrown away.
took() { a=$(now); "$@" >/dev/null 2>&1; b=$(now); awk -v a="$a" -v b="$b" 'BEGIN { print b - a }'; }
median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

cat_blobs() { xargs cat <"$WORK/files"; }
dgst_blobs() { xargs openssl dgst -sha256 <"$WORK/files"; }
pread_blobs() { xargs "$WORK/pread_files" 4 16777216 67108864 <"$WORK/files"; }

# pair NAME REFERENCE WORD...: one timed run of each, order alternating by round.
pair() {
  name=$1 ref=$2
  shift 2
  if [ $((round % 2)) -eq 0 ]; then w=$(took "$@"); r=$(took "$ref"); else r=$(took "$ref"); w=$(took "$@"); fi
  awk -v w="$w" -v r="$r" 'BEGIN { printf "%.3f\n", w / r }' >>"$WORK/r.$name"
  printf ' %s %.3f/%.3f' "$name" "$w" "$r"
}

round=1
while [ "$round" -le "$ROUNDS" ]; do
  printf 'round %s (s, word/reference):' "$round"
  pair stream_cat cat_blobs "$QOR" read stream "$WORK/store" "$manifest" --no-digest
  pair fill_cat cat_blobs "$QOR" read fill "$WORK/store" "$manifest" --no-digest
  pair stream_dgst dgst_blobs "$QOR" read stream "$WORK/store" "$manifest"
  pair fill_dgst dgst_blobs "$QOR" read fill "$WORK/store" "$manifest"
  pair stream_pread pread_blobs "$QOR" read stream "$WORK/store" "$manifest" --no-digest
  echo
  round=$((round + 1))
done

echo "median time ratios over $ROUNDS rounds (load: $(cut -d' ' -f1-3 /proc/loadavg)):"
for name in stream_cat fill_cat stream_dgst fill_dgst stream_pread; do
  echo "  $name $(median "$WORK/r.$name")"
done
