#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Regenerates the README's picture of the admin page (docs/admin-page.jpg):
# runs the browser test against a simulated board, which takes the picture
# of the page with the live view and its labelled boxes, and copies it.
# Usage: tests/browser/readme_screenshot.sh <build-dir>   (as run.sh)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
[ $# -ge 1 ] || { echo "usage: $0 <build-dir>" >&2; exit 2; }
build=$(cd "$1" && pwd)
rm -f "$build/browser-artifacts/readme-admin-page.jpg"
bash "$here/run.sh" "$build"
mkdir -p "$top/docs"
cp "$build/browser-artifacts/readme-admin-page.jpg" "$top/docs/admin-page.jpg"
echo "docs/admin-page.jpg: $(stat -c %s "$top/docs/admin-page.jpg") bytes"
