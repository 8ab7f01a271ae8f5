# The set-up the transfer benchmarks share, sourced by them: a scratch
# directory under $BASE (removed on exit), a test CA, a synthetic checkpoint
# of $BLOCKS blocks written with $QOR whose closure nginx serves over TLS on
# loopback, and the scenario hub registered as "$HUB/bench" with presigned
# URLs pointing at nginx. Leaves WORK, HUB, MANIFEST, OBJECTS, TOTAL, and
# the helpers now and secs.
WORK=$(mktemp -d "$BASE/${BENCH_NAME:-transfer}-bench.XXXXXX")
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
. "$HERE/tls_nginx.sh"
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

python3 "$HERE/../tests/core/transport/scenario_server.py" >"$WORK/hub.port" &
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

