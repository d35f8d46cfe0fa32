#!/usr/bin/env bash
# Builds and runs every test: the full suite, each fuzzer for a bounded
# time, then the unit tests again with AddressSanitizer and
# UndefinedBehaviorSanitizer.  Warnings are errors.  Tests run two at a time,
# as they must hold beside other programs that use System V objects.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
fuzz_seconds=${KAVREL_FUZZ_SECONDS:-40}

echo "== build and test"
cmake -S . -B build -DKAVREL_WERROR=ON >/dev/null
cmake --build build -j"$jobs"
(cd build && ctest -j2 --output-on-failure)

echo "== fuzzers (${fuzz_seconds}s each)"
cmake -S . -B build-fuzz -DKAVREL_FUZZ=ON -DKAVREL_WERROR=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
# Each fuzzer fuzz_<name> has its seeds in tests/fuzz/corpus_<name>; new
# inputs go to a scratch copy.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for seeds in tests/fuzz/corpus_*; do
  target=${seeds#tests/fuzz/corpus_}
  cmake --build build-fuzz -j"$jobs" --target fuzz_$target
  mkdir -p "$scratch/$target"
  cp "$seeds"/* "$scratch/$target"/
  echo "-- fuzz_$target"
  build-fuzz/tests/fuzz/fuzz_$target -max_total_time="$fuzz_seconds" -print_final_stats=1 \
    "$scratch/$target" "$seeds" 2>&1 | tail -n 15
done

echo "== unit tests with AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-sanitize -DKAVREL_WERROR=ON -DKAVREL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build-sanitize -j"$jobs"
# The sanitizers make every process several times slower: the time limits
# that belong to a behaviour are stretched to match.
(cd build-sanitize && KAVREL_TEST_TIME_SCALE=3 ctest -j2 --output-on-failure)
