#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The board's CPU per RTSP client (not a test): a simulated board with the
# simulated demo detector (the trained network's CPU, tens of % of a core
# and far from steady, would drown the clients' share), and visiond's CPU
# time (user + system, from /proc) over the same window with no client,
# with one ffmpeg client and with eight, each receiving over RTP/TCP and
# throwing the pictures away. The baseline, in
# the same run: one more JPEG encode per camera frame (bench
# rtsp_encode_bench on the board's own picture from /api/jpeg, with the
# simulated encoder's libjpeg-turbo call), as % of a core at the camera's
# 15 frames a second. The target: eight clients cost less than that extra
# encode, i.e. (8 clients - none) / (extra encode) below 1.
# Usage: bench/rtsp_cpu_bench.sh BUILD_DIR [SECONDS]
set -euo pipefail
build=${1:?usage: rtsp_cpu_bench.sh BUILD_DIR [SECONDS]}
secs=${2:-10}
work=$(mktemp -d)
http_port=$((20000 + RANDOM % 20000))
rtsp_port=$((http_port + 1))
VISIOND_RTSP_PORT=$rtsp_port "$build/tools/simboard/simboard" --demo --demo-model sim --port "$http_port" --root "$work/root" \
  > "$work/simboard.out" 2>&1 &
board=$!
trap 'kill $board 2>/dev/null; wait $board 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do grep -q "with the default password" "$work/simboard.out" && break; sleep 0.2; done
pid=$(sed -n 's/.*visiond started (pid \([0-9]*\)).*/\1/p' "$work/simboard.out" | head -1)
# A new board root has a secret of its own: simboard prints the login.
password=$(sed -n 's/.*with the default password "\([^"]*\)".*/\1/p' "$work/simboard.out" | head -1)
url="rtsp://brenvoli:$password@127.0.0.1:$rtsp_port/live"
fps=15  # the sensor mode's rate, the simulated camera's default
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
  local pct
  pct=$(awk -v d=$((b - a)) -v t="$tick" -v s="$secs" 'BEGIN { printf "%.2f", 100 * d / t / s }')
  echo "clients $n: visiond $pct % of one core" >&2
  echo "$pct"
  sleep 2
}
# No client before and after the others: the board's own CPU drifts a
# little over a run, and the clients' share is set against the mean of both.
none_before=$(measure 0)
measure 1 > /dev/null
eight=$(measure 8)
none_after=$(measure 0)
none=$(awk -v a="$none_before" -v b="$none_after" 'BEGIN { printf "%.2f", (a + b) / 2 }')

# The extra encode, on the picture the clients were sent.
curl -sf -o "$work/picture.jpg" "http://127.0.0.1:$http_port/api/jpeg"
"$build/bench/rtsp_encode_bench" "$work/picture.jpg" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_out="$work/encode.json" --benchmark_out_format=json > /dev/null 2> "$work/encode.err"
python3 - "$work/encode.json" "$fps" "$none" "$eight" <<'PY'
import json, sys
runs = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
fps, none, eight = float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
def per_picture_ms(name):  # the median of the repetitions
    b = runs[name + "_median"]
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
    return b["cpu_time"] * scale
jpeg, path = per_picture_ms("BM_jpeg"), per_picture_ms("BM_encoder_path")
jpeg_pct, path_pct = jpeg * fps / 10, path * fps / 10
print(f"extra encode (JPEG of the 640 x 480 picture, {int(runs['BM_jpeg_median']['bytes'])} bytes): "
      f"{jpeg:.2f} ms CPU a picture, {jpeg_pct:.2f} % of one core at {fps:g} a second")
print(f"extra encode with the NV12 to RGB step of the simulated encoder: "
      f"{path:.2f} ms a picture, {path_pct:.2f} % of one core")
print(f"8 clients above none (mean of the two runs without): {eight - none:.2f} % of one core; "
      f"ratio to one extra encode a frame: {(eight - none) / jpeg_pct:.2f} (target: below 1)")
PY
