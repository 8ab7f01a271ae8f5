#!/bin/sh
# A plane's pinned-tier `want` of a whole weight set (64 MiB blobs, one
# region each, page cache dropped) against `dd iflag=direct bs=4M` of each
# blob in turn and the parallel O_DIRECT pread of the blobs into a new memory
# file (as many threads as the plane has readers, 64 MiB reads). Whole
# processes side by side, each round running all three back to back; the
# report gives the median rates and the median of each round's own ratio.
# Target: want at least 0.9 of the pread.
#
# usage: bench/plane_want.sh [build] [directory]
#   build      a tree with plane_io (cmake -DMV_BENCH=ON -DMV_TESTS=OFF)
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

[ -x "$IO" ] || { echo "no $IO (configure with -DMV_BENCH=ON)" >&2; exit 2; }
NAME=plane-want
. "$(dirname "$0")/plane_lib.sh"

for r in want dd pread want_pread want_dd; do : >"$WORK/r.$r"; done
round=1
while [ "$round" -le "$ROUNDS" ]; do
  cold; want=$(rate "$IO" want "$WORK" "$READERS")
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
