#!/bin/sh
# Python source materialisation speed: `Store.materialize_source` of one
# generated member (4 GiB by default) from nginx over plain HTTP on
# loopback into a fresh store, beside the core call it wraps
# (source_download_run: the same member, 16 workers, a checkpoint every
# 64 MiB, verified and admitted), `curl -o` of the same URL and
# `dd bs=1M conv=fsync` of the same file onto the store's filesystem.
# curl writes without syncing and dd syncs without a network, so ours is
# rated against the slower of the two. The two calls of ours are timed
# inside their processes around the call alone (store opened before), so
# their difference is what the binding adds; curl and dd are timed as
# whole processes. Every round runs all four, in reversed order on even
# rounds, each from a synced filesystem with the others' files removed;
# the medians over the rounds are reported.
#
# usage: bench/py_materialize.sh [build] [directory]
#   build      a build with MV_BENCH=ON (default build/release; needs its
#              source_download_run program and python/morvelin/_quill)
#   directory  where the store and files go (default /tmp)
#   SIZE_MIB   environment: member size in MiB (default 4096)
#   ROUNDS     environment: rounds (default 3)
#   PY_PRELOAD environment: LD_PRELOAD for the Python side alone, for a
#              sanitizer build's module (its ASan runtime and libstdc++)
set -eu

BUILD=${1:-build/release}
BASE=${2:-/tmp}
SIZE_MIB=${SIZE_MIB:-4096}
ROUNDS=${ROUNDS:-3}
HERE=$(cd "$(dirname "$0")" && pwd)
RUN="$BUILD/source_download_run"
. "$HERE/tls_nginx.sh"

[ -x "$RUN" ] || { echo "no executable $RUN (configure with -DMV_BENCH=ON and build source_download_run)" >&2; exit 2; }
ls "$BUILD"/python/morvelin/_quill*.so >/dev/null 2>&1 ||
  { echo "no module under $BUILD/python (build the _quill target)" >&2; exit 2; }
bench_scratch py-materialize
tls_ca
bench_object "$SIZE_MIB"
tls_nginx "$WORK/www"
URL="$PLAIN_URL/object"
wait_for "$URL"

# Each sets T (seconds) and leaves nothing of its output behind.
core_call() {
  out=$("$RUN" "$WORK/store" "$URL" "$DIGEST" "$LENGTH")
  [ "${out% *}" = "$LENGTH" ] || { echo "the core call moved ${out% *} B of $LENGTH B" >&2; exit 1; }
  T=${out#* }
  rm -rf "$WORK/store"
}
py_call() {
  out=$(PYTHONPATH="$BUILD/python" LD_PRELOAD="${PY_PRELOAD:-}" ASAN_OPTIONS=detect_leaks=0 \
    /usr/bin/python3 "$HERE/py_materialize.py" "$WORK/store" "$URL" "$DIGEST" "$LENGTH")
  set -- $out
  [ "$1" = "$LENGTH" ] || { echo "materialize_source moved $1 B of $LENGTH B" >&2; exit 1; }
  T=$2
  REPORTS=$3
  rm -rf "$WORK/store"
}
curl_o() {
  t0=$(now)
  curl -s -o "$WORK/curl.object" "$URL"
  t1=$(now)
  T=$(secs "$t0" "$t1")
  [ "$(stat -c %s "$WORK/curl.object")" = "$LENGTH" ] || { echo "curl fetched a short file" >&2; exit 1; }
  rm -f "$WORK/curl.object"
}
dd_fsync() {
  t0=$(now)
  dd if="$WORK/www/object" of="$WORK/dd.object" bs=1M conv=fsync status=none
  t1=$(now)
  T=$(secs "$t0" "$t1")
  rm -f "$WORK/dd.object"
}
# The filesystem synced first, so no contender pays for another's writeback.
step() {
  sync
  "$1"
}
CORE=; PY=; CURL=; DD=; REPORTS=

echo "member            $LENGTH B from nginx (plain HTTP) on loopback, $(df -T "$WORK" | awk 'NR == 2 { print $2 }')"
for round in $(seq "$ROUNDS"); do
  if [ $((round % 2)) = 1 ]; then order="core_call py_call curl_o dd_fsync"; else order="dd_fsync curl_o py_call core_call"; fi
  for f in $order; do
    case $f in
      core_call) step core_call; CORE="$CORE $T" ;;
      py_call) step py_call; PY="$PY $T" ;;
      curl_o) step curl_o; CURL="$CURL $T" ;;
      dd_fsync) step dd_fsync; DD="$DD $T" ;;
    esac
  done
  echo "round $round: core ${CORE##* } s, python ${PY##* } s ($REPORTS reports), curl -o ${CURL##* } s, dd conv=fsync ${DD##* } s"
done

# Per round: the slower peer over each of ours, and the binding's overhead;
# then the median of each over the rounds.
echo "$CORE" "|" "$PY" "|" "$CURL" "|" "$DD" | awk -v n="$ROUNDS" '
  function median(a, k,   i, j, t) {
    for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2
  }
  {
    for (i = 1; i <= n; i++) {
      c[i] = $(i); p[i] = $(n + 1 + i); u[i] = $(2 * n + 2 + i); d[i] = $(3 * n + 3 + i)
      slow = u[i] > d[i] ? u[i] : d[i]
      rc[i] = slow / c[i]; rp[i] = slow / p[i]; o[i] = 100 * (p[i] / c[i] - 1)
      ct[i] = c[i]; pt[i] = p[i]; utt[i] = u[i]; dt[i] = d[i]
    }
    printf "median seconds    core %.3f, python %.3f, curl -o %.3f, dd conv=fsync %.3f\n",
      median(ct, n), median(pt, n), median(utt, n), median(dt, n)
    printf "materialize_source vs slower of curl -o and dd conv=fsync   %.2fx\n", median(rp, n)
    printf "core call          vs slower of curl -o and dd conv=fsync   %.2fx\n", median(rc, n)
    printf "binding overhead over the core call                        %+.1f%%\n", median(o, n)
  }'
