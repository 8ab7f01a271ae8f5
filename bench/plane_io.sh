#!/bin/sh
# The device plane's disk readers and copy movers against plain reads of the
# same blobs (bench/programs/plane_io.cpp does the work):
#  - fill: the readers filling a new pinned memory file from 1 GiB of 64 MiB
#    blobs, one region per blob, direct I/O, page cache dropped; against `dd
#    iflag=direct bs=4M` of each blob in turn and a parallel O_DIRECT pread
#    of the blobs (as many threads as readers, 64 MiB reads, the size of one
#    item's read) into a new memory file of the same size;
#  - stage: one mover copying the whole layout to a device of the stand-in
#    driver, staged from disk through its buffers (4 x 64 MiB), page cache
#    dropped, against the same O_DIRECT pread into memory touched
#    beforehand (device memory takes no page faults); and again with the
#    page cache warm, against a parallel buffered pread. The mover reads
#    cold bytes directly and cached ones through the page cache, at most
#    one piece per staging buffer at a time, so a pread with as many threads
#    as staging buffers is shown beside, cold and warm;
#  - pinned: 64 MiB copies by a mover from a registered memory file to the
#    device against memcpy of the same bytes to the same place.
# Every round runs each reader once, back to back, so a busy machine slows
# them alike; the report gives the median rates and, since the load of a
# shared machine drifts between rounds, the median of each round's own
# ratio. Target: fill and stage at least 0.9 of the pread, pinned at least
# 0.9 of memcpy.
#
# usage: bench/plane_io.sh [build] [directory]
#   build      the release tree with plane_io and fake-cuda/ (default
#              build/release; cmake -DMV_BENCH=ON -DMV_TESTS=OFF)
#   directory  where the store goes (default /tmp)
#   BYTES      environment: bytes of blobs (default 1 GiB)
#   ROUNDS     environment: rounds (default 7)
#   READERS    environment: reader threads and pread threads (default 8)
set -eu

BUILD=${1:-build/release}
BASE=${2:-/tmp}
BYTES=${BYTES:-1073741824}
ROUNDS=${ROUNDS:-7}
READERS=${READERS:-8}
IO=$BUILD/plane_io
FAKE=$BUILD/fake-cuda

[ -x "$IO" ] && [ -f "$FAKE/libcuda.so.1" ] || { echo "no $IO or $FAKE/libcuda.so.1 (configure with -DMV_BENCH=ON)" >&2; exit 2; }
NAME=plane-io
. "$(dirname "$0")/plane_lib.sh"

ALL="fill dd pread stage pread_t pread_b stage_w pread_w pread_bw"
RATIOS="fill_pread fill_dd stage_pread stage_b stage_w_pread stage_w_b"
for r in $ALL $RATIOS; do : >"$WORK/r.$r"; done
round=1
while [ "$round" -le "$ROUNDS" ]; do
  cold; set -- $("$IO" fill "$WORK" "$READERS"); fill=$(mib_s "$1" "$2")
  [ "$3" = "$BYTES" ] || { echo "fill read $3 of $BYTES bytes directly" >&2; exit 1; }
  cold; dd=$(dd_all)
  cold; pread=$(rate "$IO" pread "$WORK" "$READERS" 67108864 direct fresh)
  cold; stage=$(LD_LIBRARY_PATH=$FAKE rate "$IO" stage "$WORK" "$READERS" 4 67108864 cold)
  cold; pread_t=$(rate "$IO" pread "$WORK" "$READERS" 67108864 direct touched)
  cold; pread_b=$(rate "$IO" pread "$WORK" 4 67108864 direct touched)
  xargs cat <"$WORK/files" >/dev/null
  stage_w=$(LD_LIBRARY_PATH=$FAKE rate "$IO" stage "$WORK" "$READERS" 4 67108864 warm)
  pread_w=$(rate "$IO" pread "$WORK" "$READERS" 67108864 buffered touched)
  pread_bw=$(rate "$IO" pread "$WORK" 4 67108864 buffered touched)
  for r in $ALL; do eval "echo \$$r" >>"$WORK/r.$r"; done
  ratio "$fill" "$pread" >>"$WORK/r.fill_pread"
  ratio "$fill" "$dd" >>"$WORK/r.fill_dd"
  ratio "$stage" "$pread_t" >>"$WORK/r.stage_pread"
  ratio "$stage" "$pread_b" >>"$WORK/r.stage_b"
  ratio "$stage_w" "$pread_w" >>"$WORK/r.stage_w_pread"
  ratio "$stage_w" "$pread_bw" >>"$WORK/r.stage_w_b"
  echo "round $round: fill $fill, dd $dd, pread $pread; stage $stage, pread $pread_t, x4 $pread_b;" \
       "warm: stage $stage_w, pread $pread_w, x4 $pread_bw (MiB/s); load $(cut -d' ' -f1-3 /proc/loadavg)"
  round=$((round + 1))
done
pinned=$(LD_LIBRARY_PATH=$FAKE "$IO" pinned "$ROUNDS")

fill=$(median "$WORK/r.fill"); dd=$(median "$WORK/r.dd"); pread=$(median "$WORK/r.pread")
stage=$(median "$WORK/r.stage"); pread_t=$(median "$WORK/r.pread_t"); pread_b=$(median "$WORK/r.pread_b")
stage_w=$(median "$WORK/r.stage_w"); pread_w=$(median "$WORK/r.pread_w"); pread_bw=$(median "$WORK/r.pread_bw")
echo "plane I/O on $(stat -f -c %T "$WORK"): $BYTES B in 64 MiB blobs, $READERS readers, medians of $ROUNDS rounds;" \
     "load $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
echo "  fill, page cache dropped          $fill MiB/s"
echo "  dd iflag=direct bs=4M             $dd MiB/s"
echo "  pread O_DIRECT x$READERS               $pread MiB/s"
echo "  stage, page cache dropped         $stage MiB/s"
echo "  pread O_DIRECT x$READERS, touched      $pread_t MiB/s"
echo "  pread O_DIRECT x4, touched        $pread_b MiB/s"
echo "  stage, page cache warm            $stage_w MiB/s"
echo "  pread x$READERS, warm, touched         $pread_w MiB/s"
echo "  pread x4, warm, touched           $pread_bw MiB/s"
set -- $pinned
echo "  pinned 64 MiB copy                $(awk -v s="$1" 'BEGIN { printf "%.2f", s * 1000 }') ms, memcpy $(awk -v s="$2" 'BEGIN { printf "%.2f", s * 1000 }') ms"
echo "  ratio, median of the rounds' own: fill $(median "$WORK/r.fill_pread")x the pread," \
     "$(median "$WORK/r.fill_dd")x dd; stage $(median "$WORK/r.stage_pread")x the pread" \
     "($(median "$WORK/r.stage_b")x x4), warm $(median "$WORK/r.stage_w_pread")x ($(median "$WORK/r.stage_w_b")x x4);" \
     "pinned $3x memcpy (target >= 0.90)"
