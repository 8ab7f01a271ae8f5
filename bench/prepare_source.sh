#!/bin/sh
# Side by side, whole processes: a GiB-sized as-is source (one carrier of
# distinct 64 MiB f16 tensors) prepared by `Store.prepare_model_source` in
# one call with a budget that admits it all, against `openssl dgst -sha256`
# and `dd bs=1M conv=fsync` of the same file (target: the preparation at 85%
# or more of the slower of the two, i.e. its time at most 1/0.85 of that
# one's). Each side is the best of ROUNDS runs into a fresh store on the
# same filesystem; the page cache is warm for all of them alike, and the
# three take turns, round by round, each after `settle`. Then the
# bytes a repeated call on the complete journal and the replay after the
# commit read (rchar of /proc/self/io), against the source's size (target:
# under 1%).
#
# usage: bench/prepare_source.sh [build] [directory] [GiB]
#   build      the release build (default build/release)
#   directory  where the carrier, the stores and dd's copy go (default /tmp;
#              /dev/shm for tmpfs)
#   GiB        the carrier's size (default 4; lower it when the disk is short)
set -eu

BUILD=${1:-build/release}
BASE=${2:-/tmp}
GIB=${3:-4}
ROUNDS=${ROUNDS:-3}
PYDIR=$(cd "$BUILD/python" && pwd)
WORK=$(mktemp -d "$BASE/prepare-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT INT TERM
export PYTHONPATH="$PYDIR"

/usr/bin/python3 - "$WORK/model.safetensors" "$GIB" <<'PY'
import json, os, struct, sys
path, gib = sys.argv[1], float(sys.argv[2])
tensor = 64 << 20
count = max(1, int(gib * 1024) // 64)
header = {f"layer.{i:04}.weight": {"dtype": "F16", "shape": [tensor // 2], "data_offsets": [i * tensor, (i + 1) * tensor]}
          for i in range(count)}
body = json.dumps(header, separators=(",", ":")).encode()
block = bytearray(os.urandom(tensor))
with open(path, "wb") as f:
    f.write(struct.pack("<Q", len(body)) + body)
    for i in range(count):
        block[0:8] = struct.pack("<Q", i + 1)
        f.write(block)
PY

# One preparation into a fresh store: "seconds rchar" of the call, or with
# "again" the rchar of a repeated call on the complete journal and of the
# replay, each over the source's size.
cat >"$WORK/prepare.py" <<'PY'
import hashlib, os, shutil, struct, sys, time
import morvelin._quill as q

def rchar():
    with open("/proc/self/io") as f:
        return int(next(l for l in f if l.startswith("rchar:")).split()[1])

path, root, mode = sys.argv[1:4]
with open(path, "rb") as f:
    n = struct.unpack("<Q", f.read(8))[0]
    f.seek(0)
    header = f.read(8 + n)
size = os.path.getsize(path)
digest = os.environ["SOURCE_ID"]
shutil.rmtree(root, ignore_errors=True)
store = q.Store.init(root)
args = ("op", "sha256:" + "5e" * 32, [("main", "as-is/1")], [("model.safetensors", digest, size, path, header)],
        ["model.safetensors"])
t0, r0 = time.monotonic(), rchar()
first = store.prepare_model_source(*args, write_budget_bytes=size * 2)
t1, r1 = time.monotonic(), rchar()
assert first["complete"], first
if mode == "again":
    heads = [(c["slot"], c["head"], c["head_length"]) for c in first["checkpoints"]]
    # The journal is complete: a repeated call before the commit is what
    # the replay after it is; both must read headers and documents only.
    r2 = rchar()
    replay = store.prepare_model_source(*args, checkpoints=heads)
    r3 = rchar()
    assert replay["replayed"], replay
    print(f"replay read {r3 - r2} B of a {size} B source: {100.0 * (r3 - r2) / size:.3f}% (target < 1%)")
else:
    print(f"{t1 - t0:.3f}")
PY
SOURCE_ID="sha256:$(openssl dgst -sha256 -r "$WORK/model.safetensors" | cut -d' ' -f1)"
export SOURCE_ID

# Before each timed run: the last run's writes and deletions reach the
# disk, then as much memory as the run will write is touched and freed,
# and the source is read back into the page cache. On a virtual machine
# whose host takes back guest pages a few seconds after they are freed, a
# write into such pages costs several times one into pages the host still
# backs; which run came right after a deletion, or after a pause, decided
# the figures before (bench/py_derived.py measured 10x on one `tofile`).
settle() {
  sync
  sleep "${SETTLE_SECONDS:-2}"
  /usr/bin/python3 -c 'import numpy, sys; numpy.ones(int(sys.argv[1]), dtype=numpy.uint8)' \
    "$(($(stat -c %s "$WORK/model.safetensors") * 5 / 4))"
  cat "$WORK/model.safetensors" >/dev/null
}
lower() { echo "$1 ${2:-x}" | awk '{if ($2=="x" || $1<$2) print $1; else print $2}'; }
wall() {
  t0=$(date +%s.%N)
  "$@" >/dev/null
  t1=$(date +%s.%N)
  echo "$t0 $t1" | awk '{print $2-$1}'
}
prepare_once() { /usr/bin/python3 "$WORK/prepare.py" "$WORK/model.safetensors" "$WORK/store" once; }
dd_once() { rm -f "$WORK/copy"; wall dd if="$WORK/model.safetensors" of="$WORK/copy" bs=1M conv=fsync status=none; }
dgst_once() { wall openssl dgst -sha256 "$WORK/model.safetensors"; }

p="" d="" s=""
for _ in $(seq "$ROUNDS"); do
  settle; p=$(lower "$(prepare_once)" "$p")
  settle; d=$(lower "$(dd_once)" "$d")
  settle; s=$(lower "$(dgst_once)" "$s")
done
rm -f "$WORK/copy"
echo "$p $d $s $GIB" | awk '{slow = ($2 > $3) ? $2 : $3;
  printf "prepare %.3f s, dd conv=fsync %.3f s, openssl dgst %.3f s (%s GiB): %.0f%% of the slower (target >= 85%%)\n",
         $1, $2, $3, $4, 100 * slow / $1}'
/usr/bin/python3 "$WORK/prepare.py" "$WORK/model.safetensors" "$WORK/store" again
