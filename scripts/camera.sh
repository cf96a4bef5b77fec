#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the camera and starts the simulated board with the demo detector
# (installed only on a board without a model: a user's model is kept).
# Extra arguments go to simboard (see `simboard --help`). uart_decode is built
# beside it ($build/tools/uart/uart_decode) for watching a capture or a line.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VISIOND_BUILD:-$top/build/camera}
bash "$top/scripts/setup.sh" run
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVISIOND_BUILD_TESTS=OFF \
  -DVISIOND_BUILD_BENCH=OFF >&2
cmake --build "$build" --target visiond simboard uart_decode >&2
exec "$build/tools/simboard/simboard" --demo "$@"
