#!/bin/sh
# SPDX-License-Identifier: MIT
# /init of the kernel test VM: loads the media modules, the test adapter and
# bridge and kv7c3x.ko, checks the driver in the running kernel (and frames
# captured through the bridge's video node), then the simulated camera's V4L2
# capture (v4l2check) on the kernel's vivid, and prints
# one line per check ("ok: ..." or "FAIL: ..."), then
# "vm <release>: N passed, N failed", and powers the machine off.
# Expected register traces are in /expect; modules in /modules.

/bin/busybox --install -s /bin
export PATH=/bin:/usr/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t debugfs debugfs /sys/kernel/debug

REL=$(uname -r)
SENSOR=4-0030
DRV=/sys/bus/i2c/drivers/kv7c3x
T=/sys/kernel/debug/kv7c3x-test-i2c
CLK=/sys/kernel/debug/clk/xvclk
STREAM=/sys/kernel/debug/kv7c3x-test-bridge/stream
SUBDEV=/dev/v4l-subdev0
VIDEO=/dev/video0
RPM=/sys/bus/i2c/devices/$SENSOR/power
# SBGGR10 640x480: two bytes a pixel
FRAME=614400
# Each tool's own limit, well inside the VM's.
TOOL_TIMEOUT=120
PASSED=0
FAILED=0

echo "kernel release: $REL"

ok() { PASSED=$((PASSED + 1)); echo "ok: $*"; }
fail() { FAILED=$((FAILED + 1)); echo "FAIL: $*"; }
# check NAME CMD...: one check, passed when CMD succeeds.
check() {
	name=$1
	shift
	if "$@"; then ok "$name"; else fail "$name"; fi
}

trace_clear() { echo > $T/trace; }
# trace_is FILE: the accesses since trace_clear are exactly those in FILE.
trace_is() {
	if cat $T/trace | cmp -s - "$1"; then
		return 0
	fi
	echo "  expected ($1):"; sed 's/^/    /' "$1"
	echo "  got:"; sed 's/^/    /' $T/trace
	return 1
}
trace_lines() { echo "$@" | tr ',' '\n' | sed 's/^ *//' > /tmp/expect; }
# debugfs files report size 0 whatever they hold: read the contents.
trace_empty() { [ -z "$(cat $T/trace)" ]; }

# The power-down line's level, read through sysfs while no driver holds it.
pwdn_level() {
	for chip in /sys/class/gpio/gpiochip*; do
		grep -q pl061 $chip/label || continue
		n=$(( $(cat $chip/base) + 5 ))
		echo $n > /sys/class/gpio/export 2>/dev/null || { echo busy; return; }
		cat /sys/class/gpio/gpio$n/value
		echo $n > /sys/class/gpio/unexport
		return
	done
	echo none
}
clk_counts() { echo "$(cat $CLK/clk_enable_count)/$(cat $CLK/clk_prepare_count)"; }
# powered_off WHAT: the clock neither enabled nor prepared, power-down asserted.
powered_off() {
	c=$(clk_counts)
	l=$(pwdn_level)
	[ "$c" = 0/0 ] && [ "$l" = 1 ] && return 0
	echo "  after $1: clock enable/prepare counts $c, power-down line $l (want 0/0, 1)"
	return 1
}
powered_on() {
	c=$(clk_counts)
	[ "$c" = 1/1 ] && [ -e $DRV/$SENSOR ] && [ -c $SUBDEV ] && return 0
	echo "  after $1: clock counts $c (want 1/1), bound $( [ -e $DRV/$SENSOR ] && echo yes || echo no), $SUBDEV $( [ -c $SUBDEV ] && echo present || echo missing)"
	return 1
}
unloaded() { [ ! -d /sys/module/kv7c3x ] && powered_off "$1"; }
wait_node() {
	w=0
	while [ ! -c $SUBDEV ] && [ $w -lt 50 ]; do sleep 0.1; w=$((w + 1)); done
}
bind() { echo $SENSOR > $DRV/bind 2>/dev/null && wait_node; }
unbind() { echo $SENSOR > $DRV/unbind; }
# The kernel log since the last mark; all of it is kept in /tmp/klog.
klog_mark() { dmesg -c >> /tmp/klog; }
# klog_has TEXT...: the kernel log since the mark has every TEXT.
klog_has() {
	for text in "$@"; do
		dmesg | grep -qF "$text" && continue
		echo "  kernel log lacks \"$text\":"
		dmesg | tail -n 20 | sed 's/^/    /'
		return 1
	done
}
# refused TEXT: the last bind failed, left no node and logged TEXT.
refused() {
	[ ! -e $DRV/$SENSOR ] && [ ! -e $SUBDEV ] && klog_has "$1" && return 0
	echo "  bound $( [ -e $DRV/$SENSOR ] && echo yes || echo no), $SUBDEV $( [ -e $SUBDEV ] && echo present || echo missing)"
	return 1
}

