#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the admin page test in headless Chromium against a simulated board.
# Usage: tests/browser/run.sh <build-dir>   (a build with tools/simboard/simboard)
# Installs the npm packages when missing, starts simboard on a free port with
# a temporary board root and a still scene, runs the test with node's test
# runner, and cleans up. The screenshots (readme-admin-page.jpg among them,
# see readme_screenshot.sh) and logs go to <build-dir>/browser-artifacts.
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 <build-dir>" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=$(cd "$1" && pwd)
simboard=$build/tools/simboard/simboard
[ -x "$simboard" ] || { echo "no simboard in $build (build the tree first)" >&2; exit 1; }
chromium=$(command -v chromium || command -v chromium-browser || true)
[ -n "$chromium" ] || { echo "no chromium on PATH" >&2; exit 1; }

if [ ! -d "$here/node_modules/playwright-core" ]; then
  (cd "$here" && npm ci --no-audit --no-fund --loglevel=error)
fi

artifacts=$build/browser-artifacts
mkdir -p "$artifacts"
work=$(mktemp -d "${TMPDIR:-/tmp}/browser-test-XXXXXX")
simboard_pid=
. "$here/../support/simboard_job.sh"
cleanup() {
  end_simboard
  rm -rf "$work"
}
trap cleanup EXIT

# A still scene: one red and one blue rectangle over grey.
cat > "$work/scene.json" <<'SCENE'
{ "background": [128, 128, 128],
  "rects": [ { "class": 0, "x": 80, "y": 60, "w": 160, "h": 120 },
             { "class": 2, "x": 360, "y": 240, "w": 200, "h": 150 } ] }
SCENE

port=$(node -e 'const s=require("net").createServer();s.listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})')
"$simboard" --root "$work/root" --port "$port" --fps 15 --scene "$work/scene.json" \
  > "$artifacts/simboard.out" 2> "$artifacts/simboard.err" &
simboard_pid=$!

slow=${VISIOND_TEST_SLOWDOWN:-1}
for _ in $(seq $((600 * slow))); do
  grep -q "the board is up" "$artifacts/simboard.err" && break
  kill -0 "$simboard_pid" 2>/dev/null || { cat "$artifacts/simboard.err" >&2; exit 1; }
  sleep 0.1
done
grep -q "the board is up" "$artifacts/simboard.err" || { echo "the board did not come up" >&2; cat "$artifacts/simboard.err" >&2; exit 1; }

status=0
# The test powers the board off (SIGINT to simboard) and on again (a new
# simboard on the same root and port), so it gets what that takes.
SIMBOARD_URL="http://127.0.0.1:$port" SIMBOARD_ROOT="$work/root" ARTIFACT_DIR="$artifacts" \
  CHROMIUM="$chromium" MODELS_DIR="$top/board/models" WORK_DIR="$work" \
  SIMBOARD_BIN="$simboard" SIMBOARD_PID="$simboard_pid" SIMBOARD_PORT="$port" SIMBOARD_SCENE="$work/scene.json" \
  node --test --test-reporter=tap "$here/admin_page.test.js" || status=$?
cp "$work/root/visiond.log" "$artifacts/visiond.log" 2>/dev/null || true
exit $status
