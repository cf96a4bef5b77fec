#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs every test of the project: the native suite, the kernel module builds,
# the suite under ASan+UBSan+LSan and under TSan, the suite cross-built for
# 32-bit ARM under qemu, the fuzz targets of the UART decoder and of the web
# request parsers, the browser test, the board variant's cross-build, link
# check and tarball, and the decoder on emulated microcontrollers
# (tools/uart/mcu/test.sh).
# Installs what it needs first. Exits non-zero when anything failed.
#
# Stages run side by side, at most VISIOND_TEST_PARALLEL at once (default:
# 3 on a small machine, more on a large one). Each stage writes its log to
# <out>/logs/<stage>.log and its counts to <out>/counts/<stage>; a stage that
# needs another's build waits for that build's marker in <out>/built/.
set -uo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
out=${VISIOND_TEST_BUILD:-$top/build/test}
jobs=$(nproc)
# Builds and test suites run side by side, each with $jobs at once; a
# sanitizer test's visiond alone can take 0.5 GiB (more under TSan). On a
# machine with many cores and little memory per core, the kernel's
# out-of-memory killer then ends test processes at random: at most one job
# per 3 GiB of memory in each stage.
mem_jobs=$(awk '/^MemTotal:/ { print int($2 / (3 * 1048576)) }' /proc/meminfo)
[ -n "$mem_jobs" ] && [ "$jobs" -gt "$mem_jobs" ] && jobs=$mem_jobs
[ "$jobs" -lt 2 ] && jobs=2
if [ -n "${VISIOND_TEST_PARALLEL:-}" ]; then
  parallel=$VISIOND_TEST_PARALLEL
elif [ "$jobs" -ge 8 ]; then
  parallel=8
else
  parallel=3
fi
rm -rf "$out/counts" "$out/built"
mkdir -p "$out/logs" "$out/counts" "$out/built"

bash "$top/scripts/setup.sh" test || { echo "setup failed"; exit 1; }

started=$(date +%s)
note() { printf '==== %s (%ds)\n' "$*" $(( $(date +%s) - started )); }

# count NAME PASSED FAILED: records a stage's counts.
count() { echo "$2 $3" > "$out/counts/$1"; }

# Counts of a CTest log ("N% tests passed, F tests failed out of T").
count_ctest() {
  local name=$1 log=$2 line t f
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [ -z "$line" ]; then count "$name" 0 1; return 1; fi
  f=$(echo "$line" | sed -E 's/.*passed, ([0-9]+) tests? failed out of ([0-9]+).*/\1/')
  t=$(echo "$line" | sed -E 's/.*failed out of ([0-9]+).*/\1/')
  count "$name" $((t - f)) "$f"
  [ "$f" -eq 0 ]
}

# Counts of a stage that prints "N passed, N failed" as its last such line.
count_plain() {
  local name=$1 log=$2 line
  line=$(grep -E '^([A-Za-z-]+: )?[0-9]+ passed, [0-9]+ failed' "$log" | tail -n 1)
  if [ -z "$line" ]; then count "$name" 0 1; return 1; fi
  count "$name" "$(echo "$line" | sed -E 's/^([A-Za-z-]+: )?([0-9]+) passed.*/\2/')" \
    "$(echo "$line" | sed -E 's/.* ([0-9]+) failed.*/\1/')"
  grep -qE ' 0 failed' <<<"$line"
}

# Waits until the build NAME has finished; fails when it failed.
wait_built() {
  while [ ! -e "$out/built/$1.ok" ] && [ ! -e "$out/built/$1.failed" ]; do sleep 2; done
  [ -e "$out/built/$1.ok" ]
}

# build NAME CMAKE-ARGS...: configures and builds one configuration once.
# Debug information is line tables only (-g1): enough for the sanitizers'
# and the failing tests' stack traces (function, file and line), and a fifth
# less compile time (the native build: 960 s of CPU against 1214 s with -g);
# on 2 cores the builds are most of the command.
build() {
  local name=$1; shift
  local dir="$out/$name" lines=-g1
  if cmake -S "$top" -B "$dir" -G Ninja \
       -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 $lines -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 $lines -DNDEBUG" \
       -DCMAKE_C_FLAGS_DEBUG="$lines" -DCMAKE_CXX_FLAGS_DEBUG="$lines" \
       "$@" > "$out/logs/$name-configure.log" 2>&1 &&
     cmake --build "$dir" -j "$jobs" > "$out/logs/$name-build.log" 2>&1; then
    touch "$out/built/$name.ok"
  else
    tail -n 80 "$out/logs/$name-configure.log" "$out/logs/$name-build.log"
    touch "$out/built/$name.failed"
    return 1
  fi
}

