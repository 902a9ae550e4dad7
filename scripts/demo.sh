#!/usr/bin/env bash
# One command from a fresh machine to speech: installs the packages, builds,
# starts tts_server in the background, runs tts_client against it (extra
# arguments go to the client), stops the server and says where the WAV file is.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=build
port=${TTS_DEMO_PORT:-50051}

if [ "${TTS_SKIP_INSTALL:-0}" != 1 ]; then
  bash scripts/install-deps.sh
fi
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" -j2 --target tts_server tts_client $( [ "$(uname -s)" = Darwin ] || echo afplay )

# afplay is macOS's; elsewhere the stand-in takes its place.
if ! command -v afplay >/dev/null; then
  export PATH="$PWD/$build_dir/standin:$PATH"
fi

out_dir=${TMPDIR:-/tmp}
server_log=$(mktemp "${out_dir%/}/tts_server_log.XXXXXX")
"$build_dir/llm/tts_server/tts_server" -listen="127.0.0.1:$port" >"$server_log" 2>&1 &
server_pid=$!
stop_server() {
  kill -TERM "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
}
trap stop_server EXIT

# Wait until it listens (or has died).
for _ in $(seq 1 100); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  if ! kill -0 "$server_pid" 2>/dev/null; then
    echo "tts_server did not start:" >&2
    cat "$server_log" >&2
    exit 1
  fi
  sleep 0.1
done

client_log=$(mktemp "${out_dir%/}/tts_client_log.XXXXXX")
status=0
"$build_dir/llm/tts_client/tts_client" -addr="127.0.0.1:$port" "$@" 2> >(tee "$client_log" >&2) || status=$?
stop_server
trap - EXIT

wav=$(sed -n -E 's/.* (Playing audio file|Saved audio to|TTS generated successfully\. File path): //p' "$client_log" | tail -n 1)
if [ -z "$wav" ] && [ "$status" = 0 ]; then
  # Streaming without playback names no file; it is the newest one.
  wav=$(ls -t "${out_dir%/}"/tts_output_*.wav 2>/dev/null | head -n 1)
fi
echo
echo "server log: $server_log"
if [ "$status" = 0 ] && [ -n "$wav" ]; then
  echo "WAV file: $wav"
fi
rm -f "$client_log"
exit "$status"
