#!/bin/bash
# SPDX-License-Identifier: MIT
# HTTP benchmark of the web interface: starts the simulated board (demo
# detector running) and an nginx (4 workers) that serves the same bytes
# side by side, runs wrk on /api/json and /api/jpeg at 1, 8 and 64
# connections with and without keep-alive, watches the stream, and measures
# the control routes under load, idle connections, upload memory and a
# 1 MiB upload with curl. Every figure is printed next to its baseline from
# the same run, as a ratio.
#
#   bench/http_bench.sh [BUILD_DIR]      (default: build; needs visiond and simboard)
#
# BENCH_SECONDS sets the length of each wrk run (default 5).
# BENCH_SERVER_CPUS and BENCH_CLIENT_CPUS (taskset core lists, such as 6-8
# and 9-10) pin the boards and nginx to the one set, wrk and the other
# clients to the other: both servers then run on the same cores. The boards
# are paused (SIGSTOP) while nginx is measured, so that nginx has those
# cores to itself and does not share them with the simulated camera and NPU,
# and the first board is paused while the classifier board is measured.
# A script, not a test: it asserts nothing and is not run by the test command.
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
secs=${BENCH_SECONDS:-5}
client="python3 $top/bench/http_bench_client.py"
user=brenvoli
pass=  # the board's own secret, read once simboard has made it
fps=15

"$top/scripts/setup.sh" bench || exit 1
for tool in wrk nginx curl python3; do
  command -v $tool > /dev/null || { echo "http_bench: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done
[ -x "$build/tools/simboard/simboard" ] || { echo "http_bench: no simboard in $build" >&2; exit 1; }

work=$(mktemp -d /tmp/visiond-http-bench.XXXXXX)
chmod 755 "$work"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port=$(free_port)
nport=$(free_port)
host=127.0.0.1:$port
sb_pid=
ng_pid=
vd_pid=
cvd_pid=
csb_pid=
hsb_pid=

pin_server=()
pin_client=()
[ -n "${BENCH_SERVER_CPUS:-}" ] && pin_server=(taskset -c "$BENCH_SERVER_CPUS")
[ -n "${BENCH_CLIENT_CPUS:-}" ] && pin_client=(taskset -c "$BENCH_CLIENT_CPUS")
client="${pin_client[*]} $client"

cleanup() {
  for p in $vd_pid $cvd_pid; do kill -CONT "$p" 2> /dev/null; done
  for p in "$csb_pid" "$hsb_pid"; do [ -n "$p" ] && kill "$p" 2> /dev/null; done
  [ -n "$sb_pid" ] && kill "$sb_pid" 2> /dev/null && wait "$sb_pid" 2> /dev/null
  [ -n "$ng_pid" ] && kill "$ng_pid" 2> /dev/null && wait "$ng_pid" 2> /dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# wait_for SECONDS CMD...: polls CMD until it succeeds; false at the deadline.
wait_for() {
  local deadline=$(( $(date +%s) + $1 )); shift
  until "$@" > /dev/null 2>&1; do
    [ "$(date +%s)" -ge "$deadline" ] && return 1
    sleep 0.2
  done
}

# ---- the board and nginx ----
# One wrk client opens up to 256 connections from one address, and the
# stream measure opens 8 viewers from one: the boards measured for
# throughput let one address hold that many (the defaults are 16 and 4; the
# reserve for other addresses stays).
export VISIOND_HTTP_PER_ADDRESS=256
export VISIOND_STREAM_PER_ADDRESS=8
"${pin_server[@]}" "$build/tools/simboard/simboard" --demo --port "$port" --root "$work/root" > /dev/null 2> "$work/simboard.err" &
sb_pid=$!
if ! wait_for 60 curl -sf -o /dev/null "http://$host/api/jpeg"; then
  echo "http_bench: the board gives no picture within 60 s:" >&2; cat "$work/simboard.err" >&2; exit 1
fi
vd_pid=$(sed -n 's/.*visiond started (pid \([0-9]*\)).*/\1/p' "$work/simboard.err" | tail -n 1)
pass=$(cat "$work/root/board-secret")  # a new root's secret is its default password

mkdir -p "$work/www/api" "$work/nginx/logs"
curl -s -o "$work/www/api/json" "http://$host/api/json"
curl -s -o "$work/www/api/jpeg" "http://$host/api/jpeg"
curl -s -o "$work/www/api/result" "http://$host/api/result"
chmod -R a+rX "$work/www"
cat > "$work/nginx/nginx.conf" <<EOF
daemon off;
worker_processes 4;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  types { application/json json; image/jpeg jpeg; }
  server {
    listen 127.0.0.1:$nport backlog=4096;
    root $work/www;
    location = /api/json { default_type application/json; }
    location = /api/jpeg { default_type image/jpeg; }
    location = /api/result { default_type application/json; }
    location = /api/classes { default_type application/json; }
  }
}
EOF
"${pin_server[@]}" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" 2> "$work/nginx/logs/start.log" &
ng_pid=$!
if ! wait_for 20 curl -sf -o /dev/null "http://127.0.0.1:$nport/api/json"; then
  echo "http_bench: nginx does not answer:" >&2; cat "$work/nginx/logs/"* >&2; exit 1
fi

# ---- measuring ----
# wrk_run URL CONNECTIONS KEEPALIVE(yes|no) [SECONDS]: "requests/s p99-ms"
wrk_run() {
  local url=$1 c=$2 ka=$3 d=${4:-$secs} t=$2 out
  [ "$t" -gt 4 ] && t=4
  local extra=()
  [ "$ka" = no ] && extra=(-H "Connection: close")
  out=$("${pin_client[@]}" wrk -t"$t" -c"$c" -d"${d}s" --latency "${extra[@]}" "$url" 2>&1)
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<< "$out")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v*=1000}; print v}' <<< "$out")
  echo "${rps:-0} ${p99:-0}"
}

