#!/usr/bin/env bash
# Speed and memory of pcf on the largest archives at hand (the mingw-w64 libraries, the real
# x86-64 GNU C library (ELF) and, where ../shared is present, the real x86, x64 and ARM Microsoft
# C runtimes and the largest real universal Mach-O libraries: five and four architectures),
# beside `cat` of the same files.
# The goal: at least 200 MB/s of input on one core (cpu MB/s) for a release build.
#   bench/pcf.sh [PATH-TO-PCF]
# Without an argument it builds an optimised native pcf in build/bench-native. Each archive is
# run several times with the file in the page cache (BENCH_RUNS, default 7). Reported per archive:
#   wall MB/s  archive bytes per second of elapsed time for the whole run (read, parse, build,
#              write the .pat), best run; on a busy machine this includes waiting for a core
#   cpu MB/s   the same per second of CPU time (user + system) of the pcf process, best run:
#              the throughput of one core
#   cat MB/s   `cat FILE > /dev/null`, best run, for scale
#   peak MiB   the largest resident set of the pcf process (through /usr/bin/time), and that
#              over the archive's size
# A benchmark, not a test: it checks nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

pcf=${1:-}
if [ -z "$pcf" ]; then
  cmake -S . -B build/bench-native -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  cmake --build build/bench-native --target pcf >/dev/null
  pcf=build/bench-native/bin/pcf
fi

shopt -s nullglob
archives=(
  /usr/lib/gcc/x86_64-w64-mingw32/*-posix/libstdc++.a
  /usr/lib/gcc/i686-w64-mingw32/*-posix/libstdc++.a
  /usr/x86_64-w64-mingw32/lib/libmingwex.a
  /usr/i686-w64-mingw32/lib/libmingwex.a
  /usr/lib/x86_64-linux-gnu/libc.a
  ../shared/fixtures/flirt/libcmt-x86/libcmt.lib
  ../shared/fixtures/flirt-corpus/cmt/windows/libcmt_15_msvc_x64.lib
  ../shared/fixtures/flirt-corpus/cmt/windows/libcmt_15_msvc_arm.lib
  ../shared/fixtures/macho-corpus/cocos2d__cocos2d-x-3rd-party-libs-bin/lua/luajit/prebuilt/ios/libluajit.a
  ../shared/fixtures/macho-corpus/danielctull-forks__TestFlight-SDK@95bae8d2d201/libTestFlight.a
)
[ ${#archives[@]} -gt 0 ] || { echo "bench: no archives found (install the mingw-w64 packages)" >&2; exit 1; }

python3 - "$pcf" "${BENCH_RUNS:-7}" "${archives[@]}" <<'EOF'
import os, subprocess, sys, tempfile, time

pcf, runs, archives = sys.argv[1], int(sys.argv[2]), sys.argv[3:]

def measure(command):
    """Best wall time and best CPU time (s) over the runs."""
    best_wall = best_cpu = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.perf_counter() - start
        if status != 0:
            sys.exit(f"bench: {' '.join(command)} failed")
        best_wall = min(best_wall, wall)
        best_cpu = min(best_cpu, usage.ru_utime + usage.ru_stime)
    return best_wall, best_cpu

def peak_kib(command):
    """Peak resident set of the command. A child's peak counts what its parent had before the
    exec, so it is taken through /usr/bin/time, a small parent, rather than from this one."""
    if not os.path.exists("/usr/bin/time"):
        return None
    result = subprocess.run(["/usr/bin/time", "-f", "%M"] + command, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True, check=True)
    return int(result.stderr.strip().splitlines()[-1])

print(f"{'archive':<56} {'MB':>6} {'modules':>7} {'wall MB/s':>9} {'cpu MB/s':>8} {'cat MB/s':>8} {'peak MiB':>8} {'x input':>7}")
total_bytes = total_wall = total_cpu = 0
with tempfile.TemporaryDirectory() as scratch:
    output = os.path.join(scratch, "out.pat")
    for archive in archives:
        size = os.path.getsize(archive)
        with open(archive, "rb") as f:
            f.read()
        wall, cpu = measure([pcf, archive, output])
        cat_wall, _ = measure(["cat", archive])
        peak = peak_kib([pcf, archive, output])
        with open(output, "rb") as f:
            modules = f.read().count(b"\n") - 1
        total_bytes += size
        total_wall += wall
        total_cpu += cpu
        mb = size / 1e6
        memory = f"{peak / 1024:8.1f} {peak * 1024 / size:7.1f}" if peak else f"{'n/a':>8} {'':>7}"
        print(f"{archive:<56} {mb:6.2f} {modules:7d} {mb / wall:9.0f} {mb / cpu:8.0f} {mb / cat_wall:8.0f} {memory}")
print(f"all archives: {total_bytes / 1e6 / total_wall:.0f} MB/s wall, {total_bytes / 1e6 / total_cpu:.0f} MB/s CPU "
      f"(best of {runs} runs each, one process, one core)")
EOF
