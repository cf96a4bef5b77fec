#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sourced by the fuzz runners: fuzz_build BUILD-DIR TARGET... configures the
# project with clang in BUILD-DIR (tests and benchmarks off) and builds the
# given libFuzzer targets. A build dir made with another compiler is refused,
# since CMake cannot switch compilers in place.
fuzz_build() {
  local build=$1 src
  shift
  src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  if [ -f "$build/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang' "$build/CMakeCache.txt"; then
    echo "$build was configured with another compiler; give a build dir of its own" >&2
    return 2
  fi
  CC=clang CXX=clang++ cmake -S "$src" -B "$build" -G Ninja \
    -DVISIOND_BUILD_TESTS=OFF -DVISIOND_BUILD_BENCH=OFF >/dev/null &&
    cmake --build "$build" --target "$@"
}
