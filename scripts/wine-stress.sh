#!/usr/bin/env bash
# Starts one Windows test program many times in a row under Wine, straight through scripts/wine
# (no second start), and counts how each start ended: the program ran and passed, ran and
# failed, or never started (Wine gave up before the program's own code ran; see
# tests/common/StartMark.cpp). Run it beside the other tests to see how Wine copes under load.
#   scripts/wine-stress.sh [COUNT [PROGRAM.exe [ARGS...]]]
# Defaults: 300 starts of one test of the pcf tests in build/win64. Uses the Wine prefix and
# server that are current (WINEPREFIX, or the program's build tree); needs a display, like the
# Windows tests. Failed starts are described in build/wine-stress.log.
set -u
cd "$(dirname "$0")/.."
count=${1:-300}
shift || true
if [ $# -eq 0 ]; then
  set -- build/win64/tests/flair/flair_objects_tests.exe --gtest_filter=GnuImportLibraryTest.ThunkMembersAreModules
fi
[ -f "$1" ] || { echo "wine-stress: $1 is not built" >&2; exit 2; }
log=${WINE_STRESS_LOG:-build/wine-stress.log}
: > "$log"

markdir=$(mktemp -d "${TMPDIR:-/tmp}/brantle-stress.XXXXXX") || exit 1
trap 'rm -rf "$markdir"' EXIT
mark=$markdir/started
export BRANTLE_START_MARK="Z:${mark//\//\\}"
# The tests' own settings, so that the program finds its fixtures.
export BRANTLE_SOURCE_DIR=$PWD BRANTLE_BUILD_DIR=${BRANTLE_BUILD_DIR:-$PWD/build/win64}
cd "$(dirname "$1")"
program=$PWD/$(basename "$1")
shift

passed=0 failed=0 unstarted=0
started_at=$SECONDS
for ((i = 1; i <= count; i++)); do
  rm -f "$mark"
  begin=$(date +%s.%N)
  "$OLDPWD/scripts/wine" "$program" "$@" > "$markdir/out" 2>&1
  status=$?
  end=$(date +%s.%N)
  if [ ! -e "$mark" ]; then
    unstarted=$((unstarted + 1))
    {
      printf 'start %d: never started, exit code %d after %.2f s; load %s\n' "$i" "$status" \
        "$(awk "BEGIN { print $end - $begin }")" "$(cut -d' ' -f1-3 /proc/loadavg)"
      sed 's/^/  | /' "$markdir/out"
    } >> "$log"
  elif [ "$status" -eq 0 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    printf 'start %d: ran and failed, exit code %d\n' "$i" "$status" >> "$log"
  fi
done
echo "wine-stress: $count starts of $(basename "$program") in $((SECONDS - started_at)) s:" \
  "$passed passed, $failed ran and failed, $unstarted never started (details: $log)"
[ "$failed" -eq 0 ] && [ "$unstarted" -eq 0 ]
