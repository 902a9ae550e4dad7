#!/usr/bin/env bash
# Times whole processes with hyperfine (no shell between): a one-chunk call
# through tts_client and through the minimal client, `tts_client -h`, and
# /bin/true, against client_bench's service on 127.0.0.1.
#   bench/startup_hyperfine.sh [build dir] [extra hyperfine options...]
# CLIENT=... MINIMAL=... time other binaries against the same service;
# RUNS=n (default 100) runs per case.
set -euo pipefail
build=${1:-build}
shift || true
client=${CLIENT:-$build/llm/tts_client/tts_client}
minimal=${MINIMAL:-$build/bench/minimal_stream_client}
command -v hyperfine >/dev/null || { echo "hyperfine is missing (apt-get install -y hyperfine)" >&2; exit 1; }

scratch=$(mktemp -d)
exec 3> >(exec "$build/bench/client_bench" -serve > "$scratch/addr")
serve_pid=$!
cleanup() {
  exec 3>&-  # closing its standard input stops the service
  wait "$serve_pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
for _ in $(seq 50); do [ -s "$scratch/addr" ] && break; sleep 0.1; done
addr=$(head -1 "$scratch/addr")
[ -n "$addr" ] || { echo "the service did not start" >&2; exit 1; }

mkdir "$scratch/out"
echo "service on $addr; $(uptime)"
# The WAV files go to $scratch/out; hyperfine's run count keeps them few.
TMPDIR=$scratch/out hyperfine -N --warmup 10 --runs "${RUNS:-100}" "$@" \
  -n "tts_client call" "$client -addr=$addr -text=1 -play=false" \
  -n "minimal client call" "$minimal $addr 1" \
  -n "tts_client -h" "$client -h" \
  -n "/bin/true" "/bin/true"
