#!/bin/sh
# What keeping a word to its store costs: the everyday words of a new qor
# against an older one, side by side (bench/pair.sh), each run as the store's
# owner (uid 1234) and as root in that user's store, where the new program
# takes the owner's ids and resolves every name beneath the root from the
# root's descriptor. Each line prints new/old; each should stay within 1.05.
#
#   put 1 MiB, put 2 GiB, fill of 1,000 files of 4 KiB, 100 put processes one
#   after another, store info, get of 1 MiB, read stream of a small model,
#   and (with NEW_PY and OLD_PY) 1,000 put_file calls of 4 KiB in one process
#   of the Python module
#
# usage: bench/store_access.sh NEW_QOR OLD_QOR [directory]
#   directory  where the store goes (default /tmp); RUNS (default 7), BIG_MIB (default 2048);
#   NEW_PY, OLD_PY: the folders holding each build's morvelin package (its python/ folder)
#
# On a disk the 2 GiB put is bound by writing its temporary copy, which on a
# shared disk swings by several times from one run to the next, for either
# program: a directory on tmpfs (/dev/shm) measures the programs' own work.
set -eu

NEW=$(realpath "$1")
OLD=$(realpath "$2")
BASE=${3:-/tmp}
RUNS=${RUNS:-7}
OWNER=1234
. "$(dirname "$0")/pair.sh"

[ "$(id -u)" = 0 ] || { echo "run as root: the owner's side runs as uid $OWNER" >&2; exit 2; }
WORK=$(mktemp -d "$BASE/store-access.XXXXXX")
trap 'rm -rf "$WORK"' EXIT INT TERM
chmod 755 "$WORK"
mkdir "$WORK/s" && chown $OWNER:$OWNER "$WORK/s"
S="$WORK/s"
# The store is made by writing a small model of two blocks into it, for the read stream.
setpriv --reuid=$OWNER --regid=$OWNER --clear-groups "$NEW" checkpoint write "$S" --blocks 2 --plain >"$WORK/written"
MODEL=$(sed -n 's/^  manifest_id     sha256:\([0-9a-f]*\)$/\1/p' "$WORK/written")
[ -n "$MODEL" ] || { cat "$WORK/written" >&2; exit 1; }
head -c 1048576 /dev/urandom >"$WORK/one"
head -c $(( ${BIG_MIB:-2048} * 1048576 )) /dev/urandom >"$WORK/big"
mkdir "$WORK/many"
i=0
while [ $i -lt 1000 ]; do head -c 4096 /dev/urandom >"$WORK/many/f$i"; i=$((i + 1)); done
for f in "$WORK/one" "$WORK/big"; do chmod 644 "$f"; done
chmod -R a+rX "$WORK/many"
ls -d "$WORK"/many/* >"$WORK/list"; chmod 644 "$WORK/list"
ONE=$(sha256sum "$WORK/one" | cut -c1-64)
setpriv --reuid=$OWNER --regid=$OWNER --clear-groups "$NEW" put "$S" "$WORK/one" >/dev/null

cat >"$WORK/puts.sh" <<EOF
#!/bin/sh
q=\$1; i=0
while [ \$i -lt 100 ]; do head -c 4096 /dev/urandom >"$WORK/p.\$\$"; "\$q" put "$S" "$WORK/p.\$\$" >/dev/null; i=\$((i + 1)); done
rm -f "$WORK/p.\$\$"
EOF
chmod 755 "$WORK/puts.sh"

as_owner="setpriv --reuid=$OWNER --regid=$OWNER --clear-groups"
for who in owner root; do
  run=""
  [ $who = owner ] && run=$as_owner
  echo "== as $who"
  for word in "put 1 MiB|put $S $WORK/one" "put 2 GiB|put $S $WORK/big" "fill 1000 x 4 KiB|fill $S $WORK/list" \
              "store info|store info $S" "get 1 MiB|get $S $ONE --out /dev/null" \
              "read stream|read stream $S $MODEL"; do
    name=${word%%|*}
    args=${word#*|}
    echo "-- $name"
    pair "$RUNS" "$run $NEW $args" "$run $OLD $args" | tail -1 | sed 's|A/B|new/old|'
  done
  echo "-- 100 put processes"
  pair "$RUNS" "$run $WORK/puts.sh $NEW" "$run $WORK/puts.sh $OLD" | tail -1 | sed 's|A/B|new/old|'
  if [ -n "${NEW_PY:-}" ] && [ -n "${OLD_PY:-}" ]; then
    echo "-- module 1000 put_file x 4 KiB"
    calls="import sys, morvelin._quill as q
s = q.Store.open(sys.argv[1])
for i in range(1000): s.put_file(sys.argv[2] + '/f%d' % i)"
    printf '%s\n' "$calls" >"$WORK/calls.py"
    pair "$RUNS" "$run env PYTHONPATH=$NEW_PY /usr/bin/python3 $WORK/calls.py $S $WORK/many" \
      "$run env PYTHONPATH=$OLD_PY /usr/bin/python3 $WORK/calls.py $S $WORK/many" | tail -1 | sed 's|A/B|new/old|'
  fi
done
