#!/bin/sh
# Write throughput of `qor checkpoint write` against the two tools whose work
# it must do anyway: hashing (`openssl dgst -sha256`) and writing with a sync
# (`dd bs=1M conv=fsync`), each over a file of the checkpoint's tensor bytes on
# the same filesystem. The writer generates, hashes, writes, syncs and admits
# every segment, so its rate is compared with the slower of the two tools
# (target: at least 0.9 of it). Its peak resident memory must stay far below
# the checkpoint's size: payload is generated in 1 MiB chunks.
#
# usage: bench/ckpt_write.sh [qor] [directory]
#   qor        the program (default build/release/qor; `make build-release`)
#   directory  where the stores and files go (default /tmp; should be ext4)
#   BLOCKS     environment: --blocks of the checkpoint (default 48, ~1.1 GiB)
#   ROUNDS     environment: rounds, each running the tools and the writer back
#              to back (default 3)
set -eu

QOR=${1:-build/release/qor}
BASE=${2:-/tmp}
BLOCKS=${BLOCKS:-48}
ROUNDS=${ROUNDS:-3}

[ -x "$QOR" ] || { echo "no executable $QOR (run make build-release)" >&2; exit 2; }
WORK=$(mktemp -d "$BASE/ckpt-bench.XXXXXX")
trap 'chmod -R u+w "$WORK" 2>/dev/null; rm -rf "$WORK"' EXIT INT TERM

fstype=$(stat -f -c %T "$WORK")
now() { date +%s.%N; }
rate() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.1f", b / 1048576 / s }'; }

write_s=0; openssl_s=0; dd_s=0; bytes=0; rss=0
round=1
while [ "$round" -le "$ROUNDS" ]; do
  t0=$(now)
  "$QOR" checkpoint write "$WORK/store" --blocks "$BLOCKS" >"$WORK/report"
  t1=$(now)
  bytes=$(sed -n 's/^  tensor bytes \([0-9]*\) .* in \([0-9.]*\)s = .*/\1/p' "$WORK/report")
  secs=$(sed -n 's/^  tensor bytes \([0-9]*\) .* in \([0-9.]*\)s = .*/\2/p' "$WORK/report")
  rss=$(sed -n 's/^  peak RSS \([0-9.]*\) MiB/\1/p' "$WORK/report")
  chmod -R u+w "$WORK/store"; rm -rf "$WORK/store"

  # A source file of the same size, in the page cache, for both tools.
  [ -f "$WORK/src" ] || head -c "$bytes" /dev/urandom >"$WORK/src"
  cat "$WORK/src" >/dev/null
  o0=$(now); openssl dgst -sha256 "$WORK/src" >/dev/null; o1=$(now)
  d0=$(now); dd if="$WORK/src" of="$WORK/dd.out" bs=1M conv=fsync 2>/dev/null; d1=$(now)
  rm -f "$WORK/dd.out"

  write_s=$(awk -v a="$write_s" -v b="$secs" 'BEGIN { print a + b }')
  openssl_s=$(awk -v a="$openssl_s" -v b="$o1" -v c="$o0" 'BEGIN { print a + b - c }')
  dd_s=$(awk -v a="$dd_s" -v b="$d1" -v c="$d0" 'BEGIN { print a + b - c }')
  echo "round $round: write $(rate "$bytes" "$secs") MiB/s (whole command $(awk -v a="$t1" -v b="$t0" 'BEGIN { printf "%.2f", a - b }') s)," \
       "openssl $(rate "$bytes" "$(awk -v b="$o1" -v c="$o0" 'BEGIN { print b - c }')") MiB/s," \
       "dd $(rate "$bytes" "$(awk -v b="$d1" -v c="$d0" 'BEGIN { print b - c }')") MiB/s, peak RSS $rss MiB"
  round=$((round + 1))
done

total=$((bytes * ROUNDS))
w=$(rate "$total" "$write_s"); o=$(rate "$total" "$openssl_s"); d=$(rate "$total" "$dd_s")
slower=$(awk -v o="$o" -v d="$d" 'BEGIN { print (o < d) ? o : d }')
echo "checkpoint write on $fstype: $bytes tensor bytes (--blocks $BLOCKS), $ROUNDS rounds"
echo "  write   $w MiB/s"
echo "  openssl $o MiB/s"
echo "  dd      $d MiB/s"
awk -v w="$w" -v s="$slower" 'BEGIN { printf "  ratio   %.2fx the slower tool (target >= 0.90)\n", w / s }'
awk -v r="$rss" -v b="$bytes" 'BEGIN { printf "  peak RSS %.1f MiB = %.2f%% of the checkpoint\n", r, 100 * r * 1048576 / b }'