# paused "PID..." CMD...: runs CMD with those boards paused (see above).
paused() {
  local pids=$1 p
  shift
  for p in $pids; do kill -STOP "$p"; done
  "$@"
  for p in $pids; do kill -CONT "$p"; done
}
baseline() { paused "$vd_pid $cvd_pid" "$@"; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 == 0) print "-"; else printf "%.2fx", a / b }'; }
row() { printf '%-58s %12s %12s %8s\n' "$1" "$2" "$3" "$(ratio "$2" "$3")"; }
header() { printf '\n%s\n%-58s %12s %12s %8s\n' "$1" "measure" "visiond" "baseline" "ratio"; }

echo "http_bench: visiond (pid $vd_pid) on $port, nginx on $nport, wrk runs of ${secs} s, camera at $fps fps," \
  "servers on cores ${BENCH_SERVER_CPUS:-any}, clients on ${BENCH_CLIENT_CPUS:-any}"

header "/api/json: requests/s and p99 latency (ms), baseline nginx with 4 workers"
for ka in yes no; do
  for c in 1 8 64; do
    read -r v_rps v_p99 <<< "$(wrk_run "http://$host/api/json" $c $ka)"
    read -r n_rps n_p99 <<< "$(baseline wrk_run "http://127.0.0.1:$nport/api/json" $c $ka)"
    row "/api/json $c conn keep-alive=$ka req/s" "$v_rps" "$n_rps"
    row "/api/json $c conn keep-alive=$ka p99 ms" "$v_p99" "$n_p99"
    [ $c = 1 ] && [ $ka = yes ] && json_alone_p99=$v_p99
  done
done

header "/api/result: requests/s and p99 latency (ms), baseline nginx serving a document of the same size"
for c in 64 256; do
  read -r v_rps v_p99 <<< "$(wrk_run "http://$host/api/result" $c yes)"
  read -r n_rps n_p99 <<< "$(baseline wrk_run "http://127.0.0.1:$nport/api/result" $c yes)"
  row "/api/result $c conn req/s (target 0.5x)" "$v_rps" "$n_rps"
  row "/api/result $c conn p99 ms" "$v_p99" "$n_p99"
done
read -r v_rps _ <<< "$(wrk_run "http://$host/api/json" 256 yes)"
read -r n_rps _ <<< "$(baseline wrk_run "http://127.0.0.1:$nport/api/json" 256 yes)"
row "/api/json 256 conn req/s (target 0.75x)" "$v_rps" "$n_rps"

# A 1000-class classifier on a second board: its document is about 60 KB.
cport=$(free_port)
mkdir -p "$work/croot/userdata/model"
printf '{"sim_model": "classifier", "input": {"width": 224, "height": 224, "channels": 3, "width_stride": 224, "type": "int8"}, "classes": 1000, "quant": {"zp": 0, "scale": 0.0625}, "c2": 16}\n' \
  > "$work/croot/userdata/model/mobilenet.rknn"
