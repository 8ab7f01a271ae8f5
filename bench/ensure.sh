#!/bin/sh
# Ensure against fetch: `qor ensure` of a whole model (the pull benchmark's
# synthetic checkpoint, served by nginx over TLS on loopback through the
# scenario hub) against `qor fetch` of it into a fresh store, each one whole
# process run timed from the outside; then three `qor ensure` processes of
# the same model at once into one fresh store, which must move its bytes
# once (the bytes each one fetched, from its result line, add up to the
# model's size).
#
# usage: bench/ensure.sh [qor] [directory]
#   qor        the program (default build/release/qor; `make build-release`)
#   directory  where the stores and files go (default /tmp; should be ext4)
#   BLOCKS     environment: --blocks of the checkpoint (default 180, ~4 GiB)
#   ROUNDS     environment: rounds, each running both sides (default 2)
set -eu

QOR=${1:-build/release/qor}
BASE=${2:-/tmp}
BLOCKS=${BLOCKS:-180}
ROUNDS=${ROUNDS:-2}
HERE=$(cd "$(dirname "$0")" && pwd)

[ -x "$QOR" ] || { echo "no executable $QOR (run make build-release)" >&2; exit 2; }
BENCH_NAME=ensure
. "$HERE/hub_model.sh"

FLAGS="--hub $HUB/bench --lane main --ca-file $WORK/ca.pem --allow-hosts 127.0.0.1"
timed() {
  rm -rf "$WORK/store"
  "$QOR" store init "$WORK/store" >/dev/null
  sync
  t0=$(now)
  "$@" >/dev/null 2>&1
  t1=$(now)
  secs "$t0" "$t1"
}
echo "ensure of $OBJECTS objects, $TOTAL B, nginx TLS on loopback, $(df -T "$WORK" | awk 'NR == 2 { print $2 }')"
best_e=; best_f=
for round in $(seq "$ROUNDS"); do
  # shellcheck disable=SC2086
  e=$(timed "$QOR" ensure "$WORK/store" bench/model@1 $FLAGS)
  # shellcheck disable=SC2086
  f=$(timed "$QOR" fetch "$WORK/store" bench/model@1 $FLAGS)
  echo "round $round: qor ensure ${e}s, qor fetch ${f}s"
  best_e=$(awk -v a="${best_e:-$e}" -v b="$e" 'BEGIN { print (b < a ? b : a) }')
  best_f=$(awk -v a="${best_f:-$f}" -v b="$f" 'BEGIN { print (b < a ? b : a) }')
done
awk -v e="$best_e" -v f="$best_f" 'BEGIN { printf "best: ensure %.3fs, fetch %.3fs: ensure/fetch %.3f\n", e, f, e / f }'

rm -rf "$WORK/store"
"$QOR" store init "$WORK/store" >/dev/null
t0=$(now)
pids=
for i in 1 2 3; do
  # shellcheck disable=SC2086
  "$QOR" ensure "$WORK/store" bench/model@1 $FLAGS >"$WORK/three.$i" 2>&1 &
  pids="$pids $!"
done
# Only the three: nginx and the hub run in the background too.
# shellcheck disable=SC2086
wait $pids
t1=$(now)
moved=$(cat "$WORK"/three.* | python3 -c '
import json, sys
rows = [json.loads(l) for l in sys.stdin if l.startswith("{\"event\":\"ensure.result")]
print(len(rows), sum(r["bytes_fetched"] for r in rows), sum(r["joined"] for r in rows))')
set -- $moved
echo "three ensures at once: $(secs "$t0" "$t1")s, $1 results, $2 B fetched of $TOTAL B served, $3 joined"
