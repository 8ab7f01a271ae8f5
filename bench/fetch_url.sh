#!/bin/sh
# Single-object download speed: `qor fetch url --streams 8` of one 2 GiB
# object from nginx over TLS on loopback into a store, against `aria2c -x8`
# and `curl` of the same URL, each one whole process, side by side. qor
# verifies the object (SHA-256 and length) and admits it durably; aria2c and
# curl only write a file, so the script also times `openssl dgst -sha256`
# of curl's file and reports curl+hash beside the bare figures.
#
# usage: bench/fetch_url.sh [qor] [directory]
#   qor        the program (default build/release/qor; `make build-release`)
#   directory  where the stores and files go (default /tmp)
#   SIZE_MIB   environment: object size in MiB (default 2048)
set -eu

QOR=${1:-build/release/qor}
BASE=${2:-/tmp}
SIZE_MIB=${SIZE_MIB:-2048}
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/tls_nginx.sh"

[ -x "$QOR" ] || { echo "no executable $QOR (run make build-release)" >&2; exit 2; }
command -v aria2c >/dev/null || { echo "aria2c is missing (make deps installs aria2)" >&2; exit 2; }
WORK=$(mktemp -d "$BASE/fetch-url-bench.XXXXXX")
NGINX_PID=
cleanup() {
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null
  chmod -R u+w "$WORK" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

tls_ca
mkdir -p "$WORK/www"
head -c $((SIZE_MIB * 1048576)) /dev/urandom >"$WORK/www/object"
DIGEST=$(openssl dgst -sha256 -r "$WORK/www/object" | cut -d' ' -f1)
LENGTH=$(stat -c %s "$WORK/www/object")
tls_nginx "$WORK/www"
URL="$BASE_URL/object"
wait_for "$URL"

"$QOR" store init "$WORK/store" >/dev/null
sync
t0=$(now)
"$QOR" fetch url "$WORK/store" "$URL" "$DIGEST" "$LENGTH" --streams 8 --part-mib 64 --allow-hosts 127.0.0.1 \
  --allow-local --ca-file "$WORK/ca.pem" >/dev/null
t1=$(now)
QOR_S=$(secs "$t0" "$t1")

mkdir "$WORK/aria"
t0=$(now)
aria2c -q -x8 -s8 -k1M --ca-certificate="$WORK/ca.pem" -d "$WORK/aria" -o object "$URL"
t1=$(now)
ARIA_S=$(secs "$t0" "$t1")

t0=$(now)
curl -s --cacert "$WORK/ca.pem" -o "$WORK/curl.object" "$URL"
t1=$(now)
CURL_S=$(secs "$t0" "$t1")
openssl dgst -sha256 -r "$WORK/curl.object" >/dev/null
t3=$(now)
CURL_HASH_S=$(secs "$t0" "$t3")

[ "$(openssl dgst -sha256 -r "$WORK/aria/object" | cut -d' ' -f1)" = "$DIGEST" ] || { echo "aria2c fetched wrong bytes" >&2; exit 1; }

echo "object          $LENGTH B over TLS on loopback"
echo "qor fetch url   ${QOR_S} s (--streams 8, verified and admitted)"
echo "aria2c -x8      ${ARIA_S} s"
echo "curl            ${CURL_S} s (${CURL_HASH_S} s with openssl dgst -sha256)"
awk -v q="$QOR_S" -v a="$ARIA_S" -v c="$CURL_S" -v h="$CURL_HASH_S" 'BEGIN {
  printf "speed vs aria2c  %.2fx\nspeed vs curl    %.2fx (vs curl+hash %.2fx)\n", a / q, c / q, h / q }'
