#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The mechanics of cmake/board-sdk-toolchain.cmake, the template for a board
# SDK's toolchain, tried with Debian's armhf cross compiler in the SDK's
# place and a sysroot made here:
#   board/sdk-toolchain-test.sh OUT
# the compilers come from the prefix, libraries, headers and pkg-config
# files from the sysroot only (a host library of the same name on the
# search path is not taken), programs from the host, and a program links
# against a sysroot library. Prints one line a check and "N passed, N
# failed"; exits non-zero when a check failed.
set -uo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "${1:?usage: sdk-toolchain-test.sh OUT}" && cd "$1" && pwd)
prefix=$(dirname "$(command -v arm-linux-gnueabihf-gcc)")/arm-linux-gnueabihf-
passed=0
failed=0
pass() { passed=$((passed + 1)); echo "ok: $*"; }
fail() { failed=$((failed + 1)); echo "FAILED: $*"; }
finish() { echo "$passed passed, $failed failed"; [ "$failed" -eq 0 ]; exit $?; }

# The sysroot: the cross C library (as links), and a library "probe" with
# its header and pkg-config file, as an SDK would hold CivetWeb.
sysroot=$out/sysroot
rm -rf "$out/sysroot" "$out/host" "$out/probe" "$out/build" "$out/build-bare"
mkdir -p "$sysroot/usr" "$out/host/lib" "$out/host/include" "$out/probe"
cp -as /usr/arm-linux-gnueabihf/lib "$sysroot/usr/lib"
cp -as /usr/arm-linux-gnueabihf/include "$sysroot/usr/include"
ln -s usr/lib "$sysroot/lib"
printf 'int probe_answer(void);\n' > "$sysroot/usr/include/probe.h"
printf 'int probe_answer(void) { return 42; }\n' > "$out/probe/probe.c"
"${prefix}gcc" -shared -fPIC -o "$sysroot/usr/lib/libprobe.so" "$out/probe/probe.c" || { fail "building the sysroot's libprobe"; finish; }
mkdir -p "$sysroot/usr/lib/pkgconfig"
printf 'prefix=/usr\nincludedir=${prefix}/include\nlibdir=${prefix}/lib\nName: probe\nDescription: probe\nVersion: 1\nCflags: -I${includedir}\nLibs: -L${libdir} -lprobe\n' \
  > "$sysroot/usr/lib/pkgconfig/probe.pc"
# A host library and header of the same name, on the search path: not to be taken.
gcc -shared -fPIC -o "$out/host/lib/libprobe.so" "$out/probe/probe.c"
printf '#error the host header was taken\n' > "$out/host/include/probe.h"

cat > "$out/probe/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(probe C)
find_package(PkgConfig REQUIRED)
find_library(PROBE_LIB probe REQUIRED)
find_path(PROBE_INC probe.h REQUIRED)
find_program(SH_PROG sh REQUIRED)
pkg_check_modules(PC_PROBE REQUIRED probe)
file(WRITE ${CMAKE_BINARY_DIR}/found.txt
  "compiler=${CMAKE_C_COMPILER}\nlib=${PROBE_LIB}\ninc=${PROBE_INC}\nsh=${SH_PROG}\npc_inc=${PC_PROBE_INCLUDE_DIRS}\npc_libdirs=${PC_PROBE_LIBRARY_DIRS}\nsysroot=${CMAKE_SYSROOT}\n")
add_executable(probe main.c)
target_include_directories(probe PRIVATE ${PROBE_INC})
target_link_libraries(probe PRIVATE ${PROBE_LIB})
CMAKE
printf '#include <probe.h>\n#include <stdio.h>\nint main(void) { printf("%%d\\n", probe_answer()); return 0; }\n' > "$out/probe/main.c"

# 1. Without the two values the toolchain file stops and says what it needs.
if ! cmake -S "$out/probe" -B "$out/build-bare" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/board-sdk-toolchain.cmake" \
     > "$out/bare.log" 2>&1 && grep -q 'give -DBOARD_SDK_PREFIX' "$out/bare.log"; then
  pass "without BOARD_SDK_PREFIX and BOARD_SDK_SYSROOT the configure stops and names them"
else
  fail "configure without the SDK values: $(tail -n 5 "$out/bare.log")"
fi

# 2. Configured and built with the prefix and the sysroot.
if cmake -S "$out/probe" -B "$out/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$top/cmake/board-sdk-toolchain.cmake" \
     -DBOARD_SDK_PREFIX="$prefix" -DBOARD_SDK_SYSROOT="$sysroot" -DCMAKE_PREFIX_PATH="$out/host" \
     -DCMAKE_EXPORT_COMPILE_COMMANDS=ON > "$out/configure.log" 2>&1 &&
   cmake --build "$out/build" > "$out/build.log" 2>&1; then
  pass "configured and built with the SDK prefix and sysroot"
else
  fail "configure or build: $(tail -n 20 "$out/configure.log" "$out/build.log" 2>/dev/null)"; finish
fi
get() { sed -n "s/^$1=//p" "$out/build/found.txt"; }
[ "$(get compiler)" = "${prefix}gcc" ] && pass "C compiler from the prefix: $(get compiler)" || fail "compiler $(get compiler)"
[ "$(get lib)" = "$sysroot/usr/lib/libprobe.so" ] && pass "find_library: the sysroot's, not the host's" || fail "find_library found $(get lib)"
[ "$(get inc)" = "$sysroot/usr/include" ] && pass "find_path: the sysroot's headers" || fail "find_path found $(get inc)"
case "$(get sh)" in "$sysroot"*|"") fail "find_program found $(get sh)" ;; *) pass "find_program: the host's ($(get sh))" ;; esac
[ "$(get pc_inc)" = "$sysroot/usr/include" ] && [ "$(get pc_libdirs)" = "$sysroot/usr/lib" ] &&
  pass "pkg-config: the sysroot's .pc files, paths inside the sysroot" || fail "pkg-config gave '$(get pc_inc)' '$(get pc_libdirs)'"
grep -q -- "--sysroot=$sysroot" "$out/build/compile_commands.json" && pass "compiles with --sysroot" || fail "no --sysroot in the compile commands"
bin=$out/build/probe
if file -L "$bin" | grep -q 'ELF 32-bit LSB.*ARM' &&
   arm-linux-gnueabihf-readelf -d "$bin" | grep -q 'NEEDED.*\[libprobe.so\]'; then
  pass "the program is 32-bit ARM and needs the sysroot's libprobe.so"
else
  fail "program: $(file -L "$bin")"
fi
finish
