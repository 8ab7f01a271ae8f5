#!/bin/sh
# Whole-process read times against `cat`, page cache warm: what a user
# waits for, start-up, store open, lease, buffers and exit included, not
# only the read clock that bench/read_words.sh compares.
#   - `qor read stream --no-digest` and `qor read fill --no-digest` of a
#     plain synthetic checkpoint (--blocks $BLOCKS, ~1.3 GiB at 24) against
#     one `cat` of all its blob files to /dev/null;
#   - `qor get --out -` of a 256 MiB object and of a 4 KiB object to
#     /dev/null against `cat` of the object's blob file.
# Each figure is a whole process timed by bench/programs/wall.cpp (fork to reap).
# Every round runs every command once, back to back, so a busy machine
# slows them alike; the report gives each command's median round and the
# ratio qor / cat (below 1: qor is faster). With QOR_BEFORE set to another
# build of qor, each round runs that one too, beside the same cat, so a
# change can be judged in one sitting; the two take turns at going first.
# Order matters on a virtual machine that hands freed memory back to its
# host: a large buffer is cheap for a process that follows one which just
# freed as much, and dear once the memory went back (tens of milliseconds
# per 16 MiB). PAUSE seconds before every timed command let each start
# with its memory handed back, as a command run now and then does.
# Targets: stream and fill <= 0.6 x cat; get of 256 MiB <= 1.0 x, of 4 KiB
# <= 1.2 x.
#
# usage: bench/read_process.sh [qor] [directory]
#   qor        the program (default build/release/qor; `make build-release`)
#   directory  where the store goes (default /tmp)
#   BLOCKS     environment: --blocks of the checkpoint (default 24)
#   ROUNDS     environment: rounds (default 11)
#   QOR_BEFORE environment: another qor to run beside it (optional)
#   PAUSE      environment: seconds to wait before each timed command (default 0)
set -eu

QOR=${1:-build/release/qor}
BASE=${2:-/tmp}
BLOCKS=${BLOCKS:-24}
ROUNDS=${ROUNDS:-11}
BEFORE=${QOR_BEFORE:-}
PAUSE=${PAUSE:-0}

. "$(dirname "$0")/read_store.sh"
"${CXX:-c++}" -std=c++20 -O2 -o "$WORK/wall" "$(dirname "$0")/programs/wall.cpp"

# One object of each size, put into the same store.
head -c 268435456 /dev/urandom >"$WORK/big"
head -c 4096 /dev/urandom >"$WORK/small"
big=$(sha256sum "$WORK/big" | cut -c1-64)
small=$(sha256sum "$WORK/small" | cut -c1-64)
"$QOR" put "$WORK/store" "$WORK/big" >/dev/null
"$QOR" put "$WORK/store" "$WORK/small" >/dev/null
rm -f "$WORK/big" "$WORK/small"
big_blob=$(find "$WORK/store/blobs" -name "$big")
small_blob=$(find "$WORK/store/blobs" -name "$small")
cat "$big_blob" "$small_blob" >/dev/null
blobs=$(cat "$WORK/files")

t() { sleep "$PAUSE"; "$WORK/wall" /dev/null "$@"; }
median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

labels="cat stream fill cat256 get256 cat4k get4k"
[ -n "$BEFORE" ] && labels="$labels stream.before fill.before get256.before get4k.before"
for l in $labels; do : >"$WORK/r.$l"; done

# The qor commands of one program, each timed into r.<label><suffix>.
words() {
  t "$1" read stream "$WORK/store" "$manifest" --no-digest >>"$WORK/r.stream$2"
  t "$1" read fill "$WORK/store" "$manifest" --no-digest >>"$WORK/r.fill$2"
  t "$1" get "$WORK/store" "$big" --out - >>"$WORK/r.get256$2"
  t "$1" get "$WORK/store" "$small" --out - >>"$WORK/r.get4k$2"
}

round=1
while [ "$round" -le "$ROUNDS" ]; do
  # shellcheck disable=SC2086
  t cat $blobs >>"$WORK/r.cat"
  t cat "$big_blob" >>"$WORK/r.cat256"
  t cat "$small_blob" >>"$WORK/r.cat4k"
  if [ -n "$BEFORE" ] && [ $((round % 2)) -eq 0 ]; then
    words "$BEFORE" ".before"
    words "$QOR" ""
  else
    words "$QOR" ""
    [ -n "$BEFORE" ] && words "$BEFORE" ".before"
  fi
  round=$((round + 1))
done

ms() { awk -v s="$(median "$WORK/r.$1")" 'BEGIN { printf "%8.1f ms", s * 1000 }'; }
ratio() { awk -v a="$(median "$WORK/r.$1")" -v b="$(median "$WORK/r.$2")" 'BEGIN { printf "%.2fx", a / b }'; }
echo "whole processes on $(stat -f -c %T "$WORK"), page cache warm, medians of $ROUNDS rounds" \
     "$PAUSE s apart (checkpoint --blocks $BLOCKS --plain: $(xargs cat <"$WORK/files" | wc -c) B in $(wc -l <"$WORK/files") blobs)"
echo "  cat of the checkpoint's blobs      $(ms cat)"
echo "  read stream --no-digest            $(ms stream)   $(ratio stream cat) cat (target <= 0.60x)"
echo "  read fill --no-digest              $(ms fill)   $(ratio fill cat) cat (target <= 0.60x)"
echo "  cat of a 256 MiB blob              $(ms cat256)"
echo "  get --out - of it                  $(ms get256)   $(ratio get256 cat256) cat (target <= 1.00x)"
echo "  cat of a 4 KiB blob                $(ms cat4k)"
echo "  get --out - of it                  $(ms get4k)   $(ratio get4k cat4k) cat (target <= 1.20x)"
if [ -n "$BEFORE" ]; then
  echo "  $BEFORE, the same rounds:"
  echo "    read stream --no-digest          $(ms stream.before)   $(ratio stream.before cat) cat"
  echo "    read fill --no-digest            $(ms fill.before)   $(ratio fill.before cat) cat"
  echo "    get --out - of 256 MiB           $(ms get256.before)   $(ratio get256.before cat256) cat"
  echo "    get --out - of 4 KiB             $(ms get4k.before)   $(ratio get4k.before cat4k) cat"
fi
