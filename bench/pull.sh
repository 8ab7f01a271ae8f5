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
#   PYTHON     environment: 1 also runs Python's `morvelin._quill.pull` against `qor fetch`, both over
#              plain HTTP from the same nginx (Python takes no CA file), from the build's python directory
#              beside the program (default 0)
set -eu

QOR=${1:-build/release/qor}
BASE=${2:-/tmp}
BLOCKS=${BLOCKS:-180}
ROUNDS=${ROUNDS:-2}
PYTHON=${PYTHON:-0}
HERE=$(cd "$(dirname "$0")" && pwd)
SERVER="$HERE/../tests/core/transport/scenario_server.py"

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
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

cd "$WORK"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=bench-ca \
  -keyout ca.key -out ca.pem 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 \
  -keyout server.key -out server.csr 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >ext.cnf
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf \
  -out server.pem 2>/dev/null
cd - >/dev/null

# The model: a synthetic checkpoint, its closure served by digest.
"$QOR" checkpoint write "$WORK/source" --blocks "$BLOCKS" >"$WORK/written.txt"
MANIFEST=$(sed -n 's/^ *manifest_id *sha256:\([0-9a-f]*\).*/\1/p' "$WORK/written.txt")
"$QOR" manifest walk "$WORK/source" "$MANIFEST" --refs "$WORK/refs.jsonl" >/dev/null
mkdir -p "$WORK/www" "$WORK/tmp"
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

PORT=$(free_port)
PLAIN=$(free_port)
T="$WORK/tmp"
cat >"$WORK/nginx.conf" <<CONF
daemon off; master_process off; worker_processes 1; pid $WORK/nginx.pid; error_log $WORK/error.log;
events { worker_connections 512; }
http { access_log off; sendfile on; keepalive_timeout 60s;
  client_body_temp_path $T; proxy_temp_path $T; fastcgi_temp_path $T; uwsgi_temp_path $T; scgi_temp_path $T;
  server { listen 127.0.0.1:$PORT ssl; ssl_certificate $WORK/server.pem; ssl_certificate_key $WORK/server.key;
           root $WORK/www; }
  server { listen 127.0.0.1:$PLAIN; root $WORK/www; } }
CONF
/usr/sbin/nginx -q -p "$WORK" -e "$WORK/error.log" -c "$WORK/nginx.conf" &
NGINX_PID=$!
BASE_URL="https://127.0.0.1:$PORT"
for _ in $(seq 100); do curl -s -o /dev/null --cacert "$WORK/ca.pem" "$BASE_URL/$MANIFEST" && break; sleep 0.05; done
ls "$WORK/www" | sed "s|^|$BASE_URL/|" >"$WORK/urls.txt"

python3 "$SERVER" >"$WORK/hub.port" &
HUB_PID=$!
for _ in $(seq 100); do [ -s "$WORK/hub.port" ] && break; sleep 0.05; done
HUB="http://127.0.0.1:$(head -1 "$WORK/hub.port")"
python3 - "$WORK" "$HUB" "$BASE_URL" "$PLAIN" <<'PY'
import json, sys, urllib.request
work, hub, base = sys.argv[1:4]
model = json.load(open(work + "/model.json"))
for name, objects in (("bench", base), ("plain", base.replace("https:", "http:").rsplit(":", 1)[0] + ":" + sys.argv[4])):
    model["object_base"] = objects
    urllib.request.urlopen(urllib.request.Request(hub + "/register/" + name, data=json.dumps(model).encode(),
                                                  method="POST")).read()
PY

# Both over plain HTTP: one whole process each, the interpreter's start
# included on the Python side.
best_plain=; best_py=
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
  PYTHONPATH="$(dirname "$QOR")/python" /usr/bin/python3 -c 'import sys, morvelin._quill as q
q.pull(q.Store.open(sys.argv[1]), sys.argv[2], "bench/model@1", lane="main")' "$WORK/store" "$HUB/plain"
  t1=$(now)
  y=$(secs "$t0" "$t1")
  rm -rf "$WORK/store"
  echo "round $1 (plain HTTP): qor fetch ${p}s, python pull ${y}s"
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
  [ "$PYTHON" = 1 ] && plain_round "$round"
  best_qor=$(awk -v a="${best_qor:-$q}" -v b="$q" 'BEGIN { print (b < a ? b : a) }')
  best_aria=$(awk -v a="${best_aria:-$a}" -v b="$a" 'BEGIN { print (b < a ? b : a) }')
done
awk -v q="$best_qor" -v a="$best_aria" -v t="$TOTAL" 'BEGIN {
  printf "best: qor %.3fs (%.1f MiB/s), aria2c+dgst %.3fs (%.1f MiB/s): qor is %.2fx aria2c+dgst\n",
         q, t / 1048576 / q, a, t / 1048576 / a, a / q }'
[ "$PYTHON" = 1 ] && awk -v q="$best_plain" -v y="$best_py" 'BEGIN {
  printf "best over plain HTTP: qor %.3fs, python pull %.3fs: python takes %.3fx qor'"'"'s time\n", q, y, y / q }'
exit 0
