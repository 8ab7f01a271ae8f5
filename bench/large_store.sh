#!/bin/sh
# Flat as the store grows: the same questions asked of a store of SMALL
# (default 1,000) and of LARGE (default 100,000) distinct 4 KiB objects,
# each as one whole process side by side (bench/pair.sh: large ÷ small):
# `store info`, `contains`, `get` of one 4 KiB object, and Python
# `Store.open`. Then `scrub --rate 0.1` of the large store against the same
# scrub by OLD_QOR (an earlier build, when given) on a copy of it.
# Targets: each large ÷ small within 1.5, `store info` of the large store
# under 50 ms, scrub at least 3× as fast as before.
#
# usage: bench/large_store.sh [build] [directory]
#   build      the release build (default build/release)
#   directory  where the stores go (default /tmp)
#   SMALL, LARGE, RUNS, OLD_QOR  environment
set -eu

BUILD=${1:-build/release}
BASE=${2:-/tmp}
SMALL=${SMALL:-1000}
LARGE=${LARGE:-100000}
RUNS=${RUNS:-7}
QOR="$BUILD/qor"
PYDIR=$(cd "$BUILD/python" && pwd)
[ -x "$QOR" ] || { echo "no executable $QOR (run make build-release)" >&2; exit 2; }
WORK=$(mktemp -d "$BASE/large-store.XXXXXX")
trap 'chmod -R u+w "$WORK" 2>/dev/null; rm -rf "$WORK"' EXIT INT TERM

# A store of N distinct 4 KiB objects admitted by `qor fill`.
make_store() {
  python3 "$(dirname "$0")/many_objects.py" "$WORK/src-$1" "$1" >"$WORK/list-$1"
  "$QOR" store init "$WORK/store-$1" >/dev/null
  "$QOR" fill "$WORK/store-$1" "$WORK/list-$1" >/dev/null
  rm -rf "$WORK/src-$1"
}
make_store "$SMALL"
make_store "$LARGE"
small="$WORK/store-$SMALL"
large="$WORK/store-$LARGE"
# The same object (the first one) in both.
id=$(head -n 1 "$WORK/list-$SMALL" | cut -d' ' -f1)

side() {
  echo "== $1"
  pair "$RUNS" "$2" "$3"
}
. "$(dirname "$0")/pair.sh"
side "store info (large vs small)" "$QOR store info $large" "$QOR store info $small"
side "contains (large vs small)" "$QOR contains $large $id" "$QOR contains $small $id"
side "get 4 KiB (large vs small)" "$QOR get $large $id --out /dev/null" "$QOR get $small $id --out /dev/null"
export PYTHONPATH="$PYDIR"
open_py="/usr/bin/python3 -c 'import sys; from morvelin._quill import Store; Store.open(sys.argv[1])'"
side "python Store.open (large vs small)" "$open_py $large" "$open_py $small"
"$QOR" store info "$large" | sed -n 2p

if [ -n "${OLD_QOR:-}" ]; then
  cp -a "$large" "$WORK/copy"
  sync
  side "scrub --rate 0.1 (new vs old)" "$QOR scrub $large --rate 0.1" "$OLD_QOR scrub $WORK/copy --rate 0.1"
fi
