#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The board's init script under BusyBox's sh, with a stand-in visiond:
#   board/init.d/test-init.sh INIT_SCRIPT WORK_DIR
# start (with respawn), status, restart (waits for the old visiond to end),
# stop (bounded, also for a visiond that ignores TERM), the output file kept
# to its size, a pid file that cannot be written, and the LSB exit codes.
# Prints one line a check ("ok: ..." or "FAILED: ...") and exits non-zero
# when a check failed. Ends only the processes it started.
set -uo pipefail

init=$(cd "$(dirname "${1:?usage: test-init.sh INIT_SCRIPT WORK_DIR}")" && pwd)/$(basename "$1")
work=${2:?usage: test-init.sh INIT_SCRIPT WORK_DIR}
slow=${VISIOND_TEST_SLOWDOWN:-1}
command -v busybox > /dev/null || { echo "FAILED: busybox is not installed (scripts/setup.sh installs it)"; exit 1; }

failed=0
pass() { echo "ok: $*"; }
fail() { failed=$((failed + 1)); echo "FAILED: $*"; }
alive() { [ -n "$1" ] && kill -0 "$1" 2>/dev/null; }
# Waits (scaled) until the command succeeds; false at the deadline.
wait_for() {
  local deadline=$(( $(date +%s) + $1 * slow )); shift
  until "$@"; do [ "$(date +%s)" -ge "$deadline" ] && return 1; sleep 0.1; done
}
init_sh() { busybox sh "$init" "$@"; }

rm -rf "$work" && mkdir -p "$work"
t=$work
# The stand-in: logs "start PID" and "end PID"; the first two runs end at
# once with status 3, later ones print a 100-byte output line 20 times a
# second. MODE: slow (takes 2 s to end on TERM), deaf (ignores TERM).
cat > "$t/visiond" <<EOF
#!/bin/sh
echo "start \$\$ \$*" >> "$t/runs"
echo "\$\$" > "$t/service.pid"
[ "\$(grep -c start "$t/runs")" -lt 3 ] && exit 3
case "\$(cat "$t/mode" 2>/dev/null)" in
  slow) trap 'sleep 2; echo "end \$\$" >> "$t/runs"; exit 0' TERM ;;
  deaf) trap '' TERM ;;
  *) trap 'echo "end \$\$" >> "$t/runs"; exit 0' TERM ;;
esac
while :; do
  echo "frame line ................................................................................ \$\$"
  sleep 0.05
done
EOF
chmod +x "$t/visiond"
export VISIOND_DEFAULTS=$t/defaults VISIOND_BIN=$t/visiond VISIOND_PIDFILE=$t/pid VISIOND_LOG=$t/log
cat > "$VISIOND_DEFAULTS" <<'EOF'
VISIOND_RESTART_PAUSE=1
VISIOND_STOP_WAIT=2
EOF

running_standin() { alive "$(cat "$t/service.pid" 2>/dev/null)" && [ "$(grep -c start "$t/runs")" -ge "$1" ]; }

# 1. Status before anything ran: 3. An unknown action: 2.
init_sh status > /dev/null 2>&1; s=$?
init_sh reload > /dev/null 2>&1; u=$?
if [ $s -eq 3 ] && [ $u -eq 2 ]; then pass "status of a stopped service 3, unknown action 2"; else fail "status $s, unknown action $u"; fi

# 2. start: "visiond 1", respawned after each end with its line and pause;
#    the per-frame output is not on the log (it goes to /dev/null by default).
init_sh start > "$t/start.out" 2>&1; s=$?
wait_for 30 running_standin 3
runs=$(grep start "$t/runs" | cut -d' ' -f3- | sort -u)
restarts=$(grep -c 'visiond ended with status 3; starting it again in 1 s' "$t/log")
init_sh status > /dev/null 2>&1; st=$?
if [ $s -eq 0 ] && [ "$runs" = "1" ] && [ "$restarts" -eq 2 ] && [ $st -eq 0 ] && ! grep -q "frame line" "$t/log"; then
  pass "start: 'visiond 1' run 3 times, 2 restart lines, status 0, no per-frame output on the log"
else
  fail "start: status $s, runs '$runs', restart lines $restarts, status $st; $(cat "$t/log" "$t/start.out")"
fi
init_sh start > /dev/null 2>&1; s=$?
if [ $s -eq 0 ] && [ "$(grep -c start "$t/runs")" -eq 3 ]; then pass "start while running: 0, nothing new started"; else fail "second start: $s"; fi

# 3. restart with a visiond that takes 2 s to end: the new one starts only
#    after the old one has ended.
echo slow > "$t/mode"
old=$(cat "$t/service.pid"); old_supervisor=$(cat "$t/pid")
init_sh restart > "$t/restart.out" 2>&1; s=$?
wait_for 30 running_standin 4
order=$(grep -n -e "^end $old" -e "^start" "$t/runs" | tail -2 | cut -d: -f2 | cut -d' ' -f1 | tr '\n' ' ')
if [ $s -eq 0 ] && [ "$order" = "end start " ] && ! alive "$old" && ! alive "$old_supervisor" && [ "$(cat "$t/pid")" != "$old_supervisor" ]; then
  pass "restart waits for the old visiond to end (2 s) before it starts the new one"
