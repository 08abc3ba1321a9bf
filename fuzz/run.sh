#!/usr/bin/env bash
# Builds the server-frame decoder fuzz target with clang's libFuzzer (just the
# decoder's sources, outside the CMake build) and runs it for a while.
# Usage: fuzz/run.sh <build-dir> [seconds]    Skips quietly without clang.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out="${1:?build dir}/fuzz"
seconds=${2:-30}
CXX_FUZZ=${CXX_FUZZ:-clang++}

if ! command -v "$CXX_FUZZ" >/dev/null 2>&1; then
  echo "fuzz: $CXX_FUZZ not found, skipped"
  exit 0
fi
mkdir -p "$out/corpus"
probe="$out/probe.cpp"
printf '#include <cstddef>\n#include <cstdint>\nextern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }\n' > "$probe"
if ! "$CXX_FUZZ" -fsanitize=fuzzer "$probe" -o "$out/probe" 2>/dev/null; then
  echo "fuzz: $CXX_FUZZ cannot build libFuzzer targets here, skipped"
  exit 0
fi

# shellcheck disable=SC2046
"$CXX_FUZZ" -std=c++20 -g -O1 -fPIC -fsanitize=fuzzer,address,undefined \
  -I "$root/src" $(pkg-config --cflags Qt6Core) \
  "$root/fuzz/ServerResponseFuzzer.cpp" "$root/src/Services/Transcription/ServerResponse.cpp" \
  $(pkg-config --libs Qt6Core) -o "$out/server-response-fuzzer"

cp -n "$root"/fuzz/corpus/server-response/* "$out/corpus/" 2>/dev/null || true
echo "fuzz: running the server-frame decoder for ${seconds}s"
"$out/server-response-fuzzer" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
  -dict="$root/fuzz/server-response.dict" "$out/corpus" 2>"$out/fuzz.log" || {
  tail -n 40 "$out/fuzz.log"
  exit 1
}
tail -n 1 "$out/fuzz.log"
