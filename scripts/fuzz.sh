#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time.
#   scripts/fuzz.sh [SECONDS-PER-TARGET [TARGET...]]      (default 60 s, every target)
# FUZZ_TIMEOUT (seconds, default 10) is how long one input may take before it counts as a hang;
# raise it for long runs on a machine that is busy with other work.
# Seeds: tests/fuzz/seeds/<target>/ (small files kept in the repo) and the files named, one
# glob per line relative to the repo root, in tests/fuzz/<target>.seeds (missing ones skipped).
# A crash leaves its input in build/fuzz/artifacts/<target>/ and fails the run. Keep every such
# input in tests/fuzz/seeds/<target>/ under a name that says what it broke: the regular test run
# replays that folder through the target (<target>.replay_kept_seeds), so a fixed fault stays
# fixed, and each fuzzing run starts from it. Add a test of the reader or builder it broke too.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=build/fuzz

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DBRANTLE_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
if ! cmake --build "$build" > "$build/build.log" 2>&1; then
  echo "fuzz: building the fuzz targets failed:"
  grep -E 'error|FAILED' "$build/build.log" | head -n 20
  exit 1
fi

# Each target runs on its own core, two at a time.
fuzz_one() {
  local name=$1 corpus=$build/corpus/$1 artifacts=$build/artifacts/$1
  mkdir -p "$corpus" "$artifacts"
  [ -d "tests/fuzz/seeds/$name" ] && cp -n tests/fuzz/seeds/"$name"/* "$corpus"/ 2>/dev/null || true
  if [ -f "tests/fuzz/$name.seeds" ]; then
    while read -r pattern; do
      [ -n "$pattern" ] && [ "${pattern#\#}" = "$pattern" ] || continue
      for f in $pattern; do [ -f "$f" ] && cp -n "$f" "$corpus/" 2>/dev/null || true; done
    done < "tests/fuzz/$name.seeds"
  fi
  if "$build/tests/fuzz/$name" -max_total_time="$seconds" -timeout="${FUZZ_TIMEOUT:-10}" -rss_limit_mb=2048 \
        -max_len=1048576 -artifact_prefix="$artifacts/" -print_final_stats=1 "$corpus" \
        >"$build/$name.log" 2>&1; then
    echo "fuzz: $name ran ${seconds}s from $(ls "$corpus" | wc -l) inputs: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$build/$name.log" | grep -o '[0-9]*$') runs, no crash"
  else
    echo "fuzz: $name FAILED; input kept in $artifacts, log in $build/$name.log"
    echo "fuzz: once fixed, keep the input: cp $artifacts/<file> tests/fuzz/seeds/$name/<what-it-broke>"
    tail -n 30 "$build/$name.log"
    return 1
  fi
}

shopt -s nullglob globstar
names=("${@:2}")
if [ ${#names[@]} -eq 0 ]; then
  for source in tests/fuzz/fuzz_*.cpp; do names+=("$(basename "$source" .cpp)"); done
fi
status=0
for ((i = 0; i < ${#names[@]}; i += 2)); do
  pids=()
  for name in "${names[@]:i:2}"; do fuzz_one "$name" & pids+=($!); done
  for pid in "${pids[@]}"; do wait "$pid" || status=1; done
done
exit $status
