#!/usr/bin/env bash
# Installs what is missing and builds zqdd into build/ (the program is build/src/opt/zqdd/zqdd).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZQ_WERROR=ON >/dev/null
cmake --build build
