#!/usr/bin/env bash
# Installs the system packages needed to build and test the project.
# Debian/Ubuntu: apt-get (run as root or through sudo). macOS: Homebrew.
set -euo pipefail

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

case "$(uname -s)" in
  Linux)
    export DEBIAN_FRONTEND=noninteractive
    as_root apt-get update
    as_root apt-get install -y --no-install-recommends \
      build-essential cmake pkg-config \
      libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler \
      libutf8proc-dev libgtest-dev libgmock-dev libxml2-dev \
      flite1-dev libespeak-ng-dev espeak-ng-data flite espeak-ng \
      clang libclang-rt-dev \
      nginx \
      libcpp-httplib-dev nlohmann-json3-dev libsoxr-dev libboost1.81-dev \
      libmp3lame-dev libopus-dev libopusenc-dev libflac-dev libavcodec-dev libavutil-dev \
      debootstrap iproute2 curl \
      ffmpeg chromium
    ;;
  Darwin)
    brew install cmake pkg-config grpc protobuf utf8proc googletest libxml2 flite espeak-ng nginx \
      cpp-httplib nlohmann-json libsoxr lame opus libopusenc flac ffmpeg boost
    ;;
  *)
    echo "unsupported system: $(uname -s)" >&2
    exit 1
    ;;
esac

# Node.js and npm run the interoperability tests (scripts/interop.sh). A
# Node.js that is already installed, from any source, is left as it is.
if ! command -v node >/dev/null 2>&1; then
  case "$(uname -s)" in
    Linux) as_root apt-get install -y --no-install-recommends nodejs npm ;;
    Darwin) brew install node ;;
  esac
elif ! command -v npm >/dev/null 2>&1; then
  echo "install-deps: node $(node --version) is installed without npm; scripts/interop.sh needs npm" >&2
fi
