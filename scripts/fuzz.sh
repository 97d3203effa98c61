#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang and runs each one for FUZZ_SECONDS
# (default and least 30) from its seed corpus tests/fuzz/corpus/<name> when there is one.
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
# Targets run side by side (half the cores, at least one), each for its full time.
par=$(( $(nproc) / 2 ))
[ "$par" -ge 1 ] || par=1
run_one() {
  local name=$1 work seeds
  work=$(mktemp -d)
  seeds=tests/fuzz/corpus/$name
  [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/
  echo "fuzz: $name for ${secs}s"
  if ! (cd "$work" && "$OLDPWD/build-fuzz/$name" -max_total_time="$secs" -rss_limit_mb=2048 \
          -print_final_stats=0 . > fuzz.log 2>&1); then
    tail -60 "$work/fuzz.log"
    echo "fuzz: $name FAILED"
    rm -rf "$work"
    return 1
  fi
  rm -rf "$work"
}
status=0
running=0
for src in tests/fuzz/*_fuzz.cpp; do
  run_one "$(basename "$src" .cpp)" &
  running=$((running + 1))
  if [ "$running" -ge "$par" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
exit $status
