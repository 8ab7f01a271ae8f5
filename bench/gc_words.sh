#!/bin/sh
# Collection speed: `qor gc` removing N unreferenced 4 KiB objects (default
# 100,000) against `find blobs -type f -delete` on a copy of the same tree,
# each as one whole process, side by side. The objects are admitted through
# `qor fill`, so each has its verification row in the catalog; after the
# collection the script checks that no row outlived its file (the catalog
# is kept in step, which `find` does not do). Target: gc at least 0.5 of
# find's speed.
#
# usage: bench/gc_words.sh [qor] [directory]
#   qor        the program (default build/release/qor; `make build-release`)
#   directory  where the stores go (default /tmp)
#   COUNT      environment: number of objects (default 100000)
set -eu

QOR=${1:-build/release/qor}
BASE=${2:-/tmp}
COUNT=${COUNT:-100000}

[ -x "$QOR" ] || { echo "no executable $QOR (run make build-release)" >&2; exit 2; }
WORK=$(mktemp -d "$BASE/gc-bench.XXXXXX")
trap 'chmod -R u+w "$WORK" 2>/dev/null; rm -rf "$WORK"' EXIT INT TERM

now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

# N distinct 4 KiB files and the fill list "<sha256> <length> <path>".
python3 "$(dirname "$0")/many_objects.py" "$WORK/src" "$COUNT" >"$WORK/list"

"$QOR" store init "$WORK/store" >/dev/null
"$QOR" fill "$WORK/store" "$WORK/list" >/dev/null
rm -rf "$WORK/src"
cp -a "$WORK/store" "$WORK/copy"
sync

t0=$(now); find "$WORK/copy/blobs" -type f -delete; t1=$(now)
find_s=$(secs "$t0" "$t1")
t0=$(now); "$QOR" gc "$WORK/store" >"$WORK/gc.out"; t1=$(now)
gc_s=$(secs "$t0" "$t1")
left=$(find "$WORK/store/blobs" -type f | wc -l)
rows=$(python3 -c 'import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute("SELECT count(*) FROM morvelin_verified_blobs").fetchone()[0])' "$WORK/store/morvelin.sqlite")
echo "gc:   $(cat "$WORK/gc.out")"
echo "      $left blob files and $rows verification rows left"
echo "find: ${find_s}s   qor gc: ${gc_s}s   speed of gc relative to find: $(awk -v f="$find_s" -v g="$gc_s" 'BEGIN { printf "%.2f", f / g }')x (target >= 0.5)"
