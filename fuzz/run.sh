#!/usr/bin/env bash
# Builds the server-frame fuzz target with clang's libFuzzer (just the decoder's
# and the text state's sources, outside the CMake build) and runs it for a while.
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

# The decoder and the client's text state with what they need, and stubs for
# the log calls. Undefined behaviour ends the run like a crash does.
src="$root/src"
sources=(
  "$root/fuzz/ServerResponseFuzzer.cpp" "$root/fuzz/LogStubs.cpp"
  "$src/Services/Transcription/ServerResponse.cpp" "$src/Services/Transcription/TranscriptionTextState.cpp"
  "$src/Data/Models/ChannelSegment.cpp" "$src/Data/Models/MeetingSegment.cpp"
  "$src/Data/Models/JsonObjectWriter.cpp" "$src/Core/JsonWriter.cpp"
)
qcoro=/usr/include/qcoro6
# shellcheck disable=SC2046
"$CXX_FUZZ" -std=c++20 -g -O1 -fPIC -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -I "$root/fuzz/compat" -I "$src" -I "$qcoro" -I "$qcoro/qcoro" $(pkg-config --cflags Qt6Core) \
  "${sources[@]}" $(pkg-config --libs Qt6Core) -o "$out/server-response-fuzzer"

cp -n "$root"/fuzz/corpus/server-response/* "$out/corpus/" 2>/dev/null || true
echo "fuzz: running the server-frame decoder for ${seconds}s"
"$out/server-response-fuzzer" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
  -dict="$root/fuzz/server-response.dict" "$out/corpus" 2>"$out/fuzz.log" || {
  tail -n 40 "$out/fuzz.log"
  exit 1
}
tail -n 1 "$out/fuzz.log"
