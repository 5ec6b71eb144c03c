#!/usr/bin/env bash
# Times the native sigscan: a signature of about 40,000 modules applied to at least 50 MB of
# real code, on one core.
#   bench/sigscan.sh [repeats]        (default 3)
# The signature: the kit's pattern files of ../shared/fixtures/flirt-corpus joined into one input
# (about 20,000 modules once sigmake has merged their repeats), topped up to 40,000 with what pcf
# makes of real x86 and x64 libraries on this machine (the host's libstdc++, C library and
# other static libraries that are installed, mingw-w64's, the i386 C library), and put through sigmake's collision cycle as Brantle runs it. The program: PROGRAM=<file> if given,
# else the host's libLLVM (50 MB of x86-64 code in .text), else a raw blob of the host's shared
# libraries joined to 64 MB. Prints the best run: CPU time (user + system), MB/s of code scanned
# over that time (MB = 10^6 bytes), peak resident memory and that memory against the inputs.
# Goal: 50 MB/s. An optimised native build goes to $BUILD (default build/bench).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build/bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target pcf sigmake sigscan >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$build/bin" "${CORPUS:-../shared/fixtures/flirt-corpus}" "$work" "${1:-3}" "${PROGRAM:-}" <<'PYTHON'
import glob, os, re, shutil, subprocess, sys, time

bindir, corpus, work, repeats, program = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
sigmake, sigscan, pcf = (os.path.join(bindir, tool) for tool in ("sigmake", "sigscan", "pcf"))
# Real libraries whose pcf modules top the signature up (x86 and x64 code first, like the program).
REAL_LIBRARIES = [
    "/usr/lib/gcc/x86_64-linux-gnu/*/libstdc++.a",
    "/usr/lib/x86_64-linux-gnu/libc.a",
    "/usr/lib/x86_64-linux-gnu/libm-2.*.a",
    "/usr/lib/gcc/x86_64-w64-mingw32/*-posix/libstdc++.a",
    "/usr/lib/gcc/i686-w64-mingw32/*-posix/libstdc++.a",
    "/usr/i686-linux-gnu/lib/libc.a",
    "/usr/x86_64-w64-mingw32/lib/libmingwex.a",
    "/usr/i686-w64-mingw32/lib/libmingwex.a",
    "/usr/lib/x86_64-linux-gnu/libcrypto.a",
    "/usr/lib/x86_64-linux-gnu/libsqlite3.a",
    "/usr/lib/x86_64-linux-gnu/libxml2.a",
    "/usr/lib/x86_64-linux-gnu/libgnutls.a",
    "/usr/lib/x86_64-linux-gnu/libicuuc.a",
    "/usr/lib/x86_64-linux-gnu/libicui18n.a",
    "/usr/lib/x86_64-linux-gnu/libX11.a",
    "/usr/lib/x86_64-linux-gnu/libtcl8.6.a",
    "/usr/lib/x86_64-linux-gnu/libgcrypt.a",
    "/usr/lib/x86_64-linux-gnu/libgmp.a",
    "/usr/lib/x86_64-linux-gnu/libfreetype.a",
    "/usr/lib/gcc/x86_64-linux-gnu/*/libgfortran.a",
    "/usr/lib/x86_64-linux-gnu/liblapack_pic.a",
]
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

def make_signature(extra_lines):
    """Runs the collision cycle over the corpus lines and extra pattern lines; the module count."""
    with open(pat, "wb") as out:
        for line in lines + extra_lines:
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

def archive_lines(archive):
    """The pattern lines pcf makes of a real library."""
    out = os.path.join(work, "archive.pat")
    if subprocess.run([pcf, archive, out], capture_output=True).returncode != 0:
        return []
    return [l for l in open(out, "rb").read().splitlines() if l.strip() and l.strip() != b"---"]

signatures = []   # (label, path, module count, where the modules come from)
if lines:
    modules = make_signature([])
    shutil.copyfile(sig, os.path.join(work, "corpus.sig"))
    signatures.append(("corpus", os.path.join(work, "corpus.sig"), modules, source))
else:
    modules = 0
# Topped up to 40,000 with the modules of real libraries on this machine, one library at a time.
extra, used = [], []
for archive in REAL_LIBRARIES:
    if modules >= 40000:
        break
    for name in sorted(glob.glob(archive)):
        if modules >= 40000:
            break
        added = archive_lines(name)
        if added:
            extra += added
            used.append(os.path.basename(name))
            modules = make_signature(extra)
if extra:
    shutil.copyfile(sig, os.path.join(work, "40k.sig"))
    signatures.append(("40k real", os.path.join(work, "40k.sig"), modules,
                       (source + " + " if lines else "") + "pcf of " + ", ".join(used)))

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
