# Sourced by the shell benchmarks: `pair RUNS 'command A' 'command B'` runs
# the two whole commands in turn, RUNS counted rounds after one warm-up
# round, and prints each one's median wall time and the median of the
# per-round ratios A/B (a ratio taken pair by pair holds when the machine's
# speed drifts). Every other round runs B first (A B, B A, A B, ...): a
# command that leaves work behind it (a big write the kernel is still
# flushing) would otherwise always charge it to the same side. The commands
# are split as the shell splits words.
pair() {
  /usr/bin/python3 - "$@" <<'PY'
import shlex, statistics, subprocess, sys, time
runs, a, b = int(sys.argv[1]), shlex.split(sys.argv[2]), shlex.split(sys.argv[3])
def wall(cmd):
    t = time.perf_counter()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - t
wall(a); wall(b)
ta, tb = [], []
for i in range(runs):
    if i % 2 == 0:
        ta.append(wall(a)); tb.append(wall(b))
    else:
        tb.append(wall(b)); ta.append(wall(a))
print(f"A wall median {statistics.median(ta):.3f} s  (min {min(ta):.3f}, max {max(ta):.3f})")
print(f"B wall median {statistics.median(tb):.3f} s  (min {min(tb):.3f}, max {max(tb):.3f})")
print(f"A/B wall median {statistics.median(x / y for x, y in zip(ta, tb)):.3f}")
PY
}
