#!/bin/sh
# A plane's device fills and leases over the stand-in driver (bench/
# plane_io.cpp does the work), whole processes side by side:
#  - disk: `want` of the whole weight set (64 MiB blobs, one region each) on
#    device 0 with nothing in the pinned tier, so every region is staged
#    from disk by the movers, page cache dropped; against a parallel
#    O_DIRECT pread of the blobs (as many threads as readers, 64 MiB reads)
#    into memory touched beforehand, as device memory takes no page faults
#    (the stand-in's chunks keep their pages in place for their whole life,
#    so a timed fill, which follows a drop that unmapped them, maps them
#    again without meeting fresh pages), and into memory mapped anew, which
#    only shows what a virtual machine may charge for the first touch of a
#    new mapping, and into touched memory in huge pages, as the stand-in's
#    page-locked staging buffers are (the fill reads into those buffers,
#    and direct reads into huge pages ran much faster here);
#  - pinned: the same `want` with the weight set resident in the pinned
#    tier, against memcpy of the same bytes from the memory file to the
#    stand-in's memory behind the same device range and to memory mapped
#    anew (medians of alternating rounds in one process);
#  - rate: acquire + release round trips per second on one resident
#    region, against the bare driver work of a round trip (two event
#    records and a query), and the events the driver had to create after
#    warm-up (0: every event came from the pool).
# Each round runs the disk fill and the pread back to back; the report gives
# the median rates and the median of each round's own ratio. Targets: the
# fills at least 0.9 of their reference.
#
# usage: bench/plane_dev.sh [build] [directory]
#   build      the release tree with plane_io and fake-cuda/ (default
#              build/release; cmake -DMV_BENCH=ON -DMV_TESTS=OFF)
#   directory  where the store goes (default /tmp)
#   BYTES      environment: bytes of blobs (default 1 GiB)
#   ROUNDS     environment: rounds (default 5)
#   READERS    environment: reader threads and pread threads (default 8)
#   TRIPS      environment: acquire + release round trips (default 200000)
set -eu

BUILD=${1:-build/release}
BASE=${2:-/tmp}
BYTES=${BYTES:-1073741824}
ROUNDS=${ROUNDS:-5}
READERS=${READERS:-8}
TRIPS=${TRIPS:-200000}
IO=$BUILD/plane_io
FAKE=$BUILD/fake-cuda

[ -x "$IO" ] && [ -f "$FAKE/libcuda.so.1" ] || { echo "no $IO or $FAKE/libcuda.so.1 (configure with -DMV_BENCH=ON)" >&2; exit 2; }
NAME=plane-dev
. "$(dirname "$0")/plane_lib.sh"

for r in disk pread pread_r pread_l disk_pread disk_pread_r disk_pread_l; do : >"$WORK/r.$r"; done
round=1
while [ "$round" -le "$ROUNDS" ]; do
  cold; disk=$(LD_LIBRARY_PATH=$FAKE rate "$IO" devfill "$WORK" "$READERS" disk 1)
  cold; pread=$(rate "$IO" pread "$WORK" "$READERS" 67108864 direct touched)
  cold; pread_r=$(rate "$IO" pread "$WORK" "$READERS" 67108864 direct remapped)
  cold; pread_l=$(rate "$IO" pread "$WORK" "$READERS" 67108864 direct large)
  echo "$disk" >>"$WORK/r.disk"; echo "$pread" >>"$WORK/r.pread"; echo "$pread_r" >>"$WORK/r.pread_r"
  echo "$pread_l" >>"$WORK/r.pread_l"
  ratio "$disk" "$pread" >>"$WORK/r.disk_pread"
  ratio "$disk" "$pread_r" >>"$WORK/r.disk_pread_r"
  ratio "$disk" "$pread_l" >>"$WORK/r.disk_pread_l"
  echo "round $round: device fill from disk $disk, pread $pread, into remapped memory $pread_r," \
       "into large pages $pread_l (MiB/s);" \
       "load $(cut -d' ' -f1-3 /proc/loadavg)"
  round=$((round + 1))
done
set -- $(LD_LIBRARY_PATH=$FAKE "$IO" devfill "$WORK" "$READERS" pinned "$ROUNDS")
pinned=$(mib_s "$1" "$2"); copy=$(mib_s "$1" "$3"); copy_r=$(mib_s "$1" "$4")
set -- $(LD_LIBRARY_PATH=$FAKE "$IO" rate "$WORK" "$TRIPS")
trips=$(awk -v n="$1" -v s="$2" 'BEGIN { printf "%.0f", n / s }')
bare=$(awk -v n="$1" -v s="$3" 'BEGIN { printf "%.0f", n / s }')
created=$4
echo "device fills on $(stat -f -c %T "$WORK"): $BYTES B in 64 MiB blobs, $READERS readers, medians of $ROUNDS rounds;" \
     "load $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
echo "  device fill from disk, cache dropped   $(median "$WORK/r.disk") MiB/s"
echo "  pread O_DIRECT x$READERS, touched           $(median "$WORK/r.pread") MiB/s"
echo "  pread O_DIRECT x$READERS, remapped          $(median "$WORK/r.pread_r") MiB/s"
echo "  pread O_DIRECT x$READERS, large pages       $(median "$WORK/r.pread_l") MiB/s"
echo "  device fill from the pinned tier       $pinned MiB/s"
echo "  memcpy, same bytes, same range         $copy MiB/s"
echo "  memcpy, same bytes, remapped memory    $copy_r MiB/s"
echo "  acquire + release                      $trips per second"
echo "  bare driver round trip                 $bare per second"
echo "  ratio (medians of the rounds' own): from disk $(median "$WORK/r.disk_pread")x the pread," \
     "$(median "$WORK/r.disk_pread_r")x into remapped memory, $(median "$WORK/r.disk_pread_l")x into large pages;" \
     "from pinned $(ratio "$pinned" "$copy")x memcpy," \
     "$(ratio "$pinned" "$copy_r")x into remapped memory (target >= 0.90);" \
     "acquire + release $(ratio "$trips" "$bare")x the bare driver; events created after warm-up: $created"
