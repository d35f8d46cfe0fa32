#!/usr/bin/env bash
# Builds and runs every test: the full suite, the configuration fuzzer for a
# bounded time, then the unit tests again with AddressSanitizer and
# UndefinedBehaviorSanitizer.  Warnings are errors.  Tests run two at a time,
# as they must hold beside other programs that use System V objects.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
fuzz_seconds=${KAVREL_FUZZ_SECONDS:-60}

echo "== build and test"
cmake -S . -B build -DKAVREL_WERROR=ON >/dev/null
cmake --build build -j"$jobs"
(cd build && ctest -j2 --output-on-failure)

echo "== configuration fuzzer (${fuzz_seconds}s)"
cmake -S . -B build-fuzz -DKAVREL_FUZZ=ON -DKAVREL_WERROR=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build-fuzz -j"$jobs" --target fuzz_config
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
cp tests/fuzz/corpus/* "$corpus"/
build-fuzz/tests/fuzz/fuzz_config -max_total_time="$fuzz_seconds" -print_final_stats=1 \
  "$corpus" tests/fuzz/corpus 2>&1 | tail -n 15

echo "== unit tests with AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-sanitize -DKAVREL_WERROR=ON -DKAVREL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build-sanitize -j"$jobs"
(cd build-sanitize && ctest -j2 --output-on-failure)
