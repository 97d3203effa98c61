#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite twice: once in the normal
# build and once under AddressSanitizer + UndefinedBehaviorSanitizer; then runs each fuzz
# target briefly in a clang libFuzzer build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZQ_WERROR=ON >/dev/null
cmake --build build
(cd build && ctest --output-on-failure -j"$jobs")

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZQ_WERROR=ON -DZQ_SANITIZE=ON >/dev/null
cmake --build build-asan
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
   ctest --output-on-failure -j"$jobs")

# Every parser of an outside format has a libFuzzer target; each runs for at least 30 s.
FUZZ_SECONDS=${FUZZ_SECONDS:-30} scripts/fuzz.sh
