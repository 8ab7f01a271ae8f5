#!/bin/sh
# Read throughput of `qor read stream` and `qor read fill` over a large
# synthetic checkpoint whose blob files are in the page cache, against two
# references reading the same files: `cat` to /dev/null (one process, one
# thread) and a parallel pread loop (bench/pread_files.cpp: the same number
# of threads, chunks of one slot, each thread into its own reused buffer).
# The words' own figures are used ("filled: ... B (... B disk leg) in N ms"):
# the read clock, without the digest (run with --no-digest), the lease or
# the header. Target: both words at least 0.9 of the parallel pread rate.
#
# usage: bench/read_words.sh [qor] [directory]
#   qor        the program (default build/release/qor; `make build-release`)
#   directory  where the store goes (default /tmp)
#   BLOCKS     environment: --blocks of the plain checkpoint (default 24, ~1.3 GiB)
#   ROUNDS     environment: rounds, each running every reader once (default 5)
#   WORKERS    environment: --workers of the words and pread threads (default 4)
set -eu

QOR=${1:-build/release/qor}
BASE=${2:-/tmp}
BLOCKS=${BLOCKS:-24}
ROUNDS=${ROUNDS:-5}
WORKERS=${WORKERS:-4}
CXX=${CXX:-c++}
HERE=$(dirname "$0")

[ -x "$QOR" ] || { echo "no executable $QOR (run make build-release)" >&2; exit 2; }
WORK=$(mktemp -d "$BASE/read-bench.XXXXXX")
trap 'chmod -R u+w "$WORK" 2>/dev/null; rm -rf "$WORK"' EXIT INT TERM

"$CXX" -std=c++20 -O2 -pthread -o "$WORK/pread_files" "$HERE/pread_files.cpp"
"$QOR" checkpoint write "$WORK/store" --blocks "$BLOCKS" --plain >"$WORK/written"
manifest=$(sed -n 's/^  manifest_id     sha256:\([0-9a-f]*\)$/\1/p' "$WORK/written")
[ -n "$manifest" ] || { cat "$WORK/written" >&2; exit 1; }
# The store holds this checkpoint alone: its blobs are the files to read.
find "$WORK/store/blobs" -type f | sort >"$WORK/files"
file_bytes=$(xargs cat <"$WORK/files" | wc -c)
xargs cat <"$WORK/files" >/dev/null   # into the page cache

now() { date +%s.%N; }
add() { awk -v a="$1" -v b="$2" 'BEGIN { print a + b }'; }
mib_s() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.0f", b / 1048576 / s }'; }
# Disk-leg bytes and read milliseconds of a word's "filled:" line.
filled() { sed -n 's/^filled: .* (\([0-9]*\) B disk leg) in \([0-9]*\) ms$/\1 \2/p' "$1"; }

stream_s=0; fill_s=0; cat_s=0; pread_s=0; leg=0
round=1
while [ "$round" -le "$ROUNDS" ]; do
  "$QOR" read stream "$WORK/store" "$manifest" --workers "$WORKERS" --no-digest >"$WORK/stream"
  set -- $(filled "$WORK/stream"); leg=$1; s_ms=$2
  "$QOR" read fill "$WORK/store" "$manifest" --workers "$WORKERS" --no-digest >"$WORK/fill"
  set -- $(filled "$WORK/fill"); f_ms=$2
  c0=$(now); xargs cat <"$WORK/files" >/dev/null; c1=$(now)
  set -- $(xargs "$WORK/pread_files" "$WORKERS" 16777216 <"$WORK/files"); p_bytes=$1; p_s=$2
  c_s=$(awk -v a="$c1" -v b="$c0" 'BEGIN { print a - b }')
  stream_s=$(add "$stream_s" "$(awk -v m="$s_ms" 'BEGIN { print m / 1000 }')")
  fill_s=$(add "$fill_s" "$(awk -v m="$f_ms" 'BEGIN { print m / 1000 }')")
  cat_s=$(add "$cat_s" "$c_s"); pread_s=$(add "$pread_s" "$p_s")
  echo "round $round: stream $(mib_s "$leg" "$(awk -v m="$s_ms" 'BEGIN { print m / 1000 }')") MiB/s," \
       "fill $(mib_s "$leg" "$(awk -v m="$f_ms" 'BEGIN { print m / 1000 }')") MiB/s," \
       "cat $(mib_s "$file_bytes" "$c_s") MiB/s, pread x$WORKERS $(mib_s "$p_bytes" "$p_s") MiB/s"
  round=$((round + 1))
done

s=$(mib_s "$((leg * ROUNDS))" "$stream_s"); f=$(mib_s "$((leg * ROUNDS))" "$fill_s")
c=$(mib_s "$((file_bytes * ROUNDS))" "$cat_s"); p=$(mib_s "$((file_bytes * ROUNDS))" "$pread_s")
echo "read words on $(stat -f -c %T "$WORK"), page cache warm: $leg B disk leg of $file_bytes B of blob files" \
     "(--blocks $BLOCKS --plain), $ROUNDS rounds, $WORKERS readers"
echo "  read stream  $s MiB/s"
echo "  read fill    $f MiB/s"
echo "  cat          $c MiB/s"
echo "  pread x$WORKERS     $p MiB/s"
awk -v s="$s" -v f="$f" -v p="$p" 'BEGIN { printf "  ratio        stream %.2fx, fill %.2fx the parallel pread (target >= 0.90)\n", s / p, f / p }'
