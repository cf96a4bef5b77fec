#!/usr/bin/env bash
# Runs every test of the project: the native suite, the kernel module builds,
# the suite under ASan+UBSan+LSan and under TSan, the suite cross-built for
# 32-bit ARM under qemu, the UART decoder's fuzz target and the browser test.
# Installs what it needs first. Exits non-zero when anything failed.
set -uo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
out=${VISIOND_TEST_BUILD:-$top/build/test}
jobs=$(nproc)
[ "$jobs" -lt 2 ] && jobs=2
mkdir -p "$out/logs"

bash "$top/scripts/setup.sh" test || { echo "setup failed"; exit 1; }

passed=0
failed=0
failed_stages=()
started=$(date +%s)

note() { printf '\n==== %s (%ds)\n' "$*" $(( $(date +%s) - started )); }

# Adds the counts of a CTest log ("N% tests passed, F tests failed out of T").
count_ctest() {
  local line t f
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -n 1)
  if [ -z "$line" ]; then failed=$((failed + 1)); return 1; fi
  f=$(echo "$line" | sed -E 's/.*passed, ([0-9]+) tests? failed out of ([0-9]+).*/\1/')
  t=$(echo "$line" | sed -E 's/.*failed out of ([0-9]+).*/\1/')
  passed=$((passed + t - f))
  failed=$((failed + f))
  [ "$f" -eq 0 ]
}

# A stage that is one check: counts as one test.
one_check() {
  local name=$1; shift
  note "$name"
  if "$@" > "$out/logs/$name.log" 2>&1; then
    passed=$((passed + 1)); echo "$name: ok"
  else
    failed=$((failed + 1)); failed_stages+=("$name"); echo "$name: FAILED"; tail -n 60 "$out/logs/$name.log"
  fi
}

# Configures, builds and runs the CTest suite of one configuration.
suite() {
  local name=$1 slowdown=$2; shift 2
  local dir="$out/$name"
  note "suite $name: build"
  if ! cmake -S "$top" -B "$dir" -G Ninja "$@" > "$out/logs/$name-configure.log" 2>&1 ||
     ! cmake --build "$dir" -j "$jobs" > "$out/logs/$name-build.log" 2>&1; then
    tail -n 80 "$out/logs/$name-configure.log" "$out/logs/$name-build.log"
    failed=$((failed + 1)); failed_stages+=("$name-build"); return
  fi
  note "suite $name: test"
  VISIOND_TEST_SLOWDOWN=$slowdown ctest --test-dir "$dir" -j "$jobs" --output-on-failure \
    > "$out/logs/$name-test.log" 2>&1
  tail -n 15 "$out/logs/$name-test.log"
  count_ctest "$out/logs/$name-test.log" || failed_stages+=("$name")
}

# Lets the kernel run 32-bit ARM binaries through qemu, so that tests which
# start the ARM visiond binary can exec it directly.
register_qemu_arm() {
  local fs=/proc/sys/fs/binfmt_misc
  [ -f "$fs/qemu-arm" ] && return 0
  [ -f "$fs/register" ] || mount -t binfmt_misc binfmt_misc "$fs" || return 1
  printf '%s' ':qemu-arm:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00:\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:'"$(command -v qemu-arm-static)"':F' \
    > "$fs/register"
}

# The cross-built binary must really be 32-bit ARM.
check_arm_binary() {
  file -L "$out/armhf/service/visiond" | tee /dev/stderr | grep -q 'ELF 32-bit LSB.*ARM'
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

suite native 1 -DCMAKE_BUILD_TYPE=RelWithDebInfo
one_check driver-modules bash -c "bash '$top/driver/fetch-headers.sh' && bash '$top/driver/build-modules.sh' '$out/driver'"
suite asan 3 -DCMAKE_BUILD_TYPE=Debug -DVISIOND_SANITIZE=address -DVISIOND_BUILD_BENCH=OFF
suite tsan 3 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVISIOND_SANITIZE=thread -DVISIOND_BUILD_BENCH=OFF
if [ -x "$top/tools/uart/fuzz/run.sh" ] || [ -f "$top/tools/uart/fuzz/run.sh" ]; then
  one_check uart-fuzz bash "$top/tools/uart/fuzz/run.sh" "$out/fuzz"
fi
if [ -f "$top/tests/browser/run.sh" ]; then
  one_check browser bash "$top/tests/browser/run.sh" "$out/native"
fi
if register_qemu_arm; then
  suite armhf 6 -DCMAKE_TOOLCHAIN_FILE="$top/cmake/arm-linux-gnueabihf.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVISIOND_BUILD_BENCH=OFF
  one_check armhf-binary check_arm_binary
else
  echo "cannot register qemu for ARM binaries"; failed=$((failed + 1)); failed_stages+=("armhf-qemu")
fi

note "done"
[ ${#failed_stages[@]} -gt 0 ] && echo "failed: ${failed_stages[*]} (logs in $out/logs)"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
