#!/bin/sh
# Whole-process wall time of restoring a checkpoint from a repository object
# cache on the same filesystem into an empty store (`qor repo-cache restore`:
# every object admitted verified, synced as the store syncs), side by side
# with the two tools an operator would otherwise run over the same bytes:
# `openssl dgst -sha256` (the hashing) and `dd conv=fsync` (the durable
# copy). The report gives each throughput and the ratio of the restore to
# the slower tool, the median over the rounds.
# Target: at least 0.85.
# It also reports the restore against `cp --reflink=never` of the cache's
# files plus `openssl dgst -sha256` of the copies, which sync nothing: what a
# model's admission from a repository cache costs beside a plain copy.
#
# usage: bench/restore.sh [qor] [directory]
#   qor        the program (default build/release/qor; `make build-release`)
#   directory  where the stores and the cache go (default /tmp)
#   BLOCKS     environment: `qor checkpoint write --blocks` (default 48, about 4 GiB)
#   ROUNDS     environment: rounds (default 3)
set -eu

QOR=${1:-build/release/qor}
BASE=${2:-/tmp}
BLOCKS=${BLOCKS:-48}
ROUNDS=${ROUNDS:-3}

[ -x "$QOR" ] || { echo "no executable $QOR (run make build-release)" >&2; exit 2; }
WORK=$(mktemp -d "$BASE/restore-bench.XXXXXX")
trap 'chmod -R u+w "$WORK" 2>/dev/null; rm -rf "$WORK"' EXIT INT TERM

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { print b - a }'; }
rate() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.1f", b / 1048576 / s }'; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The source: a synthetic checkpoint, every object of it copied into the cache.
"$QOR" checkpoint write "$WORK/src" --blocks "$BLOCKS" >"$WORK/report"
manifest=$(sed -n 's/^  manifest_id     sha256:\([0-9a-f]*\)$/\1/p' "$WORK/report")
mfile="$WORK/src/manifests/$(echo "$manifest" | cut -c1-2)/$(echo "$manifest" | cut -c3-4)/$manifest.json"
mlen=$(stat -c %s "$mfile")
mkdir -p "$WORK/cache"
find "$WORK/src/blobs" -type f | while read -r f; do
  "$QOR" repo-cache backfill "$WORK/cache" "$WORK/src" blob "$(basename "$f")" "$(stat -c %s "$f")" >/dev/null
done
"$QOR" repo-cache backfill "$WORK/cache" "$WORK/src" manifest "$manifest" "$mlen" >/dev/null
chmod -R u+w "$WORK/src"; rm -rf "$WORK/src"
bytes=$(find "$WORK/cache" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
# The tools read one file of the same bytes, in the page cache like the cache's.
find "$WORK/cache" -type f | sort | xargs cat >"$WORK/same-bytes"

: >"$WORK/ratios"
: >"$WORK/copy_ratios"
round=1
while [ "$round" -le "$ROUNDS" ]; do
  rm -rf "$WORK/dst"
  "$QOR" store init "$WORK/dst" >/dev/null
  "$QOR" store ensure "$WORK/dst" --repo-cache "$WORK/cache" >/dev/null
  cat "$WORK/same-bytes" >/dev/null
  t=$(now); "$QOR" repo-cache restore "$WORK/dst" "$manifest" "$mlen" >"$WORK/restore.out"; r=$(since "$t")
  grep -q '^complete ' "$WORK/restore.out" || { echo "restore incomplete:" >&2; cat "$WORK/restore.out" >&2; exit 1; }
  t=$(now); openssl dgst -sha256 "$WORK/same-bytes" >/dev/null; o=$(since "$t")
  t=$(now); dd if="$WORK/same-bytes" of="$WORK/dd.out" bs=1M conv=fsync 2>/dev/null; d=$(since "$t")
  rm -f "$WORK/dd.out"
  # The copy-and-hash an operator would run over the cache's own files.
  mkdir "$WORK/copy"
  t=$(now); find "$WORK/cache/blobs" "$WORK/cache/manifests" -type f -exec cp --reflink=never -t "$WORK/copy/" {} +
  openssl dgst -sha256 "$WORK/copy"/* >/dev/null; c=$(since "$t")
  rm -rf "$WORK/copy"
  slower=$(awk -v o="$o" -v d="$d" 'BEGIN { print (o > d) ? o : d }')
  echo "round $round: restore $(rate "$bytes" "$r") MiB/s, openssl $(rate "$bytes" "$o") MiB/s," \
       "dd conv=fsync $(rate "$bytes" "$d") MiB/s, cp+openssl $(rate "$bytes" "$c") MiB/s"
  awk -v s="$slower" -v r="$r" 'BEGIN { print s / r }' >>"$WORK/ratios"
  awk -v c="$c" -v r="$r" 'BEGIN { print c / r }' >>"$WORK/copy_ratios"
  round=$((round + 1))
done
echo "restore_checkpoint of $bytes B on $(df -T "$WORK" | awk 'NR == 2 { print $2 }'), $ROUNDS rounds"
echo "  ratio $(median <"$WORK/ratios")x the slower tool (target >= 0.85)"
echo "  ratio $(median <"$WORK/copy_ratios")x cp --reflink=never + openssl dgst of the cache's files"
