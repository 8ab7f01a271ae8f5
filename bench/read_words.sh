#!/bin/sh
# Read throughput of `qor read stream` and `qor read fill` over a large
# synthetic checkpoint whose blob files are in the page cache, against two
# references reading the same files: `cat` to /dev/null (one process, one
# thread) and a parallel pread loop (bench/programs/pread_files.cpp) with as many
# threads as the words have readers, 16 MiB reads (the default window) into
# a destination of the word's own size: 4 x 16 MiB for the stream's ring,
# 256 MiB for the fill buffer. The stream also runs with 8 slots (against a
# pread into 128 MiB): its readers deliver in plan order, so with as many
# slots as readers a reader that finished early waits for the slowest batch
# in flight to be consumed, and spare slots let it read ahead instead. In a
# plain checkpoint that matters: batches are packed greedily, so a
# window-sized item followed by a small inline part leaves a near-empty
# batch (106 batches for 80 slots of bytes at --blocks 24), each holding a
# slot while reading almost nothing. The words' own figures are used ("filled:
# ... B (... B disk leg) in N ms"): the read clock, without the digest (run
# with --no-digest), the lease or the header. Every round runs every reader
# once, back to back, so a busy machine slows them alike; the report gives
# each reader's median round. Target: each word at least 0.9 of its pread.
#
# usage: bench/read_words.sh [qor] [directory]
#   qor        the program (default build/release/qor; `make build-release`)
#   directory  where the store goes (default /tmp)
#   BLOCKS     environment: --blocks of the plain checkpoint (default 24, ~1.3 GiB)
#   ROUNDS     environment: rounds (default 9)
#   WORKERS    environment: --workers of the words and pread threads (default 4)
set -eu

QOR=${1:-build/release/qor}
BASE=${2:-/tmp}
BLOCKS=${BLOCKS:-24}
ROUNDS=${ROUNDS:-9}
WORKERS=${WORKERS:-4}

. "$(dirname "$0")/read_store.sh"
file_bytes=$(xargs cat <"$WORK/files" | wc -c)

now() { date +%s.%N; }
mib_s() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.0f", b / 1048576 / s }'; }
# Disk-leg bytes and read seconds of a word's "filled:" line.
filled() { sed -n 's/^filled: .* (\([0-9]*\) B disk leg) in \([0-9]*\) ms$/\1 \2/p' "$1" | awk '{ print $1, $2 / 1000 }'; }
pread() { set -- $(xargs "$WORK/pread_files" "$WORKERS" 16777216 "$1" <"$WORK/files"); mib_s "$1" "$2"; }
median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

: >"$WORK/r.stream"; : >"$WORK/r.stream8"; : >"$WORK/r.fill"; : >"$WORK/r.cat"
: >"$WORK/r.pread64"; : >"$WORK/r.pread128"; : >"$WORK/r.pread256"
round=1
while [ "$round" -le "$ROUNDS" ]; do
  "$QOR" read stream "$WORK/store" "$manifest" --workers "$WORKERS" --no-digest >"$WORK/out"
  set -- $(filled "$WORK/out"); leg=$1; s=$(mib_s "$1" "$2")
  p64=$(pread 67108864)
  "$QOR" read stream "$WORK/store" "$manifest" --workers "$WORKERS" --slots 8 --no-digest >"$WORK/out"
  set -- $(filled "$WORK/out"); s8=$(mib_s "$1" "$2")
  p128=$(pread 134217728)
  "$QOR" read fill "$WORK/store" "$manifest" --workers "$WORKERS" --no-digest >"$WORK/out"
  set -- $(filled "$WORK/out"); f=$(mib_s "$1" "$2")
  p256=$(pread 268435456)
  c0=$(now); xargs cat <"$WORK/files" >/dev/null; c1=$(now)
  c=$(mib_s "$file_bytes" "$(awk -v a="$c1" -v b="$c0" 'BEGIN { print a - b }')")
  echo "$s" >>"$WORK/r.stream"; echo "$f" >>"$WORK/r.fill"; echo "$c" >>"$WORK/r.cat"
  echo "$p64" >>"$WORK/r.pread64"; echo "$p256" >>"$WORK/r.pread256"
  echo "$s8" >>"$WORK/r.stream8"; echo "$p128" >>"$WORK/r.pread128"
  echo "round $round: stream $s, pread into 64 MiB $p64, stream 8 slots $s8, pread into 128 MiB $p128," \
       "fill $f, pread into 256 MiB $p256, cat $c (MiB/s)"
  round=$((round + 1))
done

s=$(median "$WORK/r.stream"); f=$(median "$WORK/r.fill"); c=$(median "$WORK/r.cat")
p64=$(median "$WORK/r.pread64"); p256=$(median "$WORK/r.pread256")
s8=$(median "$WORK/r.stream8"); p128=$(median "$WORK/r.pread128")
echo "read words on $(stat -f -c %T "$WORK"), page cache warm: $leg B disk leg, $file_bytes B of blob files" \
     "(--blocks $BLOCKS --plain), $WORKERS readers, medians of $ROUNDS rounds"
echo "  read stream (4 x 16 MiB ring)   $s MiB/s"
echo "  pread x$WORKERS into 64 MiB            $p64 MiB/s"
echo "  read stream --slots 8           $s8 MiB/s"
echo "  pread x$WORKERS into 128 MiB           $p128 MiB/s"
echo "  read fill (256 MiB ring)        $f MiB/s"
echo "  pread x$WORKERS into 256 MiB           $p256 MiB/s"
echo "  cat                             $c MiB/s"
awk -v s="$s" -v e="$s8" -v f="$f" -v a="$p64" -v c="$p128" -v b="$p256" \
  'BEGIN { printf "  ratio   stream %.2fx, stream with 8 slots %.2fx, fill %.2fx their parallel pread (target >= 0.90)\n",
           s / a, e / c, f / b }'