for i in $(seq 0 999); do echo "class number $i of the benchmark"; done > "$work/croot/userdata/model/labels.txt"
"${pin_server[@]}" "$build/tools/simboard/simboard" --start --port "$cport" --root "$work/croot" > /dev/null 2> "$work/csimboard.err" &
csb_pid=$!
if wait_for 60 sh -c "curl -sf http://127.0.0.1:$cport/api/result | grep -q scores"; then
  curl -s -o "$work/www/api/classes" "http://127.0.0.1:$cport/api/result"
  cvd_pid=$(sed -n 's/.*visiond started (pid \([0-9]*\)).*/\1/p' "$work/csimboard.err" | tail -n 1)
  chmod a+r "$work/www/api/classes"
  printf '%-58s %12s\n' "classifier document bytes" "$(wc -c < "$work/www/api/classes")"
  for c in 64 256; do
    read -r v_rps v_p99 <<< "$(paused "$vd_pid" wrk_run "http://127.0.0.1:$cport/api/result" $c yes)"
    read -r n_rps n_p99 <<< "$(baseline wrk_run "http://127.0.0.1:$nport/api/classes" $c yes)"
    row "1000-class /api/result $c conn req/s (target 0.5x)" "$v_rps" "$n_rps"
    row "1000-class /api/result $c conn p99 ms" "$v_p99" "$n_p99"
  done
else
  echo "http_bench: the classifier board gives no scores within 60 s" >&2
fi
kill "$csb_pid" 2> /dev/null; wait "$csb_pid" 2> /dev/null
cvd_pid=

# A board with the default settings (16 connections per address).
hport=$(free_port)
VISIOND_HTTP_PER_ADDRESS= VISIOND_STREAM_PER_ADDRESS= "${pin_server[@]}" "$build/tools/simboard/simboard" --demo --port "$hport" --root "$work/hroot" > /dev/null 2> "$work/hsimboard.err" &
hsb_pid=$!
if wait_for 60 curl -sf -o /dev/null "http://127.0.0.1:$hport/api/jpeg"; then
  header "/api/json p99 (ms) with default settings while 300 connections are held from 127.0.0.2 (target under 50), baseline none held"
  read -r _ free_p99 <<< "$(wrk_run "http://127.0.0.1:$hport/api/json" 8 yes)"
  $client hold "$hport" 300 127.0.0.2 $((secs + 3)) &
  hold_pid=$!
  sleep 1.5
  read -r held_rps held_p99 <<< "$(wrk_run "http://127.0.0.1:$hport/api/json" 8 yes)"
  wait $hold_pid
  row "/api/json 8 conn p99 ms, 300 held from one address" "$held_p99" "$free_p99"
  printf '%-58s %12s\n' "  requests/s meanwhile" "$held_rps"
else
  echo "http_bench: the default board gives no picture within 60 s" >&2
fi
kill "$hsb_pid" 2> /dev/null; wait "$hsb_pid" 2> /dev/null

header "/api/jpeg: pictures/s in total, baseline one picture per camera frame per client"
for ka in yes no; do
  for c in 1 8 64; do
    read -r v_rps v_p99 <<< "$(wrk_run "http://$host/api/jpeg" $c $ka)"
    row "/api/jpeg $c conn keep-alive=$ka pictures/s" "$v_rps" "$((fps * c))"
    printf '%-58s %12s\n' "/api/jpeg $c conn keep-alive=$ka p99 ms" "$v_p99"
  done
done

header "/api/stream: pictures per viewer in 10 s, baseline the camera's pictures (${fps}/s)"
mapfile -t counts < <($client stream "$port" 8 10)
for i in "${!counts[@]}"; do row "/api/stream viewer $((i + 1)) of 8" "${counts[$i]}" $((fps * 10)); done
mapfile -t counts < <($client stream "$port" 7 10 1)
for i in "${!counts[@]}"; do row "/api/stream viewer $((i + 1)) of 7, beside one that reads nothing" "${counts[$i]}" $((fps * 10)); done

