#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Real ONVIF clients from npm ("onvif", which logs in with a WS-Security
# UsernameToken, and "node-onvif") against a simulated board with its own
# secret: they read the profile, the stream and the snapshot addresses, and
# ffmpeg plays the stream they name.
# Usage: tests/onvif_clients/run.sh <build-dir>   (a build with tools/simboard/simboard)
# Installs the npm packages into node_modules beside this script when
# missing, starts simboard on free ports with a temporary board root, runs
# the tests with node's test runner and cleans up.
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 <build-dir>" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
simboard=$build/tools/simboard/simboard
[ -x "$simboard" ] || { echo "no simboard in $build (build the tree first)" >&2; exit 1; }

if [ ! -d "$here/node_modules/onvif" ] || [ ! -d "$here/node_modules/node-onvif" ]; then
  (cd "$here" && npm ci --no-audit --no-fund --loglevel=error)
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/onvif-clients-XXXXXX")
simboard_pid=
. "$here/../support/simboard_job.sh"
cleanup() {
  end_simboard
  rm -rf "$work"
}
trap cleanup EXIT

# Three free TCP ports on 127.0.0.1 (web, RTSP, and discovery's UDP port).
read -r http_port rtsp_port discovery_port < <(python3 -c '
import socket
s = [socket.socket() for _ in range(3)]
for x in s: x.bind(("127.0.0.1", 0))
print(*[x.getsockname()[1] for x in s])')

# The board's secret (its default password) as its label would give it:
# simboard copies the root's record onto the read-only partition.
secret=onvif-clients-test-secret-5e1a9c
mkdir -p "$work/root"
printf '%s\n' "$secret" > "$work/root/board-secret"
VISIOND_RTSP_PORT=$rtsp_port VISIOND_DISCOVERY_PORT=$discovery_port \
  "$simboard" --demo --port "$http_port" --root "$work/root" > "$work/simboard.out" 2>&1 &
simboard_pid=$!
slow=${VISIOND_TEST_SLOWDOWN:-1}
for _ in $(seq $((300 * slow))); do
  grep -q "the board is up" "$work/simboard.out" && break
  simboard_running || break
  sleep 0.1
done
grep -q "the board is up" "$work/simboard.out" || { cat "$work/simboard.out"; echo "simboard did not come up" >&2; exit 1; }

cd "$here"
HTTP_PORT=$http_port RTSP_PORT=$rtsp_port BOARD_PASSWORD=$secret node --test clients.test.js