# ctest_suite NAME SLOWDOWN [CTEST-ARGS...]: runs the CTest suite of a built
# configuration.
ctest_suite() {
  local name=$1 slowdown=$2; shift 2
  VISIOND_TEST_SLOWDOWN=$slowdown ctest --test-dir "$out/$name" -j "$jobs" --output-on-failure "$@" \
    > "$out/logs/$name-test.log" 2>&1
  tail -n 15 "$out/logs/$name-test.log"
  count_ctest "$name" "$out/logs/$name-test.log"
}

# suite NAME SLOWDOWN CMAKE-ARGS...: build, then its CTest suite.
suite() {
  local name=$1 slowdown=$2; shift 2
  build "$name" "$@" || { count "$name" 0 1; return 1; }
  ctest_suite "$name" "$slowdown"
}

# check NAME CMD...: a stage that is one check, counted as one test.
check() {
  local name=$1; shift
  if "$@"; then count "$name" 1 0; else count "$name" 0 1; return 1; fi
}

# stage NAME CMD...: runs CMD in the background with its output in the
# stage's log, once fewer than $parallel stages are running.
stage_pids=()
stage_names=()
stage() {
  local name=$1; shift
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n; done
  note "start $name"
  ( "$@" > "$out/logs/$name.log" 2>&1
    rc=$?
    [ -e "$out/counts/$name" ] || { if [ $rc -eq 0 ]; then count "$name" 1 0; else count "$name" 0 1; fi; }
    note "end $name (exit $rc)" ) &
  stage_pids+=($!)
  stage_names+=("$name")
}

# Lets the kernel run 32-bit ARM binaries through scripts/fetch-qemu-arm.sh's
# qemu, so that tests which start the ARM visiond binary can exec it
# directly. The entry has a name of its own, registered after the machine's
# own qemu-arm entry if any: the kernel tries the newest entry first. A run
# finds it in place and leaves it, since another run may be using it.
register_qemu_arm() {
  local fs=/proc/sys/fs/binfmt_misc entry=visiond-qemu-arm qemu
  if ! qemu=$(bash "$top/scripts/fetch-qemu-arm.sh"); then
    qemu=$(command -v qemu-arm-static) || return 1
    echo "armhf: QEMU 10 could not be fetched; the suite runs under $qemu"
  fi
  [ -f "$fs/register" ] || mount -t binfmt_misc binfmt_misc "$fs" || return 1
  if [ -f "$fs/$entry" ]; then
    grep -qxF "interpreter $qemu" "$fs/$entry" && return 0
    echo -1 > "$fs/$entry" || return 1
  fi
  printf '%s' ":$entry:M::"'\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00:\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:'"$qemu"':F' \
    > "$fs/register"
}

# The cross-built suite, and a check that its binary really is 32-bit ARM.
# Under bookworm's qemu-user (7.2) a fork in a process with hundreds of
# threads (the LED's shell command beside the web server's workers) now and
# then left the child hung inside the emulator; the suite runs under
# trixie's QEMU 10.0 (see register_qemu_arm), and still a test is stopped
# after 600 s (on a loaded 2-core machine the slowest took near 300 s: the
# real ONNX detector, whose loading alone takes 85 s under qemu, and the
# guessing limits' test) and a test that fails is run once more: a fault
# that is always there fails both runs. The other suites never repeat a
# test, and run every one of these tests too.
armhf_suite() {
  register_qemu_arm || { echo "cannot register qemu for ARM binaries"; count armhf 0 1; return 1; }
  local rc=0
  if build armhf -DCMAKE_TOOLCHAIN_FILE="$top/cmake/arm-linux-gnueabihf.cmake" \
       -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVISIOND_BUILD_BENCH=OFF -DVISIOND_TEST_TIMEOUT=600; then
    rm -f "$out/armhf-spawned"
    VISIOND_TEST_SPAWN_LOG="$out/armhf-spawned" ctest_suite armhf 6 --repeat until-pass:2 -E '^rtsp_stream_test$' || rc=1
    # The RTSP test up to three runs, as under TSan (see tsan_suite).
    VISIOND_TEST_SPAWN_LOG="$out/armhf-spawned" VISIOND_TEST_SLOWDOWN=6 ctest --test-dir "$out/armhf" \
      --output-on-failure -R '^rtsp_stream_test$' --repeat until-pass:3 > "$out/logs/armhf-rtsp-test.log" 2>&1
    tail -n 15 "$out/logs/armhf-rtsp-test.log"
    count_ctest armhf-rtsp "$out/logs/armhf-rtsp-test.log" || rc=1
    # A test that CTest stopped leaves its services running in their own
    # process groups: the test support wrote each group it started to the
    # spawn log; those still running this build's binaries are ended.
    end_spawned_groups "$out/armhf-spawned" "$out/armhf/"
  else
    count armhf 0 1; rc=1
  fi
  if file -L "$out/armhf/service/visiond" | grep -q 'ELF 32-bit LSB.*ARM'; then
    count armhf-binary 1 0
  else
    count armhf-binary 0 1; rc=1
  fi
  return $rc
}

