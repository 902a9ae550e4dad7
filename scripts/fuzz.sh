#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and the sanitizers, then runs each
# for a bounded time over its committed seed corpus.
#   scripts/fuzz.sh           # 60 s per target
#   scripts/fuzz.sh 300       # or TTS_FUZZ_SECONDS=300
#   TTS_FUZZ_TARGETS="quote float" scripts/fuzz.sh 10
# New corpus entries stay in <build>/fuzz/corpus/<target>; a crashing input is
# written to <build>/fuzz/artifacts/<target>/ and makes the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-${TTS_FUZZ_SECONDS:-60}}
build_dir=${TTS_FUZZ_BUILD_DIR:-build-fuzz}
targets=${TTS_FUZZ_TARGETS:-client_options quote float stream_wav}

CC=${CC:-clang} CXX=${CXX:-clang++} cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTTS_FUZZ=ON -DTTS_SANITIZE=address,undefined -DTTS_BUILD_TESTS=OFF
build_targets=()
for t in $targets; do build_targets+=("${t}_fuzzer"); done
cmake --build "$build_dir" -j2 --target "${build_targets[@]}"

failed=()
for t in $targets; do
  work="$build_dir/fuzz/corpus/$t"
  artifacts="$build_dir/fuzz/artifacts/$t"
  mkdir -p "$work" "$artifacts"
  echo "== fuzzing $t for ${seconds}s"
  # The first corpus directory receives new inputs; the committed seeds are only read.
  if ! "$build_dir/fuzz/${t}_fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$artifacts/" "$work" "fuzz/corpus/$t"; then
    failed+=("$t")
  fi
done
total=$(wc -w <<<"$targets")
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found faults in: ${failed[*]} (inputs in $build_dir/fuzz/artifacts/)" >&2
fi
echo "fuzz: $((total - ${#failed[@]})) passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ]
