#!/bin/sh
# A dry collection of a store where nothing is collectable against the
# census of the same store, each as one whole process side by side
# (bench/pair.sh: `qor gc --dry-run` ÷ `qor repo usage`): COUNT (default
# 100,000) distinct 4 KiB objects admitted by `qor fill`, all kept by tree
# roots imported from Python, so the dry run reads every retainer and
# plans against the full census and finds nothing to remove. Target: the
# dry run within 2× the census's time.
#
# usage: bench/gc_dry_run.sh [build] [directory]
#   build      the release build holding qor and python/ (default build/release)
#   directory  where the store goes (default /tmp)
#   COUNT, RUNS  environment (defaults 100000, 7)
set -eu

BUILD=${1:-build/release}
BASE=${2:-/tmp}
COUNT=${COUNT:-100000}
RUNS=${RUNS:-7}
QOR="$BUILD/qor"
[ -x "$QOR" ] || { echo "no executable $QOR (run make build-release)" >&2; exit 2; }
PYDIR=$(cd "$BUILD/python" && pwd)
WORK=$(mktemp -d "$BASE/gc-dry-run.XXXXXX")
trap 'chmod -R u+w "$WORK" 2>/dev/null; rm -rf "$WORK"' EXIT INT TERM

python3 "$(dirname "$0")/many_objects.py" "$WORK/src" "$COUNT" >"$WORK/list"
"$QOR" store init "$WORK/store" >/dev/null
"$QOR" fill "$WORK/store" "$WORK/list" >/dev/null
# Tree roots keeping every object.
PYTHONPATH="$PYDIR" python3 - "$WORK/store" "$WORK/list" <<'PY'
import hashlib, json, os, sys
import morvelin._quill as q
store = q.Store.open(sys.argv[1])
rows, files = [], []
for line in open(sys.argv[2]):
    digest, length, path = line.split()
    name = f"objects/{os.path.basename(path)}.bin"
    rows.append({"blob": {"length": int(length), "sha256": digest}, "kind": "file", "path": name})
    files.append((name, path))
rows.sort(key=lambda r: r["path"])
files.sort()
# A tree root's document is capped at 1 MiB (about 10,000 object
# references), so the objects go into trees of 8,000 under owners of
# their own.
step = 8000
for k in range(0, len(rows), step):
    doc = json.dumps({"entries": rows[k:k + step]}, separators=(",", ":"), sort_keys=True).encode()
    owner = "sha256:" + hashlib.sha256(f"bench-owner-{k // step}".encode()).hexdigest()
    store.import_tree(owner, doc, files[k:k + step])
PY
rm -rf "$WORK/src"

out=$("$QOR" gc "$WORK/store" --dry-run)
echo "dry run: $out"
case "$out" in
  "would reclaim 0 B in 0 objects"*) ;;
  *) echo "the dry run found something to collect" >&2; exit 1 ;;
esac
. "$(dirname "$0")/pair.sh"
pair "$RUNS" "$QOR gc $WORK/store --dry-run" "$QOR repo usage $WORK/store --rows /dev/null"
