#!/usr/bin/env bash
# Times the native sigmake on synthetic pattern files (bench/sigmake_patgen.py) of 10,000,
# 100,000 and 1,000,000 modules. Two runs per size, as Brantle makes them: the first finds the
# collisions the generator planted and writes the exclusions file; the second, after the
# file's header is cut the way Brantle cuts it, writes the signature. Prints the wall time and
# peak memory of each run and how the time grows against n log n.
#   bench/sigmake_bench.sh [sizes...]
# An optimised native sigmake is built in $BUILD (default build/bench).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build/bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target sigmake >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ $# -eq 0 ]; then set -- 10000 100000 1000000; fi

python3 - "$build/bin/sigmake" "$work" "$@" <<'PYTHON'
import math, os, subprocess, sys, time

sigmake, work, sizes = sys.argv[1], sys.argv[2], [int(s) for s in sys.argv[3:]]
MARKER = b"do nothing if you want to exclude all modules"

def run(args):
    """Wall time, peak resident memory (MiB) and exit status of one sigmake run."""
    start = time.perf_counter()
    child = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    return time.perf_counter() - start, usage.ru_maxrss / 1024, os.waitstatus_to_exitcode(status)

rows = []
for n in sizes:
    pat = os.path.join(work, "%d.pat" % n)
    sig = os.path.join(work, "%d.sig" % n)
    exc = os.path.join(work, "%d.exc" % n)
    subprocess.run([sys.executable, "bench/sigmake_patgen.py", str(n), pat], check=True)
    first = second = None
    for _ in range(3 if n <= 100000 else 1):   # small runs are noisy: keep the best of three
        for f in (sig, exc):
            if os.path.exists(f):
                os.remove(f)
        one = run([sigmake, pat, sig])
        text = open(exc, "rb").read()
        open(exc, "wb").write(text[text.find(MARKER) + len(MARKER):])
        two = run([sigmake, pat, sig])
        first = one if first is None or one[0] < first[0] else first
        second = two if second is None or two[0] < second[0] else second
    rows.append((n, os.path.getsize(pat) / 2**20, first, second, os.path.getsize(sig) / 2**20))
    os.remove(pat)

print("%9s %9s | %-26s | %-26s | %8s | %s" % ("modules", "pat MiB", "run 1: collisions, .exc", "run 2: .sig written",
                                            "sig MiB", "time / n log n (1 = smallest)"))
base = None
for n, pat_mib, first, second, sig_mib in rows:
    per = second[0] / (n * math.log2(n))
    base = base or per
    print("%9d %9.1f | %6.2f s %7.0f MiB exit %d | %6.2f s %7.0f MiB exit %d | %8.1f | %.2f" %
          (n, pat_mib, first[0], first[1], first[2], second[0], second[1], second[2], sig_mib, per / base))
PYTHON