header "control routes: p99 ms, baseline alone; then with 64 clients on /api/jpeg and 8 stream viewers"
status_alone=$($client digest "$port" /program/status 300 $user $pass "$host")
row "/program/status alone p99 ms (one connection)" "$status_alone" "$status_alone"
load=$((secs + 8))
"${pin_client[@]}" wrk -t4 -c64 -d"${load}s" "http://$host/api/jpeg" > /dev/null 2>&1 &
load_pid=$!
$client stream "$port" 8 "$load" > /dev/null &
stream_pid=$!
sleep 2
read -r _ json_loaded <<< "$(wrk_run "http://$host/api/json" 1 yes "$secs")"
status_loaded=$($client digest "$port" /program/status 300 $user $pass "$host")
wait $load_pid $stream_pid
row "/api/json under load p99 ms" "$json_loaded" "$json_alone_p99"
row "/program/status under load p99 ms" "$status_loaded" "$status_alone"

header "/api/json with idle and trickling connections held from 127.0.0.2: ms, baseline nginx"
for held in 60 100 200 300; do
  v=$($client idle "$port" $held 127.0.0.2)
  n=$(baseline $client idle "$nport" $held 127.0.0.2)
  row "/api/json with $held held" "$v" "$n"
done

header "uploads: resident memory of visiond (KiB), baseline idle"
rss_idle=$($client rss "$vd_pid")
head -c $((16 << 20)) /dev/urandom > "$work/seg16"
for n in 1 2 3 4 5 6; do
  for off in 0 16777216 33554432 50331648; do
    curl -s -o /dev/null --digest -u $user:$pass -H 'Expect:' --data-binary @"$work/seg16" \
      "http://$host/upload/model?name=big$n.bin&offset=$off"
  done
done
rss_after=$($client rss "$vd_pid")
row "RSS after six 64 MiB uploads in 16 MiB segments" "$rss_after" "$rss_idle"
printf '%-58s %12s\n' "  growth KiB (target under 32 MB)" "$((rss_after - rss_idle))"
curl -s -o /dev/null --digest -u $user:$pass "http://$host/system/clean"
rss_before=$($client rss "$vd_pid")
$client stall "$port" 50 $user $pass "$host" 6 &
stall_pid=$!
sleep 4
rss_stalled=$($client rss "$vd_pid")
wait $stall_pid
row "RSS with 50 stalled uploads declaring 16 MiB" "$rss_stalled" "$rss_before"
printf '%-58s %12s\n' "  growth KiB (target under 16 MB)" "$((rss_stalled - rss_before))"

header "uploads: 64 MiB in 16 MiB segments, each synced before its answer: ms, baseline the same bytes written by dd with and without fsync"
t0=$(date +%s%N)
for off in 0 16777216 33554432 50331648; do
  curl -s -o /dev/null --digest -u $user:$pass -H 'Expect:' --data-binary @"$work/seg16" \
    "http://$host/upload/model?name=synced.bin&offset=$off"
done
t_upload=$(( ($(date +%s%N) - t0) / 1000000 ))
t0=$(date +%s%N)
for i in 0 1 2 3; do dd if="$work/seg16" of="$work/root/userdata/model/dd.bin" bs=1M seek=$((i * 16)) conv=notrunc,fsync status=none; done
t_dd_sync=$(( ($(date +%s%N) - t0) / 1000000 ))
t0=$(date +%s%N)
for i in 0 1 2 3; do dd if="$work/seg16" of="$work/root/userdata/model/dd.bin" bs=1M seek=$((i * 16)) conv=notrunc status=none; done
t_dd=$(( ($(date +%s%N) - t0) / 1000000 ))
row "upload of 64 MiB, 4 synced segments, ms" "$t_upload" "$t_dd_sync"
row "dd of the same with fsync per segment, ms" "$t_dd_sync" "$t_dd"
rm -f "$work/root/userdata/model/dd.bin" "$work/root/userdata/model/synced.bin"

header "curl --digest --data-binary of a 1 MiB segment: ms, baseline the same without Expect"
head -c $((1 << 20)) /dev/urandom > "$work/seg1"
t_expect=$(curl -s -o /dev/null -w '%{time_total}' --digest -u $user:$pass --data-binary @"$work/seg1" \
  "http://$host/upload/model?name=one.bin&offset=0")
t_plain=$(curl -s -o /dev/null -w '%{time_total}' --digest -u $user:$pass -H 'Expect:' --data-binary @"$work/seg1" \
  "http://$host/upload/model?name=one.bin&offset=0")
row "1 MiB segment ms (target under 50)" "$(awk -v t="$t_expect" 'BEGIN{printf "%.1f", t*1000}')" \
  "$(awk -v t="$t_plain" 'BEGIN{printf "%.1f", t*1000}')"
