#!/bin/sh
# Small-object admission rate: COUNT (default 10,000) distinct 4 KiB files
# put from 16 Python threads (`Store.put_file`, each returning only once its
# object is durable) against `ostree commit` of the same directory into a
# fresh bare repository, each as one whole process side by side
# (bench/pair.sh). Every run writes into a store or repository of its own made
# inside the timed command, so neither side meets a warm target.
#
# ostree writes its objects unsynced and syncs the filesystem once before it
# returns; the store syncs every object's file and fan-out directory and the
# catalog before that object's put returns. The syncs each side made in one
# run are counted with strace and printed after the timing.
#
# usage: bench/small_puts.sh [build] [directory]
#   build      the release build holding python/ (default build/release)
#   directory  where the stores go (default /tmp, ext4 on these machines)
#   COUNT, RUNS, THREADS  environment (defaults 10000, 5, 16)
set -eu

BUILD=${1:-build/release}
BASE=${2:-/tmp}
COUNT=${COUNT:-10000}
RUNS=${RUNS:-5}
THREADS=${THREADS:-16}
PYDIR=$(cd "$BUILD/python" && pwd)

command -v ostree >/dev/null || { echo "no ostree (make deps)" >&2; exit 2; }
WORK=$(mktemp -d "$BASE/small-puts.XXXXXX")
trap 'chmod -R u+w "$WORK" 2>/dev/null; rm -rf "$WORK"' EXIT INT TERM

python3 "$(dirname "$0")/many_objects.py" "$WORK/src" "$COUNT" >/dev/null

cat >"$WORK/put.py" <<'PY'
import os, sys, tempfile, threading
from morvelin._quill import Store
src, base, threads = sys.argv[1], sys.argv[2], int(sys.argv[3])
store = Store.init(tempfile.mkdtemp(dir=base, prefix="store."))
names = sorted(os.listdir(src))
admitted = 0
lock = threading.Lock()
def work(k):
    global admitted
    n = 0
    for name in names[k::threads]:
        if store.put_file(os.path.join(src, name))["admitted"]:
            n += 1
    with lock:
        admitted += n
ts = [threading.Thread(target=work, args=(k,)) for k in range(threads)]
for t in ts: t.start()
for t in ts: t.join()
assert admitted == len(names), admitted
PY

cat >"$WORK/ostree.sh" <<'SH'
set -eu
repo=$(mktemp -d "$2/repo.XXXXXX")
ostree init --repo="$repo" --mode=bare
ostree commit --repo="$repo" --branch=bench --tree=dir="$1" >/dev/null
SH

mkdir "$WORK/runs"
export PYTHONPATH="$PYDIR"
. "$(dirname "$0")/pair.sh"
pair "$RUNS" "/usr/bin/python3 $WORK/put.py $WORK/src $WORK/runs $THREADS" "sh $WORK/ostree.sh $WORK/src $WORK/runs"

# One traced run of each: the sync calls it made.
syncs() {
  strace -f -c -e trace=fsync,fdatasync,syncfs,sync,sync_file_range -o "$WORK/trace" "$@" >/dev/null
  awk '$NF ~ /^(fsync|fdatasync|syncfs|sync|sync_file_range)$/ { printf "%s %s  ", $NF, $4 }' "$WORK/trace"
  echo
}
echo "syncs of one store run:  $(syncs /usr/bin/python3 "$WORK/put.py" "$WORK/src" "$WORK/runs" "$THREADS")"
echo "syncs of one ostree run: $(syncs sh "$WORK/ostree.sh" "$WORK/src" "$WORK/runs")"