else
  fail "restart: status $s, order '$order'; $(cat "$t/runs" "$t/restart.out")"
fi

# 4. stop with a visiond that ignores TERM: killed after VISIOND_STOP_WAIT,
#    stop ends within its bound, status 3 after it.
echo deaf > "$t/mode"
init_sh restart > /dev/null 2>&1
wait_for 30 running_standin 5
deaf=$(cat "$t/service.pid"); supervisor=$(cat "$t/pid")
began=$(date +%s)
init_sh stop > "$t/stop.out" 2>&1; s=$?
took=$(( $(date +%s) - began ))
init_sh status > /dev/null 2>&1; st=$?
if [ $s -eq 0 ] && ! alive "$deaf" && ! alive "$supervisor" && [ $took -le $((12 * slow)) ] && [ $st -eq 3 ] && [ ! -e "$t/pid" ]; then
  pass "stop ends a visiond that ignores TERM (after ${took} s), status 3 after it"
else
  fail "stop: status $s after ${took} s, left: $(alive "$deaf" && echo "$deaf") $(alive "$supervisor" && echo "$supervisor"), status $st"
  kill -KILL "$deaf" "$supervisor" 2>/dev/null
fi
init_sh stop > /dev/null 2>&1; s=$?
if [ $s -eq 0 ]; then pass "stop of a stopped service: 0"; else fail "second stop: $s"; fi

# 5. A pid file that cannot be written: start says so and starts nothing;
#    a pid file left by a process that is gone: status 1; no binary: 5.
: > "$t/runs"
VISIOND_PIDFILE=$t/no-such-dir/pid init_sh start > "$t/nopid.out" 2> "$t/nopid.err"; s=$?
sleep 1
if [ $s -eq 1 ] && grep -q "cannot write the pid file $t/no-such-dir/pid" "$t/nopid.err" && [ ! -s "$t/runs" ]; then
  pass "an unwritable pid file: start fails (1) with a message, nothing started"
else
  fail "unwritable pid file: status $s; $(cat "$t/nopid.out" "$t/nopid.err" "$t/runs")"
fi
sh -c 'exit 0' & gone=$!; wait $gone
echo "$gone" > "$t/pid"
init_sh status > /dev/null 2>&1; s=$?
rm -f "$t/pid"
VISIOND_BIN=$t/none init_sh start > /dev/null 2>&1; b=$?
if [ $s -eq 1 ] && [ $b -eq 5 ]; then pass "status with a stale pid file 1, start without the binary 5"; else fail "stale pid status $s, no binary $b"; fi

# 6. The output to a file: kept to VISIOND_OUTPUT_KB, the older part in
#    FILE.1, nothing of it on the log.
rm -f "$t/mode"; : > "$t/runs"; : > "$t/log"
printf 'VISIOND_RESTART_PAUSE=1\nVISIOND_STOP_WAIT=2\nVISIOND_OUTPUT=%s\nVISIOND_OUTPUT_KB=4\nVISIOND_OUTPUT_CHECK=1\n' "$t/out" > "$VISIOND_DEFAULTS"
init_sh start > /dev/null 2>&1
rotated() { [ -s "$t/out.1" ] && [ "$(wc -c < "$t/out")" -gt 0 ]; }
# Rotated at least once while it ran (after the stop, the file may have
# just been emptied by the last check: it is looked at while it runs).
wait_for 60 rotated && was_rotated=1 || was_rotated=0
# Watched for a few checks: never beyond the bound and what 2 checks add
# (20 lines of 100 bytes a second, slower under emulation).
max=0
for _ in 1 2 3 4 5 6; do
  for f in "$t/out" "$t/out.1"; do n=$(wc -c < "$f"); [ "$n" -gt "$max" ] && max=$n; done
  sleep 0.5
done
init_sh stop > /dev/null 2>&1
if [ "$was_rotated" -eq 1 ] && [ "$max" -le $((4096 + 2 * 2100)) ] && grep -q "frame line" "$t/out.1" && ! grep -q "frame line" "$t/log"; then
  pass "output file kept to its size (largest seen $max bytes for a bound of 4096), older part in .1, not on the log"
else
  fail "output file: largest $max, $(ls -l "$t"/out* 2>&1)"
fi

left=$(cat "$t/service.pid" 2>/dev/null)
if alive "$left"; then fail "a stand-in is left running: $left"; kill -KILL "$left"; fi
[ $failed -eq 0 ] && echo "init script: all checks passed" || echo "init script: $failed checks failed"
exit $((failed == 0 ? 0 : 1))
