#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the decoder's libFuzzer target with clang in <build-dir> and runs it
# briefly. Exits non-zero when the fuzzer finds a crash.
# Usage: tools/uart/fuzz/run.sh <build-dir> [seconds, default 20]
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 <build-dir> [seconds]" >&2
  exit 2
fi
build=$1
seconds=${2:-20}
# shellcheck source=../../../scripts/fuzz-build.sh
. "$(cd "$(dirname "$0")/../../.." && pwd)/scripts/fuzz-build.sh"

fuzz_build "$build" uart_fuzz

corpus=$build/uart-fuzz-corpus
artifacts=$build/uart-fuzz-artifacts
mkdir -p "$corpus" "$artifacts"
# Seeds: the example frames (detection mode; whole buffer, then one too
# small for the record) and a score frame (buffer too small).
printf '\x00\x00\xeb\x90\x00\x00' >"$corpus/empty"
printf '\x00\x02\xeb\x90\x01\xc8\x01\x0a\x00\x14\x00\x6e\x00\xdc\x00\x41' >"$corpus/one"
printf '\x00\x03\xeb\x90\x01\xc8\x01\x0a\x00\x14\x00\x6e\x00\xdc\x00\x41' >"$corpus/one-small"
printf '\x80\x05\xeb\x90\x09\x01\x02\x03\x04\x05\x06\x07\x08\x09\x55' >"$corpus/scores"

"$build/tools/uart/uart_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix="$artifacts/" "$corpus"
