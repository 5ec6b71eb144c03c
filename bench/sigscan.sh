#!/usr/bin/env bash
# Times the native sigscan: a signature of about 40,000 modules applied to at least 50 MB of
# real code, on one core.
#   bench/sigscan.sh [repeats]        (default 3)
# The signature: the kit's pattern files of ../shared/fixtures/flirt-corpus joined into one input
# (about 20,000 modules once sigmake has merged their repeats), topped up to 40,000 with modules of
# bench/sigmake_patgen.py, and put through sigmake's collision cycle as Brantle runs it (without
# the corpus, all 40,000 are synthetic). The program: PROGRAM=<file> if given,
# else the host's libLLVM (50 MB of x86-64 code in .text), else a raw blob of the host's shared
# libraries joined to 64 MB. Prints the best run: CPU time (user + system), MB/s of code scanned
# over that time (MB = 10^6 bytes), peak resident memory and that memory against the inputs.
# Goal: 50 MB/s. An optimised native build goes to $BUILD (default build/bench).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build/bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target sigmake sigscan >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$build/bin" "${CORPUS:-../shared/fixtures/flirt-corpus}" "$work" "${1:-3}" "${PROGRAM:-}" <<'PYTHON'
import glob, os, re, shutil, subprocess, sys, time

bindir, corpus, work, repeats, program = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
sigmake, sigscan = os.path.join(bindir, "sigmake"), os.path.join(bindir, "sigscan")
MARKER = b"do nothing if you want to exclude all modules"
pin = ["taskset", "-c", "0"] if shutil.which("taskset") else []

# The signature.
pat = os.path.join(work, "bench.pat")
sig = os.path.join(work, "bench.sig")
lines = []
if os.path.isdir(corpus):
    files = sorted(glob.glob(os.path.join(corpus, "**", "*.pat"), recursive=True))
    for name in files:
        for line in open(name, "rb").read().splitlines():
            if line.strip() == b"---":
                break
            if line.strip() and not line.startswith(b"#"):
                lines.append(line)
    source = "%d pattern files of %s" % (len(files), corpus)
else:
    source = "no corpus"

def make_signature(extra):
    """Runs the collision cycle over the corpus lines and extra synthetic modules; the module count."""
    with open(pat, "wb") as out:
        for line in lines:
            out.write(line + b"\r\n")
        if extra:
            synthetic = os.path.join(work, "synthetic.pat")
            subprocess.run([sys.executable, "bench/sigmake_patgen.py", str(extra), synthetic, "7"], check=True)
            for line in open(synthetic, "rb").read().splitlines():
                if line.strip() != b"---":
                    out.write(line + b"\r\n")
        out.write(b"---\r\n")
    for f in (sig, os.path.join(work, "bench.exc")):
        if os.path.exists(f):
            os.remove(f)
    if subprocess.run([sigmake, pat, sig], capture_output=True).returncode == 1:
        exc = os.path.join(work, "bench.exc")
        text = open(exc, "rb").read()
        open(exc, "wb").write(text[text.find(MARKER) + len(MARKER):])
    done = subprocess.run([sigmake, pat, sig], check=True, capture_output=True, text=True).stdout
    return int(re.search(r"(\d+) modules in", done).group(1))

signatures = []   # (label, path, module count, where the modules come from)
if lines:
    modules = make_signature(0)
    shutil.copyfile(sig, os.path.join(work, "corpus.sig"))
    signatures.append(("corpus", os.path.join(work, "corpus.sig"), modules, source))
    extra = int((40000 - modules) * 1.03) + 100 if modules < 40000 else 0
else:
    extra = 40000
if extra:
    modules = make_signature(extra)
    shutil.copyfile(sig, os.path.join(work, "mixed.sig"))
    signatures.append(("40k mix" if lines else "synthetic", os.path.join(work, "mixed.sig"), modules,
                       source + " + %d synthetic modules of bench/sigmake_patgen.py" % extra))

# The program.
args = []
if not program:
    llvm = sorted(glob.glob("/usr/lib/x86_64-linux-gnu/libLLVM-*.so.1"))
    if llvm:
        program = llvm[-1]
    else:
        program = os.path.join(work, "blob.bin")
        with open(program, "wb") as out:
            for name in sorted(glob.glob("/usr/lib/x86_64-linux-gnu/*.so*"), key=os.path.getsize, reverse=True):
                if out.tell() >= 64 << 20:
                    break
                if os.path.isfile(name) and not os.path.islink(name):
                    out.write(open(name, "rb").read())
        args = ["-b400000", "-mamd64"]

def run(signature):
    """CPU seconds, wall seconds, peak resident bytes, standard error."""
    start = time.perf_counter()
    with open(os.path.join(work, "names.txt"), "wb") as names, open(os.path.join(work, "err.txt"), "wb") as err:
        child = subprocess.Popen(pin + [sigscan] + args + [signature, program], stdout=names, stderr=err)
        _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("sigscan failed: " + open(os.path.join(work, "err.txt")).read())
    return usage.ru_utime + usage.ru_stime, wall, usage.ru_maxrss * 1024, open(os.path.join(work, "err.txt")).read()

rows = []
for label, path, modules, where in signatures:
    best = None
    for _ in range(repeats):
        r = run(path)
        if best is None or r[0] < best[0]:
            best = r
    cpu, wall, peak, summary = best
    scanned = int(re.search(r"(\d+) bytes scanned", summary).group(1))
    result = [l.replace("sigscan: ", "") for l in summary.splitlines() if "modules matched" in l][0]
    print("signature %s: %d modules from %s (%.2f MB)" % (label, modules, where, os.path.getsize(path) / 1e6))
    print("  " + result)
    rows.append((label, cpu, wall, scanned / 1e6 / cpu, peak / 2**20, peak / (os.path.getsize(program) + os.path.getsize(path))))
print("program: %s, %.1f MB of code scanned (best of %d runs%s)" %
      (program, scanned / 1e6, repeats, ", pinned to core 0" if pin else ""))
print("%-12s %8s %8s %9s %10s %12s" % ("signature", "CPU s", "wall s", "MB/s CPU", "peak MiB", "peak/inputs"))
for row in rows:
    print("%-12s %8.3f %8.3f %9.0f %10.1f %11.2fx" % row)
print("goal: 50 MB/s on one core")
PYTHON
