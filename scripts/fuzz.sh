#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time.
#   scripts/fuzz.sh [SECONDS-PER-TARGET]      (default 40)
# Seeds: tests/fuzz/seeds/<target>/ (small files kept in the repo) and the files named, one
# glob per line relative to the repo root, in tests/fuzz/<target>.seeds (missing ones skipped).
# A crash leaves its input in build/fuzz/artifacts/<target>/ and fails the run: keep such an
# input as a regression case of the reader's tests.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-40}
build=build/fuzz

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DBRANTLE_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" >/dev/null

status=0
shopt -s nullglob globstar
for source in tests/fuzz/fuzz_*.cpp; do
  name=$(basename "$source" .cpp)
  corpus=$build/corpus/$name
  artifacts=$build/artifacts/$name
  mkdir -p "$corpus" "$artifacts"
  [ -d "tests/fuzz/seeds/$name" ] && cp -n tests/fuzz/seeds/"$name"/* "$corpus"/ 2>/dev/null || true
  if [ -f "tests/fuzz/$name.seeds" ]; then
    while read -r pattern; do
      [ -n "$pattern" ] && [ "${pattern#\#}" = "$pattern" ] || continue
      for f in $pattern; do [ -f "$f" ] && cp -n "$f" "$corpus/" 2>/dev/null || true; done
    done < "tests/fuzz/$name.seeds"
  fi
  echo "fuzz: $name for ${seconds}s ($(ls "$corpus" | wc -l) seeds)"
  if ! "$build/tests/fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -max_len=1048576 -artifact_prefix="$artifacts/" -print_final_stats=0 "$corpus" \
        >"$build/$name.log" 2>&1; then
    echo "fuzz: $name FAILED; input kept in $artifacts, log in $build/$name.log"
    tail -n 30 "$build/$name.log"
    status=1
  else
    grep -E '^#[0-9]+ *DONE' "$build/$name.log" | tail -n 1 || true
  fi
done
exit $status
