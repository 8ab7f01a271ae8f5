#!/bin/sh
# Side by side, whole processes: converting a carrier of 64 MiB f16 tensors
# into a store on the same filesystem (bench/programs/convert_run.cpp) against `cat`
# of the carrier to /dev/null, `dd bs=1M conv=fsync` of it into a file, and
# `openssl dgst -sha256` of it (target: the conversion at 85% or more of the
# slowest of the three, i.e. its time at most 1/0.85 of that one's). Then
# the same from an f32 carrier narrowed to f16 while it streams. Each side is
# the best of ROUNDS runs; the page cache is warm for all of them alike.
# Last, 5,000 small tensors (4 KiB each): the cost per op, and the same
# conversion into a store bound to a disk budget (target: within 10%), into
# a fresh store and into one of 100,000 objects (STORE_OBJECTS).
#
# usage: bench/convert.sh [convert_run] [directory] [GiB]
#   convert_run  the program (default build/release/convert_run; `make
#                build-release` builds it)
#   directory    where the carrier, the store and dd's copy go (default /tmp)
#   GiB          the carrier's size (default 4; lower it when the disk is short)
set -eu

RUN=${1:-build/release/convert_run}
BASE=${2:-/tmp}
GIB=${3:-4}
ROUNDS=${ROUNDS:-3}
# Pairs of the budget rows: a run's time swings by a tenth from one run to
# the next on a virtual disk, as much as the figure the row measures, so
# its median needs more pairs than a best-of needs rounds.
PAIRS=${PAIRS:-7}
[ -x "$RUN" ] || { echo "no executable $RUN (run make build-release)" >&2; exit 2; }
WORK=$(mktemp -d "$BASE/convert-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT INT TERM

# A carrier of distinct 64 MiB tensors (no two share a segment), `dtype`
# elements of `width` bytes.
make_carrier() {
  /usr/bin/python3 - "$1" "$2" "$3" "$GIB" <<'PY'
import json, os, struct, sys
path, dtype, width, gib = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
tensor = 64 << 20
count = gib * 1024 // 64
# f32 values well inside the f16 range, so narrowing never refuses.
block = bytearray(os.urandom(tensor))
if dtype == "F32":
    block = bytearray(struct.pack("<f", 0.5) * (tensor // 4))
header = {}
for i in range(count):
    header[f"layer.{i:04}.weight"] = {"dtype": dtype, "shape": [tensor // width],
                                      "data_offsets": [i * tensor, (i + 1) * tensor]}
body = json.dumps(header, separators=(",", ":")).encode()
with open(path, "wb") as f:
    f.write(struct.pack("<Q", len(body)) + body)
    for i in range(count):
        block[0:8] = struct.pack("<Q", i + 1) if dtype != "F32" else struct.pack("<ff", float(i % 1000), 1.0)
        f.write(block)
PY
}

# Best wall time in seconds of ROUNDS runs of a command.
best() {
  b=""
  for _ in $(seq "$ROUNDS"); do
    t0=$(date +%s.%N)
    "$@" >/dev/null
    t1=$(date +%s.%N)
    b=$(echo "$t0 $t1 ${b:-x}" | awk '{d=$2-$1; if ($3=="x" || d<$3) print d; else print $3}')
  done
  echo "$b"
}

convert_once() {
  rm -rf "$WORK/store"
  "$RUN" "$WORK/store" "$@"
}

dd_once() {
  dd if="$1" of="$WORK/copy" bs=1M conv=fsync status=none
  rm -f "$WORK/copy"
}

side_by_side() {
  label=$1
  shift
  carrier=$1
  t_cat=$(best cat "$carrier")
  t_dd=$(best dd_once "$carrier")
  t_dgst=$(best openssl dgst -sha256 "$carrier")
  t_conv=$(best convert_once "$@")
  echo "$t_cat $t_dd $t_dgst $t_conv" | awk -v label="$label" '{
    slow=$1; if ($2>slow) slow=$2; if ($3>slow) slow=$3;
    printf "%s: cat %.2f s, dd conv=fsync %.2f s, openssl dgst %.2f s, conversion %.2f s; slowest/conversion %.2f (target >= 0.85)\n",
      label, $1, $2, $3, $4, slow/$4 }'
}

make_carrier "$WORK/f16.safetensors" F16 2
side_by_side "${GIB} GiB f16" "$WORK/f16.safetensors"
rm -f "$WORK/f16.safetensors"
rm -rf "$WORK/store"

make_carrier "$WORK/f32.safetensors" F32 4
side_by_side "${GIB} GiB f32 narrowed to f16" "$WORK/f32.safetensors" --narrow
rm -f "$WORK/f32.safetensors"
rm -rf "$WORK/store"

# 5,000 distinct 4 KiB tensors; a carrier of another `seed` shares none of
# its bytes with this one.
make_small() {
  /usr/bin/python3 - "$1" "$2" <<'PY'
import json, struct, sys
header, count, size, seed = {}, 5000, 4096, int(sys.argv[2])
for i in range(count):
    header[f"block.{i:05}.weight"] = {"dtype": "F16", "shape": [size // 2], "data_offsets": [i * size, (i + 1) * size]}
body = json.dumps(header, separators=(",", ":")).encode()
with open(sys.argv[1], "wb") as f:
    f.write(struct.pack("<Q", len(body)) + body)
    for i in range(count):
        f.write(struct.pack("<QQ", i + 1, seed) * (size // 16))
PY
}
make_small "$WORK/small.safetensors" 0
# Free and budgeted runs alternate, one pair per round, each pair's own
# ratio kept: a disk whose speed drifts between rounds (syncs dominate these
# runs) then slows both sides of a pair alike. The report gives the best
# time of each side and the median of the pairs' ratios.
timed() {
  t0=$(date +%s.%N)
  "$@" >/dev/null
  t1=$(date +%s.%N)
  echo "$t0 $t1" | awk '{print $2-$1}'
}
pairs=""
for r in $(seq "$PAIRS"); do
  if [ $((r % 2)) -eq 1 ]; then
    f=$(timed convert_once "$WORK/small.safetensors")
    g=$(timed convert_once "$WORK/small.safetensors" --disk-budget 1099511627776)
  else
    g=$(timed convert_once "$WORK/small.safetensors" --disk-budget 1099511627776)
    f=$(timed convert_once "$WORK/small.safetensors")
  fi
  pairs="$pairs $f $g"
done
echo "$pairs" | awk '{
  n=0; bf=""; bg="";
  for (i=1; i<NF; i+=2) { r[n++]=$(i+1)/$i; if (bf=="" || $i<bf) bf=$i; if (bg=="" || $(i+1)<bg) bg=$(i+1) }
  for (i=0; i<n; i++) for (j=i+1; j<n; j++) if (r[j]<r[i]) { t=r[i]; r[i]=r[j]; r[j]=t }
  m = n%2 ? r[int(n/2)] : (r[n/2-1]+r[n/2])/2;
  printf "5,000 small tensors: %.3f ms per op; with a disk budget %.3f ms per op, budgeted/free %.2f, median of %d alternating pairs (target <= 1.10)\n", bf*1000/5000, bg*1000/5000, m, n }'

# The same pairs into a store that already holds STORE_OBJECTS objects
# (100,000 by default, admitted by `qor fill`; 0 leaves the row out), where
# the budget's occupancy count has the most to examine. Every run converts
# a carrier of its own under a session of its own into that one store, so
# that it admits new bytes as a run into a fresh store does.
OBJECTS=${STORE_OBJECTS:-100000}
QOR=${QOR:-$(dirname "$RUN")/qor}
if [ "$OBJECTS" -gt 0 ]; then
  [ -x "$QOR" ] || { echo "no executable $QOR (set QOR)" >&2; exit 2; }
  python3 "$(dirname "$0")/many_objects.py" "$WORK/many-src" "$OBJECTS" >"$WORK/many-list"
  "$QOR" store init "$WORK/many" >/dev/null
  "$QOR" fill "$WORK/many" "$WORK/many-list" >/dev/null
  rm -rf "$WORK/many-src" "$WORK/many-list"
  pairs=""
  for r in $(seq "$PAIRS"); do
    make_small "$WORK/small-f$r.safetensors" $((2 * r))
    make_small "$WORK/small-g$r.safetensors" $((2 * r + 1))
    if [ $((r % 2)) -eq 1 ]; then
      f=$(timed "$RUN" "$WORK/many" "$WORK/small-f$r.safetensors" --session "free-$r")
      g=$(timed "$RUN" "$WORK/many" "$WORK/small-g$r.safetensors" --session "budget-$r" --disk-budget 1099511627776)
    else
      g=$(timed "$RUN" "$WORK/many" "$WORK/small-g$r.safetensors" --session "budget-$r" --disk-budget 1099511627776)
      f=$(timed "$RUN" "$WORK/many" "$WORK/small-f$r.safetensors" --session "free-$r")
    fi
    rm -f "$WORK/small-f$r.safetensors" "$WORK/small-g$r.safetensors"
    pairs="$pairs $f $g"
  done
  echo "$pairs" | awk -v objects="$OBJECTS" '{
    n=0; bf=""; bg="";
    for (i=1; i<NF; i+=2) { r[n++]=$(i+1)/$i; if (bf=="" || $i<bf) bf=$i; if (bg=="" || $(i+1)<bg) bg=$(i+1) }
    for (i=0; i<n; i++) for (j=i+1; j<n; j++) if (r[j]<r[i]) { t=r[i]; r[i]=r[j]; r[j]=t }
    m = n%2 ? r[int(n/2)] : (r[n/2-1]+r[n/2])/2;
    printf "the same into a store of %d objects: %.3f ms per op; with a disk budget %.3f ms per op, budgeted/free %.2f, median of %d alternating pairs (target <= 1.10)\n", objects, bf*1000/5000, bg*1000/5000, m, n }'
fi
