#!/usr/bin/env bash
# The whole test run: installs what is missing, builds the three presets, runs the short fuzzing
# runs, then every native test and every Windows test (under Wine, on Xvfb when no display is set).
#   scripts/test.sh            everything
#   FUZZ_SECONDS=0 scripts/test.sh   skip the fuzzing runs
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/setup.sh || exit 1

for preset in native win64 win32; do
  echo "== build $preset"
  cmake --preset "$preset" >/dev/null || exit 1
  cmake --build --preset "$preset" -j "$(nproc)" | grep -vE '^\[[0-9]+/[0-9]+\] ' || true
  [ "${PIPESTATUS[0]}" -eq 0 ] || { echo "build of $preset failed"; exit 1; }
done
cmake --build --preset win32 >/dev/null || exit 1   # surfaces a failure that the filter above hid

status=0
if [ "${FUZZ_SECONDS:-60}" != 0 ]; then
  echo "== fuzz"
  bash scripts/fuzz.sh "${FUZZ_SECONDS:-60}" || status=1
fi

echo "== native tests"
ctest --preset native > build/native-tests.log 2>&1 || status=1
grep -A40 -E '\*\*\*(Failed|Timeout|Exception)' build/native-tests.log | head -n 400 || true

echo "== Windows tests (Wine)"
# Everything that starts Wine runs on the display the tests use: the first Wine process of a
# session opens the virtual desktop, and a desktop opened without a display stays broken for
# as long as the Wine server lives. One persistent server for the whole run spares every test
# program the server's start-up; it is ended when the tests are done.
run_windows_tests() {
  export WINEPREFIX=$PWD/build/win64/wineprefix
  scripts/wine cmd /c exit >/dev/null 2>&1 || true
  /usr/lib/wine/wineserver -p >/dev/null 2>&1 </dev/null || true
  ctest --preset win64 > build/win64-tests.log 2>&1
  local result=$?
  /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
  return $result
}
if [ -n "${DISPLAY:-}" ]; then
  run_windows_tests || status=1
else
  xvfb-run -a -s "-screen 0 1280x1024x24" bash -c "$(declare -f run_windows_tests); run_windows_tests" || status=1
fi
grep -A40 -E '\*\*\*(Failed|Timeout|Exception)' build/win64-tests.log | head -n 400 || true

# ctest's own summary of each run, then one closing line for both.
passed=0; failed=0; skipped=0
for run in native win64; do
  log=build/$run-tests.log
  echo
  echo "$run tests:"
  grep -E '^\s+[0-9]+ - ' "$log" || true
  grep -E 'tests passed|tests failed' "$log" || { echo "no summary (see $log)"; failed=$((failed + 1)); continue; }
  read -r total bad < <(sed -nE 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2 \1/p' "$log" | tail -n 1)
  skip=$(grep -cE '^\s+[0-9]+ - .*\(Skipped\)' "$log" || true)
  passed=$((passed + total - bad - skip)); failed=$((failed + bad)); skipped=$((skipped + skip))
done
echo
echo "tests: $passed passed, $failed failed, $skipped skipped"
exit $status
