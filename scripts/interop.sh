#!/usr/bin/env bash
# Interoperability with an independent gRPC implementation: installs the
# pinned @grpc/grpc-js and @grpc/proto-loader into interop/node_modules
# (npm ci, from interop/package-lock.json), and for the HTTP door the official
# speech API client (openai) and puppeteer-core into interop/http/node_modules
# (the page test drives the system's Chromium); builds the client, the
# service and the interop tests, and runs the tests labelled "interop".
#   scripts/interop.sh             # in build/
#   scripts/interop.sh build-dir
# Needs Node.js and npm (scripts/install-deps.sh installs them on Debian).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}

for tool in node npm; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "interop: $tool not found; install Node.js and npm (scripts/install-deps.sh)" >&2
    exit 1
  fi
done
echo "interop: node $(node --version), npm $(npm --version)"

# No install scripts: the modules are plain JavaScript.
(cd interop && npm ci --ignore-scripts --no-audit --no-fund)
(cd interop/http && npm ci --ignore-scripts --no-audit --no-fund)

cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build_dir" -j2 --target tts_client tts_server client_interop_test http_door_interop_test
ctest --test-dir "$build_dir" -L interop --output-on-failure
