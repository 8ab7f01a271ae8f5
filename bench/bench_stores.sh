#!/bin/sh
# Shared by the benchmarks that need stores of many objects: `bench_store N
# [SIZE]` prints the root of a store of N distinct objects of SIZE bytes
# (default 4 KiB; made by `qor store init` and bench/fill_store.py), made
# once and kept under STORES (default /tmp/bench-stores) for later runs.
# Source it after setting BUILD (the release build, whose qor it checks and
# sets as QOR) and BENCH_DIR, the bench directory, when not sourced from a
# script in it; it also sources pair.sh. `bench_sizes` sets `small` and
# `large`, the stores of SMALL (default 1,000) and LARGE (default 100,000)
# objects.
STORES=${STORES:-/tmp/bench-stores}
SMALL=${SMALL:-1000}
LARGE=${LARGE:-100000}
QOR="$BUILD/qor"
[ -x "$QOR" ] || { echo "no executable $QOR (run make build-release)" >&2; exit 2; }
. "${BENCH_DIR:-$(dirname "$0")}/pair.sh"

bench_sizes() {
  small=$(bench_store "$SMALL")
  large=$(bench_store "$LARGE")
}

bench_store() {
  _size=${2:-4096}
  _root="$STORES/store-$1"
  [ "$_size" = 4096 ] || _root="$_root-of-$_size"
  if [ ! -f "$_root/.complete" ]; then
    rm -rf "$_root"
    mkdir -p "$STORES"
    "$QOR" store init "$_root" >/dev/null
    python3 "${BENCH_DIR:-$(dirname "$0")}/fill_store.py" "$_root" "$1" "$_size"
    : >"$_root/.complete"
  fi
  echo "$_root"
}
