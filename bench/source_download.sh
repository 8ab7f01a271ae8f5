#!/bin/sh
# Resumable source download speed: one member (2 GiB by default) from nginx
# on loopback, plain and over TLS, materialised into a store under a tree
# root as the Python binding runs it (16 workers, a checkpoint every
# 64 MiB), beside `curl -o` and `aria2c -x16 -s16 -k64M` of the same URL
# into the same filesystem, each one whole process. Ours verifies the
# member, keeps its part file durable and admits it; curl and aria2c only
# write a file, so `openssl dgst -sha256` of curl's file is timed too and
# reported beside curl. Peak RSS of each process is reported as well.
#
# usage: bench/source_download.sh [build] [directory]
#   build      a build with MV_BENCH=ON (default build/release; needs its
#              source_download_run program)
#   directory  where the stores and files go (default /tmp)
#   SIZE_MIB   environment: member size in MiB (default 2048)
set -eu

BUILD=${1:-build/release}
BASE=${2:-/tmp}
SIZE_MIB=${SIZE_MIB:-2048}
HERE=$(cd "$(dirname "$0")" && pwd)
RUN="$BUILD/source_download_run"
. "$HERE/tls_nginx.sh"

[ -x "$RUN" ] || { echo "no executable $RUN (configure with -DMV_BENCH=ON and build source_download_run)" >&2; exit 2; }
command -v aria2c >/dev/null || { echo "aria2c is missing (make deps installs aria2)" >&2; exit 2; }
bench_scratch source-download
# Runs the command under /usr/bin/time; sets S (seconds) and RSS (KiB).
timed() {
  t0=$(now)
  /usr/bin/time -f %M -o "$WORK/rss" "$@" >/dev/null
  t1=$(now)
  S=$(secs "$t0" "$t1")
  RSS=$(tail -n 1 "$WORK/rss")
}

tls_ca
bench_object "$SIZE_MIB"
tls_nginx "$WORK/www"
TLS_URL="$BASE_URL/object"
PLAIN_URL="$PLAIN_URL/object"
wait_for "$TLS_URL"
wait_for "$PLAIN_URL"

echo "member            $LENGTH B from nginx on loopback"
for scheme in plain tls; do
  if [ "$scheme" = tls ]; then URL=$TLS_URL; CA="--ca-file $WORK/ca.pem"; CURL_CA="--cacert $WORK/ca.pem"
    ARIA_CA="--ca-certificate=$WORK/ca.pem"
  else URL=$PLAIN_URL; CA=; CURL_CA=; ARIA_CA=; fi

  rm -rf "$WORK/store" "$WORK/aria" "$WORK/curl.object"
  sync
  # shellcheck disable=SC2086
  timed "$RUN" "$WORK/store" "$URL" "$DIGEST" "$LENGTH" $CA
  OURS_S=$S; OURS_RSS=$RSS
  rm -rf "$WORK/store"

  mkdir "$WORK/aria"
  sync
  # shellcheck disable=SC2086
  timed aria2c -q -x16 -s16 -k64M $ARIA_CA -d "$WORK/aria" -o object "$URL"
  ARIA_S=$S; ARIA_RSS=$RSS
  [ "$(openssl dgst -sha256 -r "$WORK/aria/object" | cut -d' ' -f1)" = "$DIGEST" ] ||
    { echo "aria2c fetched wrong bytes" >&2; exit 1; }
  rm -rf "$WORK/aria"

  sync
  # shellcheck disable=SC2086
  timed curl -s $CURL_CA -o "$WORK/curl.object" "$URL"
  CURL_S=$S; CURL_RSS=$RSS
  timed openssl dgst -sha256 -r "$WORK/curl.object"
  DGST_S=$S
  rm -f "$WORK/curl.object"

  echo "-- $scheme"
  echo "source download   ${OURS_S} s, peak RSS ${OURS_RSS} KiB (16 workers, 64 MiB interval, verified and admitted)"
  echo "aria2c -x16       ${ARIA_S} s, peak RSS ${ARIA_RSS} KiB"
  echo "curl -o           ${CURL_S} s, peak RSS ${CURL_RSS} KiB"
  echo "openssl dgst      ${DGST_S} s of curl's file"
  awk -v q="$OURS_S" -v a="$ARIA_S" -v c="$CURL_S" -v h="$DGST_S" 'BEGIN {
    printf "speed vs aria2c    %.2fx\nspeed vs curl      %.2fx (vs curl+dgst %.2fx)\nspeed vs dgst      %.2fx\n",
      a / q, c / q, (c + h) / q, h / q }'
done
