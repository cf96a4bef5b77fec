#!/bin/bash
# SPDX-License-Identifier: MIT
# The mixed storm, twice in a row, with visiond's resident memory: starts
# the simulated board (demo detector running) and, for STORM_MINUTES
# (default 10) each time, runs at once wrk on /api/json, /api/result and
# /api/jpeg (kept-alive and closing connections), HEAD requests, 8 stream
# viewers, 1 MiB uploads in a loop and Digest polls of /program/status.
# Prints the RSS before, during (every 30 s) and after each storm, and the
# open descriptors, so that memory that only grows shows as a rise from the
# first storm's end to the second's.
#
#   bench/http_storm.sh [BUILD_DIR]     (default: build; needs visiond and simboard)
#   STORM_MINUTES=2 STORM_ROUNDS=4 STORM_VISIOND=other/visiond bench/http_storm.sh build
#
# A script, not a test: every load is bounded in time and stops by itself;
# it sends traffic only to the board on the loopback interface.
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
minutes=${STORM_MINUTES:-10}
rounds=${STORM_ROUNDS:-2}
secs=$(awk -v m="$minutes" 'BEGIN { printf "%d", m * 60 }')
client="python3 $top/bench/http_bench_client.py"
user=brenvoli
pass=  # the board's own secret, read once simboard has made it

"$top/scripts/setup.sh" bench || exit 1
for tool in wrk curl python3; do
  command -v $tool > /dev/null || { echo "http_storm: $tool is missing (scripts/setup.sh bench installs it)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/visiond-http-storm.XXXXXX)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
host=127.0.0.1:$port
sb_pid=
load_pids=()
cleanup() {
  for p in "${load_pids[@]}"; do kill "$p" 2> /dev/null; done
  [ -n "$sb_pid" ] && kill "$sb_pid" 2> /dev/null && wait "$sb_pid" 2> /dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The load comes from one address: let it hold what it opens.
export VISIOND_HTTP_PER_ADDRESS=256 VISIOND_STREAM_PER_ADDRESS=8
# STORM_VISIOND: another visiond binary to run on the board (to compare two builds).
"$build/tools/simboard/simboard" --demo --port "$port" --root "$work/root" ${STORM_VISIOND:+--visiond "$STORM_VISIOND"} \
  > /dev/null 2> "$work/simboard.err" &
sb_pid=$!
deadline=$(( $(date +%s) + 60 ))
until curl -sf -o /dev/null "http://$host/api/jpeg"; do
  [ "$(date +%s)" -ge "$deadline" ] && { echo "http_storm: no picture within 60 s" >&2; cat "$work/simboard.err" >&2; exit 1; }
  sleep 0.2
done
vd_pid=$(sed -n 's/.*visiond started (pid \([0-9]*\)).*/\1/p' "$work/simboard.err" | tail -n 1)
pass=$(cat "$work/root/board-secret")  # a new root's secret is its default password
head -c $((1 << 20)) /dev/urandom > "$work/seg1"

rss() { awk '/^VmRSS:/ {print $2}' "/proc/$vd_pid/status"; }
fds() { ls "/proc/$vd_pid/fd" | wc -l; }
report() { printf '%-40s %10s KiB %6s fds\n' "$1" "$(rss)" "$(fds)"; }

# Runs CMD again and again until the storm's end.
until_end() { local end=$1; shift; while [ "$(date +%s)" -lt "$end" ]; do "$@" > /dev/null 2>&1; done; }

storm() {
  local end=$(( $(date +%s) + secs ))
  load_pids=()
  wrk -t2 -c64 -d"${secs}s" "http://$host/api/json" > /dev/null 2>&1 & load_pids+=($!)
  wrk -t2 -c64 -d"${secs}s" "http://$host/api/result" > /dev/null 2>&1 & load_pids+=($!)
  wrk -t1 -c16 -d"${secs}s" "http://$host/api/jpeg" > /dev/null 2>&1 & load_pids+=($!)
  wrk -t1 -c8 -d"${secs}s" -H 'Connection: close' "http://$host/api/result" > /dev/null 2>&1 & load_pids+=($!)
  $client stream "$port" 8 "$secs" > /dev/null 2>&1 & load_pids+=($!)
  until_end "$end" curl -s -I "http://$host/api/json" & load_pids+=($!)
  until_end "$end" curl -s -o /dev/null --digest -u $user:$pass -H 'Expect:' --data-binary @"$work/seg1" \
    "http://$host/upload/model?name=storm.bin&offset=0" & load_pids+=($!)
  until_end "$end" $client digest "$port" /program/status 50 $user $pass "$host" & load_pids+=($!)
  while [ "$(date +%s)" -lt "$end" ]; do
    sleep 30
    report "  storm $1, $(( secs - (end - $(date +%s)) )) s in"
  done
  wait "${load_pids[@]}" 2> /dev/null
  load_pids=()
  sleep 5
}

echo "http_storm: visiond (pid $vd_pid) on $port, $rounds storms of $minutes min"
report "before"
for i in $(seq 1 "$rounds"); do
  storm "$i"
  report "after storm $i"
done
