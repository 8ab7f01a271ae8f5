#!/bin/sh
# A plane's pinned-tier `want` of a whole weight set (64 MiB blobs, one
# region each, page cache dropped) against `dd iflag=direct bs=4M` of each
# blob in turn and the parallel O_DIRECT pread of the blobs into a new memory
# file (as many threads as the plane has readers, 64 MiB reads). Whole
# processes side by side, each round running all three back to back; the
# report gives the median rates and the median of each round's own ratio.
# Target: want at least 0.9 of the pread. Dropping the page cache needs root.
#
# usage: bench/plane_want.sh [build] [directory]
#   build      a tree with plane_want and plane_io (cmake -DMV_BENCH=ON)
#   directory  where the store goes (default /tmp)
#   BYTES      environment: bytes of blobs (default 4 GiB)
#   ROUNDS     environment: rounds (default 5)
#   READERS    environment: reader threads and pread threads (default 8)
set -eu

BUILD=${1:-build/release}
BASE=${2:-/tmp}
BYTES=${BYTES:-4294967296}
ROUNDS=${ROUNDS:-5}
READERS=${READERS:-8}
IO=$BUILD/plane_io
WANT=$BUILD/plane_want

[ -x "$IO" ] && [ -x "$WANT" ] || { echo "no $IO or $WANT (configure with -DMV_BENCH=ON)" >&2; exit 2; }
[ -w /proc/sys/vm/drop_caches ] || { echo "dropping the page cache needs root" >&2; exit 2; }
WORK=$(mktemp -d "$BASE/plane-want.XXXXXX")
trap 'chmod -R u+w "$WORK" 2>/dev/null; rm -rf "$WORK"' EXIT INT TERM

"$IO" make "$WORK" "$BYTES"
find "$WORK/store/blobs" -type f | sort >"$WORK/files"

cold() { sync; echo 3 >/proc/sys/vm/drop_caches; }
now() { date +%s.%N; }
mib_s() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.0f", b / 1048576 / s }'; }
rate() { set -- $("$@"); mib_s "$1" "$2"; }
median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f\n", a / b }'; }
dd_all() {
  t0=$(now)
  while read -r f; do dd if="$f" of=/dev/null iflag=direct bs=4M status=none; done <"$WORK/files"
  t1=$(now)
  mib_s "$BYTES" "$(awk -v a="$t1" -v b="$t0" 'BEGIN { print a - b }')"
}

for r in want dd pread want_pread want_dd; do : >"$WORK/r.$r"; done
round=1
while [ "$round" -le "$ROUNDS" ]; do
  cold; want=$(rate "$WANT" "$WORK" "$READERS")
  cold; dd=$(dd_all)
  cold; pread=$(rate "$IO" pread "$WORK" "$READERS" 67108864 direct fresh)
  echo "$want" >>"$WORK/r.want"; echo "$dd" >>"$WORK/r.dd"; echo "$pread" >>"$WORK/r.pread"
  ratio "$want" "$pread" >>"$WORK/r.want_pread"
  ratio "$want" "$dd" >>"$WORK/r.want_dd"
  echo "round $round: want $want, dd $dd, pread $pread (MiB/s)"
  round=$((round + 1))
done
echo "pinned want on $(stat -f -c %T "$WORK"): $BYTES B in 64 MiB blobs, $READERS readers, medians of $ROUNDS rounds"
echo "  want, page cache dropped          $(median "$WORK/r.want") MiB/s"
echo "  dd iflag=direct bs=4M             $(median "$WORK/r.dd") MiB/s"
echo "  pread O_DIRECT x$READERS               $(median "$WORK/r.pread") MiB/s"
echo "  ratio, median of the rounds' own: want $(median "$WORK/r.want_pread")x the pread," \
     "$(median "$WORK/r.want_dd")x dd (target >= 0.90 of the pread)"
