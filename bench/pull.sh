#!/bin/sh
# Pull speed: `qor fetch` of a whole model (a synthetic checkpoint of many
# objects) from a hub whose presigned URLs point at nginx over TLS on
# loopback, into a fresh store, against `aria2c -x16 -j16` of the same URLs
# followed by `openssl dgst -sha256` of every file (qor verifies every
# object and admits it durably; aria2c only writes files). Each side is one
# whole process run, timed from the outside; qor's peak resident memory is
# reported beside the streams × 2 MiB the fetch budgets for.
#
# usage: bench/pull.sh [qor] [directory]
#   qor        the program (default build/release/qor; `make build-release`)
#   directory  where the stores and files go (default /tmp; should be ext4)
#   BLOCKS     environment: --blocks of the checkpoint (default 180, ~4 GiB in 64 MiB objects and small ones)
#   ROUNDS     environment: rounds, each running both sides (default 2)
#   PYTHON     environment: 1 also times Python's `pull` (bench/py_pull.py, with the build's python
#              directory beside the program) against `qor fetch`, both over plain HTTP from the same
#              nginx, since Python's pull takes no CA file (default 0)
#   PY_PRELOAD environment: LD_PRELOAD for the Python side alone, for a sanitizer build's module
#              (its ASan runtime and libstdc++; default none)
set -eu

QOR=${1:-build/release/qor}
BASE=${2:-/tmp}
BLOCKS=${BLOCKS:-180}
ROUNDS=${ROUNDS:-2}
PYTHON=${PYTHON:-0}
HERE=$(cd "$(dirname "$0")" && pwd)

[ -x "$QOR" ] || { echo "no executable $QOR (run make build-release)" >&2; exit 2; }
command -v aria2c >/dev/null || { echo "aria2c is missing (make deps installs aria2)" >&2; exit 2; }
BENCH_NAME=pull
. "$HERE/hub_model.sh"

# Both over plain HTTP, one whole process each: the interpreter's start
# counts on the Python side as the program's does on the other. Both must
# move the same bytes, or the comparison is of two different pulls.
best_plain=; best_py=
FILE_BYTES=$(find "$WORK/www" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
plain_round() {
  rm -rf "$WORK/store"
  "$QOR" store init "$WORK/store" >/dev/null
  sync
  t0=$(now)
  "$QOR" fetch "$WORK/store" bench/model@1 --hub "$HUB/plain" --lane main >/dev/null 2>&1
  t1=$(now)
  p=$(secs "$t0" "$t1")
  rm -rf "$WORK/store"
  "$QOR" store init "$WORK/store" >/dev/null
  sync
  t0=$(now)
  moved=$(PYTHONPATH="$(dirname "$QOR")/python" LD_PRELOAD="${PY_PRELOAD:-}" ASAN_OPTIONS=detect_leaks=0 \
    /usr/bin/python3 "$HERE/py_pull.py" "$WORK/store" "$HUB/plain" bench/model@1 main)
  t1=$(now)
  y=$(secs "$t0" "$t1")
  rm -rf "$WORK/store"
  [ "${moved% *}" = "$FILE_BYTES" ] || { echo "python pull moved ${moved% *} B of $FILE_BYTES B" >&2; exit 1; }
  echo "round $1 (plain HTTP): qor fetch ${p}s, python pull ${y}s (streams ${moved#* })"
  best_plain=$(awk -v a="${best_plain:-$p}" -v b="$p" 'BEGIN { print (b < a ? b : a) }')
  best_py=$(awk -v a="${best_py:-$y}" -v b="$y" 'BEGIN { print (b < a ? b : a) }')
}

echo "pull of $OBJECTS objects, $TOTAL B, nginx TLS on loopback, $(df -T "$WORK" | awk 'NR == 2 { print $2 }')"
best_qor=; best_aria=; peak=
for round in $(seq "$ROUNDS"); do
  rm -rf "$WORK/store" "$WORK/aria"
  "$QOR" store init "$WORK/store" >/dev/null
  sync
  t0=$(now)
  /usr/bin/time -f %M -o "$WORK/rss" "$QOR" fetch "$WORK/store" bench/model@1 --hub "$HUB/bench" --lane main \
    --ca-file "$WORK/ca.pem" --allow-hosts 127.0.0.1 >/dev/null 2>"$WORK/events"
  t1=$(now)
  q=$(secs "$t0" "$t1")
  streams=$(grep -o '"streams":[0-9]*' "$WORK/events" | tail -1 | cut -d: -f2)
  peak=$(cat "$WORK/rss")
  rm -rf "$WORK/store"
  sync
  mkdir "$WORK/aria"
  t0=$(now)
  aria2c -q -x16 -j16 -s16 -k1M --ca-certificate="$WORK/ca.pem" -d "$WORK/aria" -i "$WORK/urls.txt"
  openssl dgst -sha256 "$WORK"/aria/* >/dev/null
  t1=$(now)
  a=$(secs "$t0" "$t1")
  rm -rf "$WORK/aria"
  echo "round $round: qor fetch ${q}s (streams $streams, peak RSS ${peak} KiB), aria2c -x16 -j16 + openssl dgst ${a}s"
  if [ "$PYTHON" = 1 ]; then plain_round "$round"; fi
  best_qor=$(awk -v a="${best_qor:-$q}" -v b="$q" 'BEGIN { print (b < a ? b : a) }')
  best_aria=$(awk -v a="${best_aria:-$a}" -v b="$a" 'BEGIN { print (b < a ? b : a) }')
done
awk -v q="$best_qor" -v a="$best_aria" -v t="$TOTAL" 'BEGIN {
  printf "best: qor %.3fs (%.1f MiB/s), aria2c+dgst %.3fs (%.1f MiB/s): qor is %.2fx aria2c+dgst\n",
         q, t / 1048576 / q, a, t / 1048576 / a, a / q }'
if [ "$PYTHON" = 1 ]; then
  awk -v q="$best_plain" -v y="$best_py" 'BEGIN {
    printf "best over plain HTTP: qor %.3fs, python pull %.3fs: python takes %.3fx qor'"'"'s time\n", q, y, y / q }'
fi
