# Sourced by the read benches: checks $QOR, makes $WORK (removed on exit)
# under $BASE, builds the parallel pread reference there and writes a plain
# synthetic checkpoint of $BLOCKS blocks into $WORK/store; sets $manifest and
# lists the blob files, the only files the store holds, in $WORK/files, read
# once into the page cache.
[ -x "$QOR" ] || { echo "no executable $QOR (run make build-release)" >&2; exit 2; }
WORK=$(mktemp -d "$BASE/read-bench.XXXXXX")
trap 'chmod -R u+w "$WORK" 2>/dev/null; rm -rf "$WORK"' EXIT INT TERM

"${CXX:-c++}" -std=c++20 -O2 -pthread -o "$WORK/pread_files" "$(dirname "$0")/programs/pread_files.cpp"
"$QOR" checkpoint write "$WORK/store" --blocks "$BLOCKS" --plain >"$WORK/written"
manifest=$(sed -n 's/^  manifest_id     sha256:\([0-9a-f]*\)$/\1/p' "$WORK/written")
[ -n "$manifest" ] || { cat "$WORK/written" >&2; exit 1; }
find "$WORK/store/blobs" -type f | sort >"$WORK/files"
xargs cat <"$WORK/files" >/dev/null
