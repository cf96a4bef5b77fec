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
# BENCH_SECONDS sets the length of each wrk run (default 5). A script, not
# a test: it asserts nothing and is not run by the test command.
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
secs=${BENCH_SECONDS:-5}
client="python3 $top/bench/http_bench_client.py"
user=brenvoli
pass=845271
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

cleanup() {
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
"$build/tools/simboard/simboard" --demo --port "$port" --root "$work/root" > /dev/null 2> "$work/simboard.err" &
sb_pid=$!
if ! wait_for 60 curl -sf -o /dev/null "http://$host/api/jpeg"; then
  echo "http_bench: the board gives no picture within 60 s:" >&2; cat "$work/simboard.err" >&2; exit 1
fi
vd_pid=$(sed -n 's/.*visiond started (pid \([0-9]*\)).*/\1/p' "$work/simboard.err" | tail -n 1)

mkdir -p "$work/www/api" "$work/nginx/logs"
curl -s -o "$work/www/api/json" "http://$host/api/json"
curl -s -o "$work/www/api/jpeg" "http://$host/api/jpeg"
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
  }
}
EOF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" 2> "$work/nginx/logs/start.log" &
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
  out=$(wrk -t"$t" -c"$c" -d"${d}s" --latency "${extra[@]}" "$url" 2>&1)
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<< "$out")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v*=1000}; print v}' <<< "$out")
  echo "${rps:-0} ${p99:-0}"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 == 0) print "-"; else printf "%.2fx", a / b }'; }
row() { printf '%-58s %12s %12s %8s\n' "$1" "$2" "$3" "$(ratio "$2" "$3")"; }
header() { printf '\n%s\n%-58s %12s %12s %8s\n' "$1" "measure" "visiond" "baseline" "ratio"; }

echo "http_bench: visiond (pid $vd_pid) on $port, nginx on $nport, wrk runs of ${secs} s, camera at $fps fps"

header "/api/json: requests/s and p99 latency (ms), baseline nginx with 4 workers"
for ka in yes no; do
  for c in 1 8 64; do
    read -r v_rps v_p99 <<< "$(wrk_run "http://$host/api/json" $c $ka)"
    read -r n_rps n_p99 <<< "$(wrk_run "http://127.0.0.1:$nport/api/json" $c $ka)"
    row "/api/json $c conn keep-alive=$ka req/s" "$v_rps" "$n_rps"
    row "/api/json $c conn keep-alive=$ka p99 ms" "$v_p99" "$n_p99"
    [ $c = 1 ] && [ $ka = yes ] && json_alone_p99=$v_p99
  done
done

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
wrk -t4 -c64 -d"${load}s" "http://$host/api/jpeg" > /dev/null 2>&1 &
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
for held in 60 100 200; do
  v=$($client idle "$port" $held 127.0.0.2)
  n=$($client idle "$nport" $held 127.0.0.2)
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

header "curl --digest --data-binary of a 1 MiB segment: ms, baseline the same without Expect"
head -c $((1 << 20)) /dev/urandom > "$work/seg1"
t_expect=$(curl -s -o /dev/null -w '%{time_total}' --digest -u $user:$pass --data-binary @"$work/seg1" \
  "http://$host/upload/model?name=one.bin&offset=0")
t_plain=$(curl -s -o /dev/null -w '%{time_total}' --digest -u $user:$pass -H 'Expect:' --data-binary @"$work/seg1" \
  "http://$host/upload/model?name=one.bin&offset=0")
row "1 MiB segment ms (target under 50)" "$(awk -v t="$t_expect" 'BEGIN{printf "%.1f", t*1000}')" \
  "$(awk -v t="$t_plain" 'BEGIN{printf "%.1f", t*1000}')"
