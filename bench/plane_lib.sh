# Shared by the plane benchmarks (sourced, with BASE, BYTES, IO and NAME
# set): a scratch directory removed on exit, a store of BYTES of 64 MiB
# blobs made by plane_io and listed in $WORK/files, and the helpers that
# evict the blobs from the page cache, turn bytes and seconds into MiB/s,
# take medians and ratios, and time dd iflag=direct over every blob.
WORK=$(mktemp -d "$BASE/$NAME.XXXXXX")
trap 'chmod -R u+w "$WORK" 2>/dev/null; rm -rf "$WORK"' EXIT INT TERM

"$IO" make "$WORK" "$BYTES"
find "$WORK/store/blobs" -type f | sort >"$WORK/files"

# Evicts the blobs' pages (posix_fadvise DONTNEED through dd) rather than
# the whole page cache: the machine may be shared, and a global drop would
# make its other readers cold too.
cold() {
  xargs sync <"$WORK/files"
  while read -r f; do dd if="$f" iflag=nocache count=0 status=none; done <"$WORK/files"
}
now() { date +%s.%N; }
mib_s() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.0f", b / 1048576 / s }'; }
rate() { set -- $("$@"); mib_s "$1" "$2"; }
median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
dd_all() {
  t0=$(now)
  while read -r f; do dd if="$f" of=/dev/null iflag=direct bs=4M status=none; done <"$WORK/files"
  t1=$(now)
  mib_s "$BYTES" "$(awk -v a="$t1" -v b="$t0" 'BEGIN { print a - b }')"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f\n", a / b }'; }
