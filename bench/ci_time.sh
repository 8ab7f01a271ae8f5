#!/bin/sh
# What `make check` costs on a small machine: a fresh clone of HEAD, no
# compiler cache, pinned to two processors (CPUS=0,1 by default), timed
# whole, with the time of each build step family and of each test entry.
# Prints the wall and processor time and the breakdown; the clone is removed
# afterwards (KEEP=1 keeps it). Usage: bench/ci_time.sh [CPUS]
set -eu
cpus=${1:-${CPUS:-0,1}}
src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/mv-ci-time.XXXXXX)
# mktemp makes the directory its owner's alone; the tests run qor as an
# unprivileged user too, which must reach the build below it.
chmod 0755 "$work"
[ "${KEEP:-}" = 1 ] || trap 'rm -rf "$work"' EXIT INT TERM
git clone -q "$src" "$work/clone"
cd "$work/clone"
echo "ci-time: $(git rev-parse --short HEAD) on processors $cpus ($(date -u +%FT%TZ))"
status=0
CCACHE_DISABLE=1 JOBS=$(taskset -c "$cpus" nproc) taskset -c "$cpus" \
  /usr/bin/time -f '%e %U %S' -o "$work/time" make check >"$work/log" 2>&1 || status=$?
# time(1) puts a line of its own before the figures when the command fails.
read -r wall user sys <<EOF
$(tail -n 1 "$work/time")
EOF
awk -v w="$wall" -v u="$user" -v s="$sys" 'BEGIN {
  printf "make check: %.1f min wall, %.1f min user, %.1f min system\n", w/60, u/60, s/60 }'
# Compile and link time by what was built, from ninja's own log (summed
# over the steps, so parallel steps add up to more than their wall time).
awk -F'\t' 'NR > 1 {
  t = ($2 - $1) / 1000; o = $4
  if (o ~ /morvelin_core\.dir/) k = "core library"
  else if (o ~ /qor_lib\.dir|\/qor$|^qor$/) k = "qor"
  else if (o ~ /morvelin_tests/) k = "unit tests"
  else if (o ~ /quill|_quill/) k = "python module"
  else if (o ~ /morvelin_plane/) k = "device plane"
  else if (o ~ /fuzz_replay/) k = "fuzz replay"
  else k = "other"
  sum[k] += t; all += t }
  END { for (k in sum) printf "  build %-14s %7.1f min\n", k, sum[k] / 60; printf "  build %-14s %7.1f min\n", "(all steps)", all / 60 }' \
  build/check/.ninja_log | sort
echo "tests (wall time of each ctest entry, longest first):"
sed -n 's/^ *[0-9]*\/[0-9]* Test *#[0-9]*: \([^ ]*\) \.*[^0-9]*\([0-9.]*\) sec.*/\2 \1/p' "$work/log" \
  | sort -rn | awk '{ printf "  %-16s %7.1f s\n", $2, $1 }'
grep -E '^[0-9]+% tests passed|tests failed' "$work/log" || true
[ "$status" = 0 ] || { echo "make check failed (status $status); log in $work/log"; trap - EXIT; exit "$status"; }
