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
set -eu

QOR=${1:-build/release/qor}
BASE=${2:-/tmp}
BLOCKS=${BLOCKS:-180}
ROUNDS=${ROUNDS:-2}
HERE=$(cd "$(dirname "$0")" && pwd)

[ -x "$QOR" ] || { echo "no executable $QOR (run make build-release)" >&2; exit 2; }
command -v aria2c >/dev/null || { echo "aria2c is missing (make deps installs aria2)" >&2; exit 2; }
BENCH_NAME=pull
. "$HERE/hub_model.sh"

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
  best_qor=$(awk -v a="${best_qor:-$q}" -v b="$q" 'BEGIN { print (b < a ? b : a) }')
  best_aria=$(awk -v a="${best_aria:-$a}" -v b="$a" 'BEGIN { print (b < a ? b : a) }')
done
awk -v q="$best_qor" -v a="$best_aria" -v t="$TOTAL" 'BEGIN {
  printf "best: qor %.3fs (%.1f MiB/s), aria2c+dgst %.3fs (%.1f MiB/s): qor is %.2fx aria2c+dgst\n",
         q, t / 1048576 / q, a, t / 1048576 / a, a / q }'
