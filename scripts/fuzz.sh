#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang and runs each one briefly
# (FUZZ_SECONDS, default 30) from its seed corpus tests/fuzz/corpus/<name> when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${FUZZ_SECONDS:-30}
[ "$secs" -ge 30 ] || secs=30  # CI gives every target at least 30 s
ls tests/fuzz/*_fuzz.cpp >/dev/null 2>&1 || { echo "no fuzz targets"; exit 0; }
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZQ_FUZZ=ON -DZQ_TESTS=OFF >/dev/null
targets=$(for src in tests/fuzz/*_fuzz.cpp; do basename "$src" .cpp; done)
# shellcheck disable=SC2086
cmake --build build-fuzz --target $targets
status=0
for src in tests/fuzz/*_fuzz.cpp; do
  name=$(basename "$src" .cpp)
  work=$(mktemp -d)
  seeds=tests/fuzz/corpus/$name
  [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/
  echo "fuzz: $name for ${secs}s"
  if ! (cd "$work" && "$OLDPWD/build-fuzz/$name" -max_total_time="$secs" -rss_limit_mb=2048 \
          -print_final_stats=0 . > fuzz.log 2>&1); then
    tail -60 "$work/fuzz.log"
    echo "fuzz: $name FAILED"
    status=1
  fi
  rm -rf "$work"
done
exit $status
