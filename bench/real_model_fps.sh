#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Frames per second of the whole simulated board (camera, 2-D accelerator,
# simulated NPU running the demo detector, conversion, decoder, overlay,
# JPEG encoder, serial line) on 1 and on 2 cores: visiond pinned with
# taskset, the camera as fast as frames are taken (VISIOND_SIM_FPS=0), the
# frame counter of /api/result read over a window.
#   bench/real_model_fps.sh [BUILD_DIR] [SECONDS] [MODEL]
# MODEL: a file of board/models (default yolov5-shapes.onnx; yolov5.rknn is
# the simulated detector, for comparison).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/native}
window=${2:-20}
model=${3:-yolov5-shapes.onnx}
visiond=$build/service/visiond
[ -x "$visiond" ] || { echo "no visiond at $visiond (build it first)" >&2; exit 1; }

result() { curl -s --digest -u brenvoli:845271 -H "Host: 127.0.0.1:$port" "http://127.0.0.1:$port/api/result"; }
field() { python3 -c "import json,sys; print(json.load(sys.stdin)['$1'])"; }

for cores in 0 0,1; do
  root=$(mktemp -d /tmp/real-model-fps-XXXXXX)
  cp -r "$top/board/rootfs/." "$root/"
  mkdir -p "$root/userdata/model" "$root/dev"
  cp "$top/board/models/$model" "$root/userdata/model/yolov5.rknn"
  cp "$top/board/models/labels.txt" "$root/userdata/model/"
  # The serial line: a pseudo-terminal pair whose far end is read and dropped.
  python3 -c "import os,pty,sys; m,s=pty.openpty(); os.symlink(os.ttyname(s), sys.argv[1])
while os.read(m, 65536): pass" "$root/dev/ttyS3" & pty_pid=$!
  sleep 0.5
  port=$(python3 -c "import socket; s=socket.socket(); s.bind(('127.0.0.1',0)); print(s.getsockname()[1])")
  (cd "$root" && VISIOND_ROOT=$root VISIOND_HTTP_PORT=$port VISIOND_LINK_ADDRESS=127.0.0.1:$port VISIOND_SIM_FPS=0 \
    exec taskset -c "$cores" "$visiond" 1 >"$root/visiond.log" 2>&1) & vd_pid=$!
  for _ in $(seq 100); do result >/dev/null 2>&1 && break; sleep 0.2; done
  sleep 3  # warm up
  f0=$(result | field frame); t0=$(date +%s.%N)
  sleep "$window"
  doc=$(result); f1=$(echo "$doc" | field frame); t1=$(date +%s.%N)
  npu=$(echo "$doc" | python3 -c "import json,sys; d=json.load(sys.stdin); print((d.get('model_info') or {}).get('npu_ms'))")
  python3 -c "print('cores %s: %.1f frames a second (%d frames in %.1f s), last NPU run %s ms' % ('$cores', ($f1-$f0)/($t1-$t0), $f1-$f0, $t1-$t0, '$npu'))"
  kill "$vd_pid" "$pty_pid" 2>/dev/null || true
  wait "$vd_pid" "$pty_pid" 2>/dev/null || true
  rm -rf "$root"
done
