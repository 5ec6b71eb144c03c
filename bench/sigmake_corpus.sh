#!/usr/bin/env bash
# Times the native sigmake on real input: every pattern file of the training corpus beside the
# project (../shared/fixtures/flirt-corpus, about 40,000 modules) joined into one file at run
# time, put through the collision cycle as Brantle runs it. Run 1 finds the collisions and
# writes the exclusions file; everything up to and including the first occurrence of the
# 45-byte marker "do nothing if you want to exclude all modules" is cut, as the dialog does;
# run 2 writes the signature. Each run is pinned to one core and repeated; the best is shown.
#
# Prints, per run: CPU time (user + system, what the run itself costs on a shared machine),
# wall time, MB/s of pattern text over the CPU time (MB = 10^6 bytes), peak resident memory
# and that memory against the size of the input. Goals: 150 MB/s per run, peak under 3x the input.
#   bench/sigmake_corpus.sh [repeats]        (default 5)
# An optimised native sigmake is built in $BUILD (default build/bench). KEEP=<file> keeps a copy of
# the signature written, to compare the output of two builds.
set -euo pipefail
cd "$(dirname "$0")/.."
corpus=${CORPUS:-../shared/fixtures/flirt-corpus}
if [ ! -d "$corpus" ]; then
  echo "sigmake_corpus: $corpus not found; this benchmark needs the real pattern files beside the project" >&2
  exit 1
fi
build=${BUILD:-build/bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target sigmake >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$build/bin/sigmake" "$corpus" "$work" "${1:-5}" <<'PYTHON'
import glob, os, shutil, subprocess, sys, time

sigmake, corpus, work, repeats = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
MARKER = b"do nothing if you want to exclude all modules"
pin = ["taskset", "-c", "0"] if shutil.which("taskset") else []

# One input: each file's lines up to its closing "---", then one closing line for all.
pat = os.path.join(work, "corpus.pat")
files = sorted(glob.glob(os.path.join(corpus, "**", "*.pat"), recursive=True))
modules = 0
with open(pat, "wb") as out:
    for name in files:
        for line in open(name, "rb").read().splitlines():
            if line.strip() == b"---":
                break
            if line.strip() and not line.startswith(b"#"):
                out.write(line + b"\r\n")
                modules += 1
    out.write(b"---\r\n")
size = os.path.getsize(pat)
sig, exc = os.path.join(work, "corpus.sig"), os.path.join(work, "corpus.exc")

def run():
    """CPU seconds (user + system), wall seconds, peak resident bytes and exit status."""
    start = time.perf_counter()
    child = subprocess.Popen(pin + [sigmake, pat, sig], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    return usage.ru_utime + usage.ru_stime, wall, usage.ru_maxrss * 1024, os.waitstatus_to_exitcode(status)

best = [None, None]
for _ in range(repeats):
    for f in (sig, exc):
        if os.path.exists(f):
            os.remove(f)
    first = run()
    text = open(exc, "rb").read()
    at = text.find(MARKER)
    if at < 0:
        sys.exit("sigmake_corpus: run 1 left no exclusions file with the marker (exit %d)" % first[3])
    open(exc, "wb").write(text[at + len(MARKER):])
    second = run()
    for i, r in enumerate((first, second)):
        if best[i] is None or r[0] < best[i][0]:
            best[i] = r

print("input: %d pattern files joined, %d modules, %.2f MB of .pat text (best of %d cycles%s)" %
      (len(files), modules, size / 1e6, repeats, ", pinned to core 0" if pin else ""))
print("%-26s %8s %8s %9s %10s %9s %5s" % ("run", "CPU s", "wall s", "MB/s CPU", "peak MiB", "peak/in", "exit"))
for label, (cpu, wall, peak, status) in zip(("1: collisions -> .exc", "2: cut .exc -> .sig"), best):
    print("%-26s %8.3f %8.3f %9.0f %10.1f %8.2fx %5d" %
          (label, cpu, wall, size / 1e6 / cpu, peak / 2**20, peak / size, status))
if os.environ.get("KEEP"):
    shutil.copyfile(sig, os.environ["KEEP"])
print("signature: %.2f MB; goals: 150 MB/s per run, peak under 3.00x the input" % (os.path.getsize(sig) / 1e6))
PYTHON
