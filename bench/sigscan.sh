#!/usr/bin/env bash
# Times the native sigscan: a signature of about 40,000 modules applied to at least 50 MB of
# real code, on one core; and sigscan --rank over a shelf of at least 150 real signatures holding
# at least 200,000 modules, over the same code.
#   bench/sigscan.sh [repeats]        (default 3)
# The signature: the kit's pattern files of ../shared/fixtures/flirt-corpus joined into one input
# (about 20,000 modules once sigmake has merged their repeats), topped up to 40,000 with what pcf
# makes of real x86 and x64 libraries on this machine (the host's libstdc++, C library and
# other static libraries that are installed, mingw-w64's, the i386 C library), and put through sigmake's collision cycle as Brantle runs it. The program: PROGRAM=<file> if given,
# else the host's libLLVM (50 MB of x86-64 code in .text), else a raw blob of the host's shared
# libraries joined to 64 MB. Prints the best run: CPU time (user + system), MB/s of code scanned
# over that time (MB = 10^6 bytes), peak resident memory and that memory against the inputs.
# The shelf: the kit's signatures in ../shared/fixtures (all of them, whatever their processor)
# and ours, made by pcf and sigmake (collision cycle) of every real x86 library installed here
# that has code (the host's static libraries, gcc's, LLVM 14's, Rust's std rlibs, musl's, the
# i386 C library, mingw-w64's), until both floors are reached. Its peak
# memory is also given above that of a --rank run of one small signature (the mapped program and
# the scan's fixed tables), against the shelf's size.
# Goals: 100 MB/s for the 40,000-module signature, 30 MB/s for --rank over the shelf, its
# memory above the baseline at most twice the shelf's size. An optimised native build goes to
# $BUILD (default build/bench); KEEP=<folder> keeps the signatures and the shelf there.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build/bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target pcf sigmake sigscan sigdump >/dev/null
# KEEP=<folder> keeps the signatures and the shelf there.
if [ -n "${KEEP:-}" ]; then
  rm -rf "$KEEP" && mkdir -p "$KEEP" && work=$(cd "$KEEP" && pwd)
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi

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

def run(signature, mode=()):
    """CPU seconds, wall seconds, peak resident bytes, standard error."""
    start = time.perf_counter()
    with open(os.path.join(work, "names.txt"), "wb") as names, open(os.path.join(work, "err.txt"), "wb") as err:
        child = subprocess.Popen(pin + [sigscan] + list(mode) + args + [signature, program], stdout=names, stderr=err)
        _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) not in (0, 2) or (not mode and os.waitstatus_to_exitcode(status) != 0):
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
print("goal: 100 MB/s on one core")

# The shelf for --rank.
SHELF_LIBRARIES = [
    "/usr/lib/x86_64-linux-gnu/*.a", "/usr/lib/gcc/x86_64-linux-gnu/*/*.a", "/usr/lib/llvm-14/lib/*.a",
    "/usr/lib/rustlib/x86_64-unknown-linux-gnu/lib/*.rlib", "/usr/lib/x86_64-linux-musl/*.a",
    "/usr/i686-linux-gnu/lib/*.a", "/usr/lib/gcc/x86_64-w64-mingw32/*/*.a", "/usr/lib/gcc/i686-w64-mingw32/*/*.a",
    "/usr/x86_64-w64-mingw32/lib/*.a", "/usr/i686-w64-mingw32/lib/*.a",
]
shelf = os.path.join(work, "shelf")
os.makedirs(shelf)
sigdump = os.path.join(bindir, "sigdump")
def module_count(path):
    out = subprocess.run([sigdump, "-s", path], capture_output=True, text=True).stdout
    found = re.search(r"modules: (\d+)", out)
    return int(found.group(1)) if found else 0

def shelf_signature(index, archive):
    """A signature of a real library in the shelf through the collision cycle: its module count, or 0."""
    base = os.path.join(shelf, "%04d-%s" % (index, re.sub(r"[^A-Za-z0-9_.+-]", "_", os.path.basename(archive))))
    pat, sig, exc = base + ".pat", base + ".sig", base + ".exc"
    if subprocess.run([pcf, archive, pat], capture_output=True).returncode != 0:
        return 0
    name = "-n" + os.path.basename(archive)
    if subprocess.run([sigmake, name, pat, sig], capture_output=True).returncode == 1 and os.path.exists(exc):
        text = open(exc, "rb").read()
        open(exc, "wb").write(text[text.find(MARKER) + len(MARKER):])
        subprocess.run([sigmake, name, pat, sig], capture_output=True)
    for f in (pat, exc):
        if os.path.exists(f):
            os.remove(f)
    return module_count(sig) if os.path.exists(sig) else 0

shelf_modules, shelf_files = 0, 0
for path in sorted(glob.glob(os.path.join(corpus, "**", "*.sig"), recursive=True)) if os.path.isdir(corpus) else []:
    shutil.copyfile(path, os.path.join(shelf, "kit-%03d-%s" % (shelf_files, os.path.basename(path))))
    shelf_modules += module_count(path)
    shelf_files += 1
kit_files = shelf_files
import concurrent.futures
archives = [a for pattern in SHELF_LIBRARIES for a in sorted(glob.glob(pattern))]
with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
    batch = 32
    for at in range(0, len(archives), batch):
        if shelf_files >= 150 and shelf_modules >= 200000:
            break
        for count in pool.map(lambda ia: shelf_signature(*ia), enumerate(archives[at:at + batch], at)):
            if count > 0:
                shelf_files += 1
                shelf_modules += count
shelf_bytes = sum(os.path.getsize(os.path.join(shelf, f)) for f in os.listdir(shelf) if f.endswith(".sig"))

best = None
for _ in range(repeats):
    r = run(shelf, ["--rank"])
    if best is None or r[0] < best[0]:
        best = r
cpu, wall, peak, summary = best
ranked = open(os.path.join(work, "names.txt")).read().splitlines()
smallest = min((os.path.join(shelf, f) for f in os.listdir(shelf) if f.endswith(".sig") and
                module_count(os.path.join(shelf, f)) > 0), key=os.path.getsize)
base = run(smallest, ["--rank"])
baseline = base[2]
print()
print("--rank shelf: %d signatures (%d of the kit, %d ours), %d modules, %.2f MB" %
      (shelf_files, kit_files, shelf_files - kit_files, shelf_modules, shelf_bytes / 1e6))
for line in summary.splitlines():
    if "ranked" in line:
        print("  " + line.replace("sigscan: ", ""))
print("  the first five:")
for line in ranked[1:6]:
    print("    " + line)
print("%-12s %8s %8s %9s %10s %12s %16s" % ("run", "CPU s", "wall s", "MB/s CPU", "peak MiB", "base MiB",
                                             "above/shelf"))
print("%-12s %8.3f %8.3f %9.0f %10.1f %12.1f %15.2fx" % ("--rank", cpu, wall, scanned / 1e6 / cpu, peak / 2**20,
                                                         baseline / 2**20, (peak - baseline) / shelf_bytes))
print("goal: 30 MB/s on one core; memory above the baseline (one signature ranked) at most 2x the shelf")
PYTHON
