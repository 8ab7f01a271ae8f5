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
SERVER="$HERE/../tests/core/transport/scenario_server.py"
. "$HERE/tls_nginx.sh"

[ -x "$QOR" ] || { echo "no executable $QOR (run make build-release)" >&2; exit 2; }
command -v aria2c >/dev/null || { echo "aria2c is missing (make deps installs aria2)" >&2; exit 2; }
WORK=$(mktemp -d "$BASE/pull-bench.XXXXXX")
NGINX_PID=
HUB_PID=
cleanup() {
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null
  [ -n "$HUB_PID" ] && kill "$HUB_PID" 2>/dev/null
  chmod -R u+w "$WORK" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

tls_ca

# The model: a synthetic checkpoint, its closure served by digest.
"$QOR" checkpoint write "$WORK/source" --blocks "$BLOCKS" >"$WORK/written.txt"
MANIFEST=$(sed -n 's/^ *manifest_id *sha256:\([0-9a-f]*\).*/\1/p' "$WORK/written.txt")
"$QOR" manifest walk "$WORK/source" "$MANIFEST" --refs "$WORK/refs.jsonl" >/dev/null
mkdir -p "$WORK/www"
python3 - "$WORK" "$MANIFEST" <<'PY'
import json, os, sys
work, manifest = sys.argv[1], sys.argv[2]
src = os.path.join(work, "source")
mpath = os.path.join(src, "manifests", manifest[:2], manifest[2:4], manifest + ".json")
refs, files = [], {manifest: mpath}
for line in open(os.path.join(work, "refs.jsonl")):
    r = json.loads(line)
    if r["sha256"] == manifest:
        continue
    refs.append(r)
    files[r["sha256"]] = os.path.join(src, "blobs", r["sha256"][:2], r["sha256"][2:4], r["sha256"])
for h, p in files.items():
    os.link(p, os.path.join(work, "www", h))
json.dump({"model": "bench/model", "release": "1", "manifest": {"sha256": manifest, "length": os.path.getsize(mpath)},
           "objects": refs, "files": files, "presign_max_digests": 64}, open(os.path.join(work, "model.json"), "w"))
PY
OBJECTS=$(ls "$WORK/www" | wc -l)
TOTAL=$(du -sb "$WORK/www" | cut -f1)

tls_nginx "$WORK/www" 512
wait_for "$BASE_URL/$MANIFEST"
ls "$WORK/www" | sed "s|^|$BASE_URL/|" >"$WORK/urls.txt"

python3 "$SERVER" >"$WORK/hub.port" &
HUB_PID=$!
for _ in $(seq 100); do [ -s "$WORK/hub.port" ] && break; sleep 0.05; done
HUB="http://127.0.0.1:$(head -1 "$WORK/hub.port")"
python3 - "$WORK" "$HUB" "$BASE_URL" <<'PY'
import json, sys, urllib.request
work, hub, base = sys.argv[1:]
model = json.load(open(work + "/model.json"))
model["object_base"] = base
urllib.request.urlopen(urllib.request.Request(hub + "/register/bench", data=json.dumps(model).encode(),
                                              method="POST")).read()
PY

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
