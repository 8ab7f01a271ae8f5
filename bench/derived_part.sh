#!/bin/sh
# Streaming one derived part of 4 GiB through a derived writer
# (`add_indexed_part`, then the writer's epoch finished) against the two
# tools whose work it must do anyway: hashing (`openssl dgst -sha256`) and
# writing with a sync (`dd bs=1M conv=fsync`) of the same byte count on the
# same filesystem. The writer hashes every segment and, beside it, the whole
# part; its rate is compared with the slower tool (target: at least 0.85 of
# it).
#
# usage: bench/derived_part.sh [derived_part_bench] [directory]
#   derived_part_bench  the program (default build/release/derived_part_bench;
#                       `make build-release` with benchmarks builds it)
#   directory           where the store and files go (default /tmp; ext4)
#   MV_DERIVED_BYTES    environment: the part's size (default 4 GiB)
set -eu

BENCH=${1:-build/release/derived_part_bench}
BASE=${2:-/tmp}
BYTES=${MV_DERIVED_BYTES:-4294967296}
[ -x "$BENCH" ] || { echo "no executable $BENCH (build it with -DMV_BENCH=ON, Release)" >&2; exit 2; }
WORK=$(mktemp -d "$BASE/derived-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT INT TERM

now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { print b - a }'; }
rate() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.1f", b / 1048576 / s }'; }

writer_s=$(MV_DERIVED_BYTES="$BYTES" MV_BENCH_DIR="$WORK" "$BENCH" --benchmark_format=json 2>/dev/null |
  /usr/bin/python3 -c 'import json,sys; b=json.load(sys.stdin)["benchmarks"][0]; print(b["real_time"] / 1000.0)')

head -c "$BYTES" /dev/urandom >"$WORK/src"
cat "$WORK/src" >/dev/null
o0=$(now); openssl dgst -sha256 "$WORK/src" >/dev/null; o1=$(now)
d0=$(now); dd if="$WORK/src" of="$WORK/dd.out" bs=1M conv=fsync 2>/dev/null; d1=$(now)
openssl_s=$(secs "$o0" "$o1"); dd_s=$(secs "$d0" "$d1")

w=$(rate "$BYTES" "$writer_s"); o=$(rate "$BYTES" "$openssl_s"); d=$(rate "$BYTES" "$dd_s")
echo "add_indexed_part $w MiB/s, openssl dgst -sha256 $o MiB/s, dd bs=1M conv=fsync $d MiB/s"
awk -v w="$w" -v o="$o" -v d="$d" 'BEGIN { s = (o < d) ? o : d; printf "ratio to the slower tool: %.2f (target >= 0.85)\n", w / s }'
