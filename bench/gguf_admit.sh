#!/bin/sh
# Whole-process wall time and peak memory of `qor gguf admit` on a generated
# GGUF file (a 150,000-entry vocabulary, 320 F16 tensors, 4 GiB, the data
# region sparse), side by side with what reading the same file costs:
#   `dd if=F bs=1M count=64`  the 64 MiB prefix a plan reads (target: admit
#                             within 1.5x of it)
#   `cat F`                   the whole file (target: admit under 1/20 of it)
# and the peak resident size of each `qor` run, also for a file whose
# metadata region is millions of tiny FLOAT64s (each 300+ characters as
# text): a plan must stay a small multiple of 64 MiB however its values
# would render. Runs alternate order per round; the report gives the median
# of each ratio. The page cache is warmed first; files are deleted at exit.
#
# usage: bench/gguf_admit.sh [qor] [directory]
#   qor        the program (default build/release/qor; `make build-release`)
#   directory  where the files go (default /tmp)
#   GIB        environment: data region size in GiB (default 4)
#   VOCAB      environment: vocabulary entries (default 150000)
#   TINY       environment: FLOAT64s in the second file (default 7000000)
#   ROUNDS     environment: rounds (default 7)
set -eu
QOR=${1:-build/release/qor}
BASE=${2:-/tmp}
[ -x "$QOR" ] || { echo "no executable $QOR (run make build-release)" >&2; exit 2; }
WORK=$(mktemp -d "$BASE/gguf-bench-XXXXXX")
trap 'rm -rf "$WORK"' EXIT INT TERM
HERE=$(cd "$(dirname "$0")" && pwd)

GIB=${GIB:-4} VOCAB=${VOCAB:-150000} TINY=${TINY:-7000000} ROUNDS=${ROUNDS:-7} \
/usr/bin/python3 - "$QOR" "$WORK" "$HERE/../tests/qor" <<'PY'
import os, struct, sys
qor, work, helpers = sys.argv[1:4]
sys.path.insert(0, helpers)
from gguf_files import ARR, F16, F32V, F64V, I32, STR, Gguf, arr, gstr

gib, vocab, tiny = (int(os.environ[k]) for k in ("GIB", "VOCAB", "TINY"))
big = os.path.join(work, "model.gguf")
g = Gguf()
g.u32("general.alignment", 32).u32("general.file_type", 1).u32("llama.block_count", 40)
g.kv("tokenizer.ggml.tokens", ARR, arr(STR, vocab, b"".join(gstr(f"tok{i}") for i in range(vocab))))
g.kv("tokenizer.ggml.scores", ARR, arr(F32V, vocab, struct.pack(f"<{vocab}f", *range(vocab))))
g.kv("tokenizer.ggml.token_type", ARR, arr(I32, vocab, struct.pack(f"<{vocab}i", *([1] * vocab))))
tensors = 320
cols = (gib << 30) // tensors // (4096 * 2)
for i in range(tensors):
    g.tensor(f"blk.{i // 8}.w{i % 8}.weight", [4096, cols], F16, i * 4096 * cols * 2)
meta, offset = g.write(big, tensors * 4096 * cols * 2)
tiny_path = os.path.join(work, "tiny.gguf")
Gguf().kv("tokenizer.ggml.scores", ARR, arr(F64V, tiny, struct.pack("<d", 1e-300) * tiny)).write(tiny_path, 0)
print(f"model.gguf: {os.path.getsize(big)} B, {meta} B of metadata, {tensors} tensors, {vocab} vocabulary entries")
PY

# Measured from a second, small interpreter: a child's peak resident size
# counts the pages it shared with its parent before exec, so the generator's
# memory must not be the parent's.
GIB=${GIB:-4} VOCAB=${VOCAB:-150000} TINY=${TINY:-7000000} ROUNDS=${ROUNDS:-7} \
/usr/bin/python3 - "$QOR" "$WORK" <<'PY'
import os, statistics, subprocess, sys, time
qor, work = sys.argv[1:3]
tiny, rounds = int(os.environ["TINY"]), int(os.environ["ROUNDS"])
big = os.path.join(work, "model.gguf")
tiny_path = os.path.join(work, "tiny.gguf")


def timed(argv):
    """Wall seconds of one whole process, its output discarded."""
    start = time.perf_counter()
    if subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
        sys.exit(f"{argv} failed")
    return time.perf_counter() - start


def peak_kib(argv):
    """Peak resident KiB of one process, measured by /usr/bin/time: a child of this interpreter would
    count the interpreter's pages it held before exec."""
    r = subprocess.run(["/usr/bin/time", "-f", "%M", *argv], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                       text=True, check=True)
    return int(r.stderr.split()[-1])


admit = [qor, "gguf", "admit", big]
dd = ["dd", f"if={big}", "of=/dev/null", "bs=1M", "count=64"]
cat = ["cat", big]
timed(cat), timed(admit)  # warm the page cache
ratios = {"dd": [], "cat": [], "start": []}
for r in range(rounds):
    row = []
    for name, ref in (("dd", dd), ("cat", cat), ("start", [qor, "version"])):
        if r % 2 == 0:
            w, f = timed(admit), timed(ref)
        else:
            f, w = timed(ref), timed(admit)
        ratios[name].append(w / f)
        row.append(f"admit/{name} {w:.3f}/{f:.3f}")
    print(f"round {r + 1}: " + ", ".join(row))
tiny_s = timed([qor, "gguf", "admit", tiny_path])
rss, tiny_kib, version_kib = peak_kib(admit), peak_kib([qor, "gguf", "admit", tiny_path]), peak_kib([qor, "version"])
print(f"median admit/dd  {statistics.median(ratios['dd']):.2f}  (target <= 1.5)")
print(f"median admit/cat {statistics.median(ratios['cat']):.3f} (target < 0.05)")
print(f"median admit/start {statistics.median(ratios['start']):.2f} (`qor version`: the program's start-up alone)")
print(f"peak RSS: admit {rss / 1024:.1f} MiB, {tiny} tiny FLOAT64s {tiny_kib / 1024:.1f} MiB "
      f"({tiny_s:.2f} s), bare start {version_kib / 1024:.1f} MiB")
PY
