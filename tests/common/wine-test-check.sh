#!/usr/bin/env bash
# Checks scripts/wine-test, the emulator of the Windows tests, against programs whose fate is
# known: a program that ran keeps its exit code after one start, whatever it is; a start in
# which the program's own code never ran is tried again up to BRANTLE_WINE_TRIES times, each
# new start is logged, and in the end it fails, even when Wine's exit code was 0.
#   wine-test-check.sh SOURCE_DIR EXITWITH.exe
set -u
source_dir=$1 exitwith=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/wine-test-check.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
export BRANTLE_BUILD_DIR=$work BRANTLE_WINE_TRIES=3   # the restart log goes to $work
failures=0

# check NAME EXPECTED_CODE EXPECTED_RESTARTS PROGRAM [ARGS...]
check() {
  local name=$1 expected=$2 restarts=$3
  shift 3
  rm -f "$work/wine-restarts.log"
  "$source_dir/scripts/wine-test" "$@" > "$work/out" 2>&1
  local code=$? logged=0
  [ -f "$work/wine-restarts.log" ] && logged=$(grep -c '^[0-9]' "$work/wine-restarts.log")
  if [ "$code" -ne "$expected" ] || [ "$logged" -ne "$restarts" ]; then
    echo "FAILED $name: exit code $code (expected $expected), $logged restarts logged (expected $restarts)"
    sed 's/^/  | /' "$work/out"
    failures=$((failures + 1))
  else
    echo "ok     $name: exit code $code, $logged restarts logged"
  fi
}

check "a program that ran and passed"        0 0 "$exitwith" 0
check "a program that ran and failed"        7 0 "$exitwith" 7
# Wine ends with 53 when it cannot open the program.
check "a program Wine cannot start"         53 2 "$work/no-such-program.exe"
# cmd.exe runs but has no start mark: to wine-test it never started, though it exits with 0.
check "no start mark, exit code 0"         125 2 cmd /c exit 0

[ "$failures" -eq 0 ]
