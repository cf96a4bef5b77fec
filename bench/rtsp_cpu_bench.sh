#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The board's CPU per RTSP client (not a test): a simulated board with the
# demo detector, and visiond's CPU time (user + system, from /proc) over the
# same window with no client, with one ffmpeg client and with eight, each
# receiving over RTP/TCP and throwing the pictures away. The figure that
# matters is the difference per client, against the cost of the frames
# themselves (the run with no client).
# Usage: bench/rtsp_cpu_bench.sh BUILD_DIR [SECONDS]
set -euo pipefail
build=${1:?usage: rtsp_cpu_bench.sh BUILD_DIR [SECONDS]}
secs=${2:-10}
work=$(mktemp -d)
http_port=$((20000 + RANDOM % 20000))
rtsp_port=$((http_port + 1))
VISIOND_RTSP_PORT=$rtsp_port "$build/tools/simboard/simboard" --demo --port "$http_port" --root "$work/root" \
  > "$work/simboard.out" 2>&1 &
board=$!
trap 'kill $board 2>/dev/null; wait $board 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do grep -q "the board is up" "$work/simboard.out" && break; sleep 0.2; done
pid=$(sed -n 's/.*visiond started (pid \([0-9]*\)).*/\1/p' "$work/simboard.out" | head -1)
url="rtsp://brenvoli:845271@127.0.0.1:$rtsp_port/live"
tick=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
measure() {  # clients
  local n=$1 pids=() i
  for ((i = 0; i < n; i++)); do
    ffmpeg -nostdin -loglevel error -rtsp_transport tcp -i "$url" -c copy -f null - &
    pids+=($!)
  done
  sleep 3  # clients connected and playing
  local a b
  a=$(cpu); sleep "$secs"; b=$(cpu)
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  awk -v d=$((b - a)) -v t="$tick" -v s="$secs" -v n="$n" \
    'BEGIN { printf "clients %d: visiond %.1f %% of one core\n", n, 100 * d / t / s }'
  sleep 2
}
measure 0
measure 1
measure 8