load_modules() {
	for m in mc videodev v4l2-async v4l2-fwnode videobuf2-common videobuf2-v4l2 \
		videobuf2-memops videobuf2-vmalloc; do
		[ -f /modules/$m.ko ] && { insmod /modules/$m.ko || echo "insmod $m failed"; }
	done
	insmod /modules/kv7c3x_test_i2c.ko && insmod /modules/kv7c3x_test_bridge.ko
}

# --- probe on the device-tree match --------------------------------------
load_modules
klog_mark
insmod /modules/kv7c3x.ko
wait_node
dmesg | grep -E 'kv7c3x|bridge' | sed 's/^/  log: /'
check "loads on the device-tree match and binds $SENSOR" test -e $DRV/$SENSOR
# A good probe is silent: version and identity are debug messages. (6.1's
# v4l2-async adds a notice of its own for every sensor that registers with
# its device node, as mainline sensors do; it is not the driver's.)
check "a good probe logs nothing" sh -c \
	"! dmesg | grep -F '$SENSOR: ' | grep -vF 'Consider updating driver kv7c3x to match on endpoints'"
check "a sensor whose endpoint has two data lanes is refused at probe" sh -c \
	"[ ! -e $DRV/4-0031 ] && dmesg | grep -qF 'kv7c3x 4-0031: only 1 data lane is supported, the endpoint has 2'"
check "/dev/media0, $VIDEO and $SUBDEV exist" test -c /dev/media0 -a -c $SUBDEV -a -c $VIDEO
check "probe writes the identity reads, the init list and the test stream" trace_is /expect/probe

# --- media graph ------------------------------------------------------------
timeout $TOOL_TIMEOUT media-ctl -p -d /dev/media0 > /tmp/media 2>&1
sed 's/^/  media-ctl: /' /tmp/media
check "media-ctl shows m00_b_kv7c3x $SENSOR, its source pad and format, linked to the capture node" sh -c \
	"grep -q 'entity [0-9]*: m00_b_kv7c3x $SENSOR (1 pad' /tmp/media &&
	 grep -q '\"kv7c3x-capture\":0 \[ENABLED,IMMUTABLE\]' /tmp/media &&
	 grep -q 'pad0: Source' /tmp/media &&
	 grep -q 'fmt:SBGGR10_1X10/640x480' /tmp/media &&
	 grep -q 'device node name $SUBDEV' /tmp/media"

# --- streaming applies the controls, then the streaming writes ---------------
trace_clear
echo 1 > $STREAM
trace_lines "W 29 01, W 28 ee, W 6b 02, W 6c 08, W 6a 01, W 6f 00, W 4a 00, W e8 10, W 5d ff"
check "stream on writes the control values, then the start sequence" trace_is /tmp/expect
trace_clear
echo 0 > $STREAM
trace_lines "W 5d 00, W e8 11"
check "stream off writes the stop sequence" trace_is /tmp/expect