# end_spawned_groups LOG PREFIX: kills the process groups listed in LOG (one
# group id a line, as the test support writes them) whose leader still runs
# a binary under PREFIX; a group id reused by another program is left alone.
end_spawned_groups() {
  local log=$1 prefix=$2 pgid
  [ -f "$log" ] || return 0
  while read -r pgid; do
    [[ "$pgid" =~ ^[0-9]+$ ]] || continue
    kill -0 -- "-$pgid" 2>/dev/null || continue
    tr '\0' ' ' < "/proc/$pgid/cmdline" 2>/dev/null | grep -qF "$prefix" || continue
    kill -KILL -- "-$pgid" 2>/dev/null
  done < "$log"
}

native_suite() { wait_built native && ctest_suite native 1; }
# The browser runs beside the sanitizer suites: on 2 cores a page's steps
# took several times their usual time, so its deadlines are scaled as theirs.
browser() { wait_built native && VISIOND_TEST_SLOWDOWN=3 check browser bash "$top/tests/browser/run.sh" "$out/native"; }
onvif_clients() { wait_built native && check onvif-clients bash "$top/tests/onvif_clients/run.sh" "$out/native"; }
# The decoder on an emulated AVR and Cortex-M against uart_decode, and the Arduino library's builds.
mcu() { wait_built native && bash "$top/tools/uart/mcu/test.sh" "$out/mcu" "$out/native"; count_plain mcu "$out/logs/mcu.log"; }

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# The longest chains first, so that they start at once.
stage native-build build native -DCMAKE_BUILD_TYPE=RelWithDebInfo
stage armhf armhf_suite
# The TSan suite. rtsp_stream_test runs on its own there, and once more
# (up to three runs) when it fails: under ThreadSanitizer on a loaded machine
# the first clients of a new RTSP media now and then get no packets, inside
# GStreamer's pipeline (not built for TSan); see docs/video-recorders.md. A
# fault that is always there fails every run.
tsan_suite() {
  build tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVISIOND_SANITIZE=thread -DVISIOND_BUILD_BENCH=OFF ||
    { count tsan 0 1; return 1; }
  local rc=0
  ctest_suite tsan 3 -E '^rtsp_stream_test$' || rc=1
  VISIOND_TEST_SLOWDOWN=3 ctest --test-dir "$out/tsan" --output-on-failure -R '^rtsp_stream_test$' \
    --repeat until-pass:3 > "$out/logs/tsan-rtsp-test.log" 2>&1
  tail -n 15 "$out/logs/tsan-rtsp-test.log"
  count_ctest tsan-rtsp "$out/logs/tsan-rtsp-test.log" || rc=1
  return $rc
}
stage tsan tsan_suite
stage asan suite asan 3 -DCMAKE_BUILD_TYPE=Debug -DVISIOND_SANITIZE=address -DVISIOND_BUILD_BENCH=OFF
stage driver-modules check driver-modules bash -c "bash '$top/driver/fetch-headers.sh' && bash '$top/driver/build-modules.sh' '$out/driver'"
# Its counts are run-vms.sh's closing line, read from the stage's own log.
driver_vms() { bash "$top/driver/vm/run-vms.sh" "$out/vm"; count_plain driver-vms "$out/logs/driver-vms.log"; }
stage driver-vms driver_vms
stage uart-fuzz check uart-fuzz bash "$top/tools/uart/fuzz/run.sh" "$out/fuzz"
stage web-fuzz check web-fuzz bash "$top/service/web/fuzz/run.sh" "$out/web-fuzz"
board_build() {
  VISIOND_BUILD_JOBS=$jobs bash "$top/board/board-build.sh" "$out/board-build" > "$out/logs/board-build-test.log" 2>&1
  count_plain board-build "$out/logs/board-build-test.log"
}
stage board-build board_build
stage native native_suite
stage browser browser
stage onvif-clients onvif_clients
stage mcu mcu
# Every source file names its licence (SPDX-License-Identifier, see LICENSE).
stage spdx check spdx bash "$top/scripts/spdx-check.sh"

wait
note "done"

passed=0
failed=0
failed_stages=()
for f in "$out"/counts/*; do
  [ -e "$f" ] || continue
  read -r p fl < "$f"
  passed=$((passed + p))
  failed=$((failed + fl))
  [ "$fl" -gt 0 ] && failed_stages+=("$(basename "$f")")
done
for name in "${stage_names[@]}"; do
  [ -e "$out/counts/$name" ] || { failed=$((failed + 1)); failed_stages+=("$name"); }
done
for f in "${failed_stages[@]}"; do
  echo "---- $f: last lines of its logs"
  for log in "$out/logs/$f.log" "$out/logs/$f-test.log"; do
    [ -s "$log" ] && tail -n 60 "$log"
  done
done
[ ${#failed_stages[@]} -gt 0 ] && echo "failed: ${failed_stages[*]} (logs in $out/logs)"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
