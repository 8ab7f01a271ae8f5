#!/bin/sh
# `qor put` of one 1 MiB file into a store a few folders below /, this
# build's qor against an earlier build's (OLD_QOR): the openat calls each
# makes (strace, which counts what the put walks and opens, and every
# folder from / to the store root it walks to judge the root), then their
# wall time in turn (bench/pair.sh, RUNS rounds, default 10), each printed
# as new ÷ old. Every put goes into a store of its own made by the old
# build's `store init` before the timed command, so neither meets an object
# it already holds.
#
# usage: bench/put_calls.sh [qor] [directory]
#   qor        the program (default build/release/qor; `make build-release`)
#   directory  where the stores go (default /tmp)
#   OLD_QOR (required), RUNS  environment
set -eu
QOR=${1:-build/release/qor}
BASE=${2:-/tmp}
RUNS=${RUNS:-10}
[ -x "$QOR" ] || { echo "no executable $QOR (run make build-release)" >&2; exit 2; }
[ -x "${OLD_QOR:-}" ] || { echo "set OLD_QOR to an earlier build's qor" >&2; exit 2; }
command -v strace >/dev/null || { echo "no strace (make deps-bench)" >&2; exit 2; }
WORK=$(mktemp -d "$BASE/put-calls.XXXXXX")
trap 'chmod -R u+w "$WORK" 2>/dev/null; rm -rf "$WORK"' EXIT INT TERM
head -c 1048576 /dev/urandom >"$WORK/file"
mkdir -p "$WORK/a/b/c"

# The openat and openat2 calls of one put into a fresh store.
opens() {
  store=$(mktemp -d "$WORK/a/b/c/store.XXXXXX")
  rmdir "$store" && "$OLD_QOR" store init "$store" >/dev/null
  strace -f -qq -e trace=openat,openat2 -o "$WORK/trace" "$1" put "$store" "$WORK/file" >/dev/null
  grep -c 'openat' "$WORK/trace"
}
new=$(opens "$QOR")
old=$(opens "$OLD_QOR")
echo "qor put of 1 MiB: openat calls new $new, old $old, new ÷ old $(/usr/bin/python3 -c "print(f'{$new / $old:.3f}')")"

# Each timed put makes its store first, with the same (old) build, so the
# two sides differ only in the put.
cat >"$WORK/put.sh" <<'SH'
set -eu
store=$(mktemp -d "$3/a/b/c/store.XXXXXX")
rmdir "$store"
"$2" store init "$store" >/dev/null
"$1" put "$store" "$3/file" >/dev/null
rm -rf "$store"
SH
. "$(dirname "$0")/pair.sh"
echo "qor put of 1 MiB into a fresh store (its init included), new (A) vs old (B):"
pair "$RUNS" "sh $WORK/put.sh $QOR $OLD_QOR $WORK" "sh $WORK/put.sh $OLD_QOR $OLD_QOR $WORK" |
  sed 's|^A/B wall median|new ÷ old wall median|'