# --- controls through v4l2-ctl -------------------------------------------
# ctrl SETTING EXPECTED-WRITES
ctrl() {
	trace_clear
	timeout $TOOL_TIMEOUT v4l2-ctl -d $SUBDEV --set-ctrl "$1"
	trace_lines "$2"
	check "set $1 writes $2" trace_is /tmp/expect
}
ctrl exposure=1000 "W 6b 03, W 6c e8"
ctrl exposure=2048 "W 6b 08, W 6c 00"
ctrl analogue_gain=4 "W 6a 04, W 6f 03"
ctrl analogue_gain=63 "W 6a 3f, W 6f 2d"
ctrl vertical_blanking=100 "W 29 02, W 28 44"
ctrl vertical_blanking=65054 "W 29 ff, W 28 fe"
ctrl test_pattern=1 "W 4a 80"
ctrl test_pattern=4 "W 4a 80"
ctrl test_pattern=0 "W 4a 00"
trace_clear
check "the sensor has no flip controls: v4l2-ctl refuses them, nothing written" sh -c \
	"! timeout $TOOL_TIMEOUT v4l2-ctl -d $SUBDEV --set-ctrl horizontal_flip=1 2>/dev/null &&
	 ! timeout $TOOL_TIMEOUT v4l2-ctl -d $SUBDEV --set-ctrl vertical_flip=1 2>/dev/null &&
	 [ -z \"\$(cat $T/trace)\" ]"
# The empty-trace check sees a write (a check that cannot fail proves nothing).
trace_clear
timeout $TOOL_TIMEOUT v4l2-ctl -d $SUBDEV --set-ctrl test_pattern=1
timeout $TOOL_TIMEOUT v4l2-ctl -d $SUBDEV --set-ctrl test_pattern=0
if trace_empty; then fail "the empty-trace check sees a write"; else ok "the empty-trace check sees a write"; fi
# Why: a size test calls this trace empty (debugfs reports size 0).
echo "  note: with writes in the trace, [ ! -s trace ] says empty: $([ ! -s $T/trace ] && echo yes || echo no)"
# Values set while stopped reach the sensor again at the next start.
trace_clear
echo 1 > $STREAM
echo 0 > $STREAM
trace_lines "W 29 ff, W 28 fe, W 6b 08, W 6c 00, W 6a 3f, W 6f 2d, W 4a 00, W e8 10, W 5d ff, W 5d 00, W e8 11"
check "a new stream writes the controls' current values" trace_is /tmp/expect

# --- module information -------------------------------------------------------
kv7c3x-modinfo $SUBDEV > /tmp/modinfo 2>&1
rc=$?
sed 's/^/  modinfo: /' /tmp/modinfo
check "the module information ioctl answers its record" sh -c \
	"[ $rc = 0 ] && grep -qx cmd=0x945356c0 /tmp/modinfo && grep -qx sensor=kv7c3x /tmp/modinfo &&
	 grep -qx module=TestModule /tmp/modinfo && grep -qx lens=TestLens /tmp/modinfo"

# --- v4l2-compliance --------------------------------------------------------
# compliance NAME ARGS...: passed when every failure is one README.md lists
# (the lines of /expect/compliance-allowed, matched as fixed strings; the
# list may be empty). Without an explained failure every total must count
# 0 failed, so a failure the tool reports without a "fail:" line counts too.
# Under emulation on a busy host the TIME32/64 test's 10 ms bound between two
# calls can pass by: while that timing check is the only failure, the run is
# repeated (said in the log), up to TIMING_RUNS runs; the last run counts.
TIMING_ONLY='v4l2-test-time32-64\.cpp\([0-9]*\): delta_ms > 10'
TIMING_RUNS=4
timing_only() {
	grep -q 'fail:' /tmp/compliance && ! grep 'fail:' /tmp/compliance | grep -qvE "$TIMING_ONLY"
}
compliance() {
	name=$1
	shift
	run=1
	timeout $TOOL_TIMEOUT v4l2-compliance "$@" > /tmp/compliance 2>&1
	while [ $run -lt $TIMING_RUNS ] && timing_only; do
		sed "s/^/  v4l2-compliance (run $run): /" /tmp/compliance
		echo "  $name: only the TIME32/64 timing bound failed; running again"
		run=$((run + 1))
		timeout $TOOL_TIMEOUT v4l2-compliance "$@" > /tmp/compliance 2>&1
	done
	sed 's/^/  v4l2-compliance: /' /tmp/compliance
	grep -E '^(Total|Grand Total) for' /tmp/compliance | sed "s/^/v4l2-compliance $REL: /"
	grep -q 'Total for' /tmp/compliance || { fail "$name: no totals"; return; }
	grep 'fail:' /tmp/compliance | grep -vF -f /expect/compliance-allowed > /tmp/unexplained
	grep_rc=$?
	if ! grep 'fail:' /tmp/compliance | grep -qF -f /expect/compliance-allowed; then
		grep -E 'Total for .*Failed: [1-9]' /tmp/compliance >> /tmp/unexplained
	fi
	if [ $grep_rc = 2 ] || [ ! -f /expect/compliance-allowed ]; then
		fail "$name: no list of explained failures"
	elif [ -s /tmp/unexplained ]; then
		sed 's/^/  unexplained: /' /tmp/unexplained
		fail "$name"
	else
		ok "$name"
	fi
}
compliance "v4l2-compliance -d $SUBDEV: no unexplained failure" -d $SUBDEV
compliance "v4l2-compliance -m /dev/media0: no unexplained failure" -m /dev/media0

# --- frames through the capture node ------------------------------------------
# The bridge's video node gets the simulated sensor's frames (SBGGR10 640x480,
# flat at exposure x gain / 16, or colour bars with the test pattern on).
# Short frames again (the blanking checks above left 2.7 s frames), then the
# default exposure and gain.
sensor_ctrls() {
	for c in "$@"; do
		timeout $TOOL_TIMEOUT v4l2-ctl -d $SUBDEV --set-ctrl "$c" || echo "  set $c failed"
	done
}
sensor_ctrls vertical_blanking=14 exposure=520 analogue_gain=1 test_pattern=0
# px FILE FRAME X Y: the pixel's 10-bit value
px() { od -An -tu2 -j $(( $2 * FRAME + ($4 * 640 + $3) * 2 )) -N 2 "$1" | tr -d ' \n'; }
# capture N FILE: N frames from the node into FILE, by memory-mapped streaming
capture() {
	rm -f "$2"
	timeout $TOOL_TIMEOUT v4l2-ctl -d $VIDEO --stream-mmap --stream-count="$1" \
		--stream-to="$2" > /tmp/ctl.log 2>&1
}
# frames_are FILE N: FILE holds exactly N whole frames
frames_are() {
	size=$(wc -c 2>/dev/null < "$1" || echo 0)
	[ "$size" = $(( $2 * FRAME )) ] && return 0
	echo "  $1: $size bytes, want $2 frames of $FRAME"
	sed 's/^/  v4l2-ctl: /' /tmp/ctl.log | tail -n 5
	return 1
}
# pixels FILE FRAME "X Y VALUE" ...: each pixel has its value
pixels() {
	file=$1
	frame=$2
	shift 2
	for c in "$@"; do
		set -- $c
		v=$(px $file $frame $1 $2)
		[ "$v" = "$3" ] || { echo "  frame $frame pixel ($1,$2): $v, want $3"; return 1; }
	done
}
flat() { pixels $1 $2 "0 0 $3" "1 0 $3" "0 1 $3" "1 1 $3" "320 240 $3" "639 479 $3"; }
# The eight bars of 80 pixels: white, yellow, cyan, green, magenta, red,
# blue, black; even rows B G, odd rows G R.
bars() {
	pixels $1 $2 "0 0 1023" "1 1 1023" "80 0 0" "81 0 1023" "81 1 1023" \
		"160 0 1023" "161 1 0" "400 0 0" "401 1 1023" "480 0 1023" "481 0 0" \
		"481 1 0" "560 0 0" "561 1 0" "639 479 0"
}
# wait_frames FILE N: until FILE holds N frames (at most TOOL_TIMEOUT s,
# as the capture's own bound: an emulated machine on a loaded host can take
# long to start a stream); fails when they did not come.
wait_frames() {
	w=0
	while [ "$(wc -c 2>/dev/null < "$1" || echo 0)" -lt $(( $2 * FRAME )) ]; do
		[ $w -ge $(( TOOL_TIMEOUT * 10 )) ] && { echo "  no $2 frames in $1 after ${TOOL_TIMEOUT} s"; return 1; }
		sleep 0.1
		w=$((w + 1))
	done
}
sensor_streaming() { [ "$(cat $T/streaming)" = 1 ]; }
# wait_streaming: until the sensor streams (at most TOOL_TIMEOUT s).
wait_streaming() {
	w=0
	until sensor_streaming; do
		[ $w -ge $(( TOOL_TIMEOUT * 10 )) ] && { echo "  the sensor did not stream in ${TOOL_TIMEOUT} s"; return 1; }
		sleep 0.1
		w=$((w + 1))
	done
}
# stays_stopped: the sensor sends no frame for half a second
stays_stopped() {
	f1=$(cat $T/frames)
	sleep 0.5
	f2=$(cat $T/frames)
	! sensor_streaming && [ "$f1" = "$f2" ] && return 0
	echo "  sensor streaming $(cat $T/streaming), frames $f1 then $f2"
	return 1
}

# captured N LEVEL|bars FILE: the capture succeeded with N frames, its first
# and last flat at LEVEL or showing the bars
captured() {
	[ $rc = 0 ] || { echo "  v4l2-ctl failed ($rc)"; sed 's/^/  v4l2-ctl: /' /tmp/ctl.log | tail -n 5; return 1; }
	frames_are $3 $1 || return 1
	for fr in 0 $(( $1 - 1 )); do
		if [ "$2" = bars ]; then bars $3 $fr || return 1; else flat $3 $fr $2 || return 1; fi
	done
}
capture 30 /tmp/cap.raw; rc=$?
check "30 frames at the default exposure 520 and gain 1: flat at level 32" captured 30 32 /tmp/cap.raw
# The rate the registers give (about 61 a second), beside the reported 1/15 s.
timeout $TOOL_TIMEOUT v4l2-ctl -d $VIDEO --stream-mmap --stream-count=150 > /dev/null 2>&1 &
pid=$!
sleep 0.5
f1=$(cat $T/frames)
sleep 1
f2=$(cat $T/frames)
wait $pid
echo "  capture rate: $((f2 - f1)) frames in 1 s by the sensor's count"
echo "  reported interval: $(timeout $TOOL_TIMEOUT v4l2-ctl -d $SUBDEV --get-subdev-fps 2>&1 | tr '\n' ' ')"
sensor_ctrls analogue_gain=4 exposure=1000
capture 30 /tmp/cap.raw; rc=$?
check "exposure 1000, gain 4: 30 frames flat at level 250" captured 30 250 /tmp/cap.raw
sensor_ctrls analogue_gain=63 exposure=2048
capture 30 /tmp/cap.raw; rc=$?
check "exposure 2048, gain 63: 30 frames saturated at 1023" captured 30 1023 /tmp/cap.raw
sensor_ctrls test_pattern=1
capture 30 /tmp/cap.raw; rc=$?
check "test pattern on: 30 frames of the eight colour bars" captured 30 bars /tmp/cap.raw
sensor_ctrls test_pattern=0 analogue_gain=1 exposure=520
check "stream-off stopped the sensor" stays_stopped
rm -f /tmp/cap.raw

compliance "v4l2-compliance -d $VIDEO -s: no unexplained failure" -d $VIDEO -s
check "after the compliance streams the sensor is stopped" stays_stopped

# A control changed while streaming reaches the next frames. Long frames
# (6044 lines: 5 a second, 60 frames in 12 s) leave the change time to land
# mid-stream even where setting a control takes seconds (a busy emulated
# machine); the capture stays small in the VM's memory.
sensor_ctrls vertical_blanking=5564
capture 60 /tmp/cap.raw &
pid=$!
wait_frames /tmp/cap.raw 1
sensor_ctrls test_pattern=1
wait $pid; rc=$?
check "a control changed while streaming: 60 frames" frames_are /tmp/cap.raw 60
check "  ...frame 0 flat at 32" flat /tmp/cap.raw 0 32
check "  ...frame 59 the colour bars" bars /tmp/cap.raw 59
sensor_ctrls test_pattern=0 vertical_blanking=14
rm -f /tmp/cap.raw

# An I2C fault in the start sequence: stream-on fails and nothing is left
# streaming. Transfers 1 to 7 write the controls, 8 is the first start write.
trace_clear
klog_mark
echo 8 > $T/fail_nth
capture 5 /tmp/cap.raw; rc=$?
echo 0 > $T/fail_nth
check "stream-on with the first start write failing: refused, no frame" sh -c \
	"[ ! -s /tmp/cap.raw ] && dmesg | grep -q 'sensor stream-on failed: -5'"
trace_lines "W 29 01, W 28 ee, W 6b 02, W 6c 08, W 6a 01, W 6f 00, W 4a 00, W 5d ff, W 5d 00, W e8 11"
check "  ...the stop sequence follows the failed start" trace_is /tmp/expect
check "  ...the sensor is not left streaming" stays_stopped
capture 30 /tmp/cap.raw; rc=$?
check "  ...the next capture works" captured 30 32 /tmp/cap.raw
rm -f /tmp/cap.raw

# Unbinding the sensor while capturing: the bridge stops it, the capture ends.
# The frames go nowhere: 3000 of them would fill the VM's memory (its /tmp)
# long before, and the capture would end by itself before the unbind.
timeout $TOOL_TIMEOUT v4l2-ctl -d $VIDEO --stream-mmap --stream-count=3000 --stream-to=/dev/null \
	> /tmp/ctl.log 2>&1 &
pid=$!
check "unbind while capturing: the capture streams first" wait_streaming
trace_clear
klog_mark
unbind
w=0
while kill -0 $pid 2>/dev/null && [ $w -lt 200 ]; do sleep 0.1; w=$((w + 1)); done
ended=yes
kill -0 $pid 2>/dev/null && { ended=no; kill $pid; }
wait $pid
check "unbind while capturing: the capture ends" test $ended = yes
# stop_sent: the trace since the mark has the stop sequence; else it and
# the kernel log are shown.
stop_sent() {
	grep -q 'W 5d 00' $T/trace && grep -q 'W e8 11' $T/trace && return 0
	echo "  trace:"; sed 's/^/    /' $T/trace | tail -n 20
	echo "  kernel log:"; dmesg | tail -n 20 | sed 's/^/    /'
	return 1
}
check "  ...the sensor got the stop sequence" stop_sent
check "  ...the sensor is stopped and powered off" sh -c "! grep -qx 1 $T/streaming"
check "  ...powered off" powered_off "unbind while capturing"
rm -f /tmp/cap.raw
bind
capture 30 /tmp/cap.raw; rc=$?
check "  ...bound again, 30 frames" captured 30 32 /tmp/cap.raw
rm -f /tmp/cap.raw

# Unbound while a receiver keeps it streaming (the debugfs switch, never
# stopped): remove drops the stream's runtime reference.
echo 1 > $STREAM
unbind
usage=$(cat $RPM/runtime_usage)
check "unbind while streaming: no runtime reference left ($usage)" test "$usage" = 0
bind
status=$(cat $RPM/runtime_status)
check "  ...bound again, the sensor goes idle ($status)" test "$status" = suspended

# --- power ----------------------------------------------------------------------
check "bound: clock enabled once" powered_on probe
for i in 1 2 3; do
	unbind
	check "unbind $i: clock off, power-down asserted" powered_off "unbind $i"
	bind
	check "bind $i: powered, node back" powered_on "bind $i"
done
# The bridge holds the sensor's module while it has the sensor: it goes first.
for i in 1 2 3; do
	rmmod kv7c3x_test_bridge
	rmmod kv7c3x
	check "rmmod $i: module gone, clock off, power-down asserted" unloaded "rmmod $i"
	insmod /modules/kv7c3x.ko
	insmod /modules/kv7c3x_test_bridge.ko
	wait_node
	check "insmod $i: powered, node back" powered_on "insmod $i"
done

# --- failed probes -----------------------------------------------------------------
unbind
echo 0x21 > $T/id_high
echo 0xa2 > $T/id_low
klog_mark
bind
check "wrong chip ID: probe refused with its message" refused "Wrong camera sensor id(0x21a2)"
check "wrong chip ID: nothing left enabled" powered_off "the wrong ID"
echo 0x20 > $T/id_high
echo 0xa1 > $T/id_low

# Transfers 1 and 2 read the identity; 5 is the third write of the init list.
echo 5 > $T/fail_nth
klog_mark
bind
check "failed init write: probe fails with its message, no node" refused kv7c3x_write_array
check "failed init write: unwound, nothing enabled" powered_off "the failed write"
bind
check "after the failures: binds and powers again" powered_on "the last bind"

# --- the simulated camera's V4L2 source on the kernel's vivid ------------------------
# vivid (with the modules it needs, in /modules/vivid.order) gives one
# single-planar capture node, its webcam input: colour bars under a text of
# the time and frame number, so every frame differs from the one before.
# v4l2check captures through the simulated camera's own V4L2 code. The
# bridge has a capture node too: vivid's is found by its name.
vivid_node() {
	for d in /sys/class/video4linux/video*; do
		grep -qx vivid-000-vid-cap $d/name 2>/dev/null && { echo /dev/$(basename $d); return; }
	done
}
if [ -f /modules/vivid.order ]; then
	vivid_started=$(cut -d. -f1 /proc/uptime)
	klog_mark
	for m in $(cat /modules/vivid.order); do
		[ -d /sys/module/$(echo $m | tr - _) ] && continue
		if [ $m = vivid ]; then
			insmod /modules/vivid.ko n_devs=1 node_types=0x1 multiplanar=1 || echo "  insmod vivid failed"
		else
			insmod /modules/$m.ko || echo "  insmod $m failed"
		fi
	done
	w=0
	while [ -z "$(vivid_node)" ] && [ $w -lt 50 ]; do sleep 0.1; w=$((w + 1)); done
	VIVID=$(vivid_node)
	if [ -n "$VIVID" ] && [ -c "$VIVID" ]; then
		ok "vivid loads with the modules it needs: capture node $VIVID"
		# vivid's webcam starts at 640x360, 5 frames a second: 30 a second
		# there, which the source's 640x480 brings down to vivid's 25 at most.
		timeout $TOOL_TIMEOUT v4l2-ctl -d $VIVID --set-parm=30 > /dev/null || echo "  setting 30 frames a second failed"
		timeout $TOOL_TIMEOUT v4l2check $VIVID 30 29 > /tmp/v4l2check 2>&1
		rc=$?
		sed 's/^/  /' /tmp/v4l2check
		check "v4l2check: the V4L2 source sets 640x480 YUYV on $VIVID" \
			grep -q '^v4l2check: mode 640x480 YUYV, 1280 bytes a line, 614400 a frame$' /tmp/v4l2check
		check "v4l2check: 30 frames through the V4L2 source, each differing from the one before" sh -c \
			"[ $rc = 0 ] && grep -q '^v4l2check: 30 frames of 640x480 NV12 from $VIVID, 29 changed from the one before$' /tmp/v4l2check"
		# The change check sees a still picture: without the text the bars
		# stand still, and v4l2check says so and fails.
		timeout $TOOL_TIMEOUT v4l2-ctl -d $VIVID --set-ctrl osd_text_mode=2 || echo "  set osd_text_mode=2 failed"
		timeout $TOOL_TIMEOUT v4l2check $VIVID 10 9 > /tmp/v4l2check 2>&1
		rc=$?
		sed 's/^/  /' /tmp/v4l2check
		check "v4l2check sees a still picture: without vivid's text no frame changes, and it fails" sh -c \
			"[ $rc = 1 ] && grep -q '^v4l2check: 10 frames of 640x480 NV12 from $VIVID, 0 changed from the one before$' /tmp/v4l2check"
		echo "  vivid: loaded and captured in $(( $(cut -d. -f1 /proc/uptime) - vivid_started )) s"
	else
		fail "vivid loads with the modules it needs: no node named vivid-000-vid-cap"
		dmesg | tail -n 20 | sed 's/^/    /'
	fi
else
	fail "vivid: no /modules/vivid.order in the initramfs"
fi

dmesg >> /tmp/klog
grep -E 'WARNING:|BUG:|Oops|Unable to handle|corruption|refcount_t' /tmp/klog > /tmp/kwarn
sed 's/^/  kernel: /' /tmp/kwarn
check "no kernel warning, bug or oops all along" test ! -s /tmp/kwarn

echo "vm $REL: $PASSED passed, $FAILED failed"
poweroff -f
