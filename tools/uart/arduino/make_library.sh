#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Lays out the Arduino library CameraResults in DIR/CameraResults from the
# one decoder source in tools/uart (the library format needs the sources
# inside the library folder, so they are copied, never edited there).
# Usage: make_library.sh DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
uart=$(dirname "$here")
[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 2; }
lib="$1/CameraResults"
rm -rf "$lib"
mkdir -p "$lib/src"
cp "$here/library.properties" "$here/keywords.txt" "$here/README.md" "$lib/"
# The library's licence: the MIT part of the repository's LICENSE.
sed -n '/^MIT License$/,$p' "$(dirname "$uart")/../LICENSE" > "$lib/LICENSE"
[ -s "$lib/LICENSE" ] || { echo "$0: no MIT licence text in LICENSE" >&2; exit 1; }
cp "$here/CameraResults.h" "$here/CameraResults.cpp" "$lib/src/"
cp "$uart/uart_frame_decoder.h" "$uart/uart_frame_decoder.c" "$uart/uart_frame_json.h" "$uart/uart_frame_json.c" "$lib/src/"
cp -r "$here/examples" "$lib/"
echo "$lib"
