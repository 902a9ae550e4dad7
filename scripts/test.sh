#!/usr/bin/env bash
# Sets up the machine, builds everything and runs the test suite.
#   scripts/test.sh                 # release build in build/
#   TTS_SANITIZE=address,undefined scripts/test.sh build-asan
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}

if [ "${TTS_SKIP_INSTALL:-0}" != 1 ]; then
  bash scripts/install-deps.sh
fi
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTTS_SANITIZE="${TTS_SANITIZE:-}"
cmake --build "$build_dir" -j2
ctest --test-dir "$build_dir" --output-on-failure -j2 ${TTS_CTEST_ARGS:-}
