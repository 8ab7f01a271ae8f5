#!/bin/sh
# Streaming one derived part of 4 GiB through a derived writer
# (`add_indexed_part`, then the writer's epoch finished) against the two
# tools whose work it must do anyway: hashing (`openssl dgst -sha256`) and
# writing with a sync (`dd bs=1M conv=fsync`) of the same byte count on the
# same filesystem. The writer hashes every segment and, beside it, the whole
# part; its rate is compared with the slower tool (target: at least 0.85 of
# it) as the median of each round's own ratio. The three run in turn,
# ROUNDS times, and the best round of each is printed too;
# the input file is synced and in the page cache before any tool runs, so
# that its own writeback never competes with theirs. Also the writer's peak
# resident memory (VmHWM), which must stay near one segment in flight.
#
# usage: bench/derived_part.sh [derived_part_bench] [directory]
#   derived_part_bench  the program (default build/release/derived_part_bench;
#                       `make build-release` with benchmarks builds it)
#   directory           where the store and files go (default /tmp; ext4)
#   MV_DERIVED_BYTES    environment: the part's size (default 4 GiB)
#   ROUNDS              environment: rounds of the three (default 3)
set -eu

BENCH=${1:-build/release/derived_part_bench}
BASE=${2:-/tmp}
BYTES=${MV_DERIVED_BYTES:-4294967296}
ROUNDS=${ROUNDS:-3}
[ -x "$BENCH" ] || { echo "no executable $BENCH (build it with -DMV_BENCH=ON, Release)" >&2; exit 2; }
WORK=$(mktemp -d "$BASE/derived-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT INT TERM

now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { print b - a }'; }
rate() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.1f", b / 1048576 / s }'; }
least() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }

head -c "$BYTES" /dev/urandom >"$WORK/src"
sync "$WORK/src"
cat "$WORK/src" >/dev/null

writer_s= openssl_s= dd_s= rss=0 ratios=
i=0
while [ "$i" -lt "$ROUNDS" ]; do
  out=$(MV_DERIVED_BYTES="$BYTES" MV_BENCH_DIR="$WORK" "$BENCH" --benchmark_format=json 2>/dev/null |
    /usr/bin/python3 -c 'import json,sys; b=json.load(sys.stdin)["benchmarks"][0]; print(b["real_time"] / 1000.0, int(b["peak_rss_mib"]))')
  w=${out% *}
  writer_s=$(least "$writer_s" "$w")
  rss=$(awk -v a="$rss" -v b="${out#* }" 'BEGIN { print (b > a) ? b : a }')
  o0=$(now); openssl dgst -sha256 "$WORK/src" >/dev/null; o1=$(now)
  o=$(secs "$o0" "$o1")
  openssl_s=$(least "$openssl_s" "$o")
  d0=$(now); dd if="$WORK/src" of="$WORK/dd.out" bs=1M conv=fsync 2>/dev/null; d1=$(now)
  d=$(secs "$d0" "$d1")
  dd_s=$(least "$dd_s" "$d")
  rm -f "$WORK/dd.out"
  # This round's own ratio: a disk whose speed swings between rounds then
  # weighs on the writer and the tools of one round alike.
  ratios="$ratios $(awk -v w="$w" -v o="$o" -v d="$d" 'BEGIN { print ((o > d) ? o : d) / w }')"
  i=$((i + 1))
done

w=$(rate "$BYTES" "$writer_s"); o=$(rate "$BYTES" "$openssl_s"); d=$(rate "$BYTES" "$dd_s")
echo "best of $ROUNDS: add_indexed_part $w MiB/s, openssl dgst -sha256 $o MiB/s, dd bs=1M conv=fsync $d MiB/s"
awk -v w="$w" -v o="$o" -v d="$d" 'BEGIN { s = (o < d) ? o : d; printf "best against best, ratio to the slower tool: %.2f\n", w / s }'
echo "$ratios" | awk '{
  for (i = 1; i <= NF; i++) r[i] = $i
  for (i = 1; i <= NF; i++) for (j = i + 1; j <= NF; j++) if (r[j] < r[i]) { t = r[i]; r[i] = r[j]; r[j] = t }
  m = NF % 2 ? r[(NF + 1) / 2] : (r[NF / 2] + r[NF / 2 + 1]) / 2
  printf "per round:"; for (i = 1; i <= NF; i++) printf " %.2f", $i
  printf "; median ratio to the slower tool: %.2f (target >= 0.85)\n", m }'
echo "writer peak RSS growth while streaming: $rss MiB (one 64 MiB segment streams at a time)"
