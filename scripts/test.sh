#!/usr/bin/env bash
# The whole test run: installs what is missing, builds the four presets, runs the short fuzzing
# runs, then every native test, the portable tools' tests as 32-bit programs (under
# qemu-i386-static) and every Windows test (under Wine, on Xvfb when no display is set).
#   scripts/test.sh            everything
#   FUZZ_SECONDS=0 scripts/test.sh   skip the fuzzing runs
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD

# Where the time goes: each phase says how long it took, and the closing lines sum it up.
times=()
phase_start=$SECONDS
phase_done() {
  times+=("$1 $((SECONDS - phase_start)) s")
  echo "   ($1: $((SECONDS - phase_start)) s)"
  phase_start=$SECONDS
}

bash scripts/setup.sh || exit 1
phase_done setup

for preset in native linux32 win64 win32; do
  echo "== build $preset"
  cmake --preset "$preset" >/dev/null || exit 1
  # Progress lines are dropped; the build's own status decides (not the filter's).
  cmake --build --preset "$preset" -j "$(nproc)" | { grep -vE '^\[[0-9]+/[0-9]+\] ' || true; }
  [ "${PIPESTATUS[0]}" -eq 0 ] || { echo "build of $preset failed"; exit 1; }
  phase_done "build $preset"
done

status=0
if [ "${FUZZ_SECONDS:-12}" != 0 ]; then
  echo "== fuzz"
  bash scripts/fuzz.sh "${FUZZ_SECONDS:-12}" || status=1
  phase_done fuzz
fi

echo "== native tests"
ctest --preset native > build/native-tests.log 2>&1 || status=1
grep -A40 -E '\*\*\*(Failed|Timeout|Exception)' build/native-tests.log | head -n 400 || true
phase_done "native tests"

echo "== 32-bit tests (qemu-i386-static)"
# The shipped tools are 32-bit: the same tests on a 32-bit build catch a size or offset that a
# 32-bit size_t would cut.
ctest --preset linux32 > build/linux32-tests.log 2>&1 || status=1
grep -A40 -E '\*\*\*(Failed|Timeout|Exception)' build/linux32-tests.log | head -n 400 || true
phase_done "32-bit tests"

echo "== Windows tests (Wine)"
# Everything that starts Wine runs on the display the tests use: the first Wine process of a
# session opens the virtual desktop, and a desktop opened without a display stays broken for
# as long as the Wine server lives. One persistent server serves the whole run. Debian's
# wineserver otherwise ends the moment its last program does, so a run of short test programs
# would start and stop a server for nearly every one, and a program that starts while the
# server stops can fail before it runs. The persistent server is started only once the one that
# set up the prefix has ended (a second server is refused), and it is ended when the tests are;
# a server that an interrupted run left in this build's private prefix is ended first, since
# waiting for it would never end.
# A test program that Wine fails to start all the same is started again by scripts/wine-test
# and counted in build/win64/wine-restarts.log.
run_windows_tests() {
  export WINEPREFIX=$PWD/build/win64/wineprefix
  /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
  scripts/wine cmd /c exit >/dev/null 2>&1 || true
  local try
  for try in 1 2 3 4 5; do
    /usr/lib/wine/wineserver -w >/dev/null 2>&1
    /usr/lib/wine/wineserver -p >/dev/null 2>&1 </dev/null && break
    echo "the persistent Wine server did not start (try $try)"
  done
  # Wine's background processes (services.exe and the like) start now, with no output of a test
  # to inherit, and live as long as the server.
  scripts/wine cmd /c exit >/dev/null 2>&1 </dev/null || true
  ctest --preset win64 > build/win64-tests.log 2>&1
  local result=$?
  /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
  return $result
}
rm -f build/win64/wine-restarts.log
if [ -n "${DISPLAY:-}" ]; then
  run_windows_tests || status=1
else
  xvfb-run -a -s "-screen 0 1280x1024x24" bash -c "$(declare -f run_windows_tests); run_windows_tests" || status=1
fi
grep -A40 -E '\*\*\*(Failed|Timeout|Exception)' build/win64-tests.log | head -n 400 || true
phase_done "Windows tests"

# ctest's own summary of each run, then one closing line for all of them.
passed=0; failed=0; skipped=0
for run in native linux32 win64; do
  log=build/$run-tests.log
  echo
  echo "$run tests:"
  grep -E '^\s+[0-9]+ - ' "$log" || true
  grep -E 'tests passed|tests failed' "$log" || { echo "no summary (see $log)"; failed=$((failed + 1)); continue; }
  read -r total bad < <(sed -nE 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2 \1/p' "$log" | tail -n 1)
  skip=$(grep -cE '^\s+[0-9]+ - .*\(Skipped\)' "$log" || true)
  passed=$((passed + total - bad - skip)); failed=$((failed + bad)); skipped=$((skipped + skip))
done
restarts=0
[ -f build/win64/wine-restarts.log ] && restarts=$(grep -c '^[0-9]' build/win64/wine-restarts.log)
echo
echo "time: $(printf '%s, ' "${times[@]}")total $SECONDS s"
echo "Windows test programs started again after Wine failed to start them: $restarts (build/win64/wine-restarts.log)"
echo "tests: $passed passed, $failed failed, $skipped skipped"
exit $status
