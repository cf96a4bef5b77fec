#!/usr/bin/env bash
# The board variant, built and checked without the vendor SDK:
#   board/board-build.sh OUT
# builds stand-in platform libraries (platform/stub) for 32-bit ARM into a
# sysroot under OUT, cross-builds visiond with VISIOND_PLATFORM=board against
# it, packs the board's tarball, and checks the binary's links, its symbols,
# the tarball's files and the init script. Prints one line a check and
# "N passed, N failed" at the end; exits non-zero when a check failed.
set -uo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?usage: board-build.sh OUT}
jobs=${VISIOND_BUILD_JOBS:-$(nproc)}
toolchain=$top/cmake/arm-linux-gnueabihf.cmake
sysroot=$out/stub-sysroot
build=$out/board
cross=arm-linux-gnueabihf
# The armhf libraries the binary may need: libc, libstdc++ and their kin,
# CivetWeb, libmosquitto (the MQTT output), GStreamer's RTSP server with the
# GStreamer and GLib libraries it stands on (the RTSP output), libxml2 and
# libsodium (the ONVIF services and their sealed password) and the four
# platform libraries.
platform_libs="librockit.so librkaiq.so librga.so librknnmrt.so"
allowed_libs="libc.so.6 libm.so.6 libstdc++.so.6 libgcc_s.so.1 libpthread.so.0 libdl.so.2 ld-linux-armhf.so.3
  libcivetweb.so.1 libmosquitto.so.1
  libgstrtspserver-1.0.so.0 libgstrtsp-1.0.so.0 libgstapp-1.0.so.0 libgstreamer-1.0.so.0
  libgio-2.0.so.0 libgobject-2.0.so.0 libglib-2.0.so.0 libxml2.so.2 libsodium.so.23 $platform_libs"
lib_dirs="$sysroot/usr/lib /usr/arm-linux-gnueabihf/lib /usr/lib/arm-linux-gnueabihf /lib/arm-linux-gnueabihf
  ${VISIOND_ARMHF_EXTRA:-/opt/visiond-armhf}/usr/lib/arm-linux-gnueabihf"
timeout_s=$(( 120 * ${VISIOND_TEST_SLOWDOWN:-1} ))

mkdir -p "$out"
passed=0
failed=0
pass() { passed=$((passed + 1)); echo "ok: $*"; }
fail() { failed=$((failed + 1)); echo "FAILED: $*"; }
finish() { echo "board-build: $passed passed, $failed failed"; [ "$failed" -eq 0 ]; exit $?; }
# alive PID: the process exists and is not a zombie waiting for its reaper.
alive() { local st; st=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null); [ -n "$st" ] && [ "$st" != Z ]; }
# run LOG CMD...: runs a build step with its output in LOG; shows its tail on failure.
run() {
  local log=$1; shift
  if "$@" > "$log" 2>&1; then return 0; fi
  tail -n 40 "$log"
  return 1
}

# 1. Without a sysroot the board configure stops and names every library.
rm -rf "$out/no-sysroot"
cmake -S "$top" -B "$out/no-sysroot" -G Ninja -DVISIOND_PLATFORM=board \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" > "$out/no-sysroot.log" 2>&1
rc=$?
missing_named=1
for l in $platform_libs; do grep -q "$l" "$out/no-sysroot.log" || missing_named=0; done
if [ $rc -ne 0 ] && [ $missing_named -eq 1 ]; then
  pass "configure without a sysroot stops: $(sed -n '/CMake Error/,/Call Stack/p' "$out/no-sysroot.log" | sed '1d;$d' | tr -s ' \n' ' ')"
else
  fail "configure without a sysroot (exit $rc) did not stop naming $platform_libs"
fi

# 2. The stand-in libraries, then the board variant against them, then its tarball.
rm -rf "$sysroot" "$build/_CPack_Packages" "$build"/*.tar.gz
if run "$out/stub.log" cmake -S "$top/platform/stub" -B "$out/stub" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" &&
   run "$out/stub.log" cmake --build "$out/stub" -j "$jobs" &&
   run "$out/stub-install.log" cmake --install "$out/stub" --prefix "$sysroot/usr"; then
  pass "stand-in platform libraries built: $(cd "$sysroot/usr/lib" && echo *.so)"
else
  fail "stand-in platform libraries"; finish
fi
if run "$out/configure.log" cmake -S "$top" -B "$build" -G Ninja -DVISIOND_PLATFORM=board \
     -DVISIOND_PLATFORM_SYSROOT="$sysroot" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
   run "$out/build.log" cmake --build "$build" -j "$jobs" --target visiond; then
  pass "board variant built and linked"
else
  fail "board variant build"; finish
fi
bin=$build/service/visiond

# 3. The stand-ins define every function that platform/include declares.
declared=$(grep -ohE '\b(RK_MPI_[A-Za-z0-9_]+|rk_aiq_uapi2_sysctl_[A-Za-z0-9_]+|imcvtcolor_t|rknn_[a-z_]+)\s*\(' \
  "$top"/platform/include/*.h | tr -d ' (' | sort -u)
defined=$(for l in $platform_libs; do $cross-nm -D --defined-only "$sysroot/usr/lib/$l" | awk '$2=="T"{print $3}'; done | sort -u)
absent=$(comm -23 <(echo "$declared") <(echo "$defined"))
if [ -z "$absent" ]; then
  pass "all $(echo "$declared" | wc -l) functions of platform/include are defined by the stand-ins"
else
  fail "declared in platform/include but not in the stand-ins: $absent"
fi

# 4. A 32-bit ARM executable whose dynamic section names the platform libraries.
header=$($cross-readelf -h "$bin")
if grep -q 'Class:.*ELF32' <<<"$header" && grep -q 'Machine:.*ARM' <<<"$header"; then
  pass "ELF: $(file -b "$bin" | cut -d, -f1-2)"
else
  fail "not a 32-bit ARM ELF: $(file -b "$bin")"
fi
needed=$($cross-readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
echo "NEEDED: $(echo $needed)"
absent=""
for l in $platform_libs; do grep -qx "$l" <<<"$needed" || absent+=" $l"; done
if [ -z "$absent" ]; then pass "NEEDED names the four platform libraries"; else fail "NEEDED lacks$absent"; fi
extra=""
for l in $needed; do grep -qw -- "$l" <<<"$allowed_libs" || extra+=" $l"; done
if [ -z "$extra" ]; then pass "NEEDED holds no library beyond the allowed ones"; else fail "unexpected libraries:$extra"; fi

# 5. Every undefined symbol is defined by one of those libraries.
exported=$(for l in $needed; do
  for d in $lib_dirs; do
    if [ -e "$d/$l" ]; then $cross-nm -D --defined-only "$d/$l" | awk '{print $3}'; break; fi
  done
done | sed 's/@.*//' | sort -u)
undefined=$($cross-nm -D --undefined-only "$bin" | awk '$1=="U"{print $2}' | sed 's/@.*//' | sort -u)
unresolved=$(comm -23 <(echo "$undefined") <(echo "$exported"))
from_platform=$(comm -12 <(echo "$undefined") <(echo "$defined"))
echo "undefined symbols: $(echo "$undefined" | wc -l), of them from the platform libraries: $(echo $from_platform)"
if [ -z "$unresolved" ]; then
  pass "every undefined symbol is defined by a NEEDED library"
else
  fail "undefined symbols no allowed library defines: $(echo $unresolved)"
fi

# 6. Nothing of the simulator: no compilation unit of platform/sim, no sim:: symbol.
units=$($cross-readelf -sW "$bin" | awk '$4=="FILE"{print $8}' | sort -u)
sim_units=$(for f in "$top"/platform/sim/*.cpp; do basename "$f"; done | sort -u)
leaked=$(comm -12 <(echo "$units") <(echo "$sim_units"))
sim_symbols=$($cross-nm -C "$bin" | grep -c ' sim::' || true)
if [ -z "$leaked" ] && [ "$sim_symbols" -eq 0 ] && [ "$(echo "$units" | grep -c '\.cpp$')" -gt 10 ]; then
  pass "nm: no platform/sim unit or sim:: symbol among $(echo "$units" | grep -c '\.cpp$') compilation units"
else
  fail "simulator in the binary: units $(echo $leaked), $sim_symbols sim:: symbols"
fi

# 7. The binary starts on ARM (qemu-user) and the first platform call is a stand-in's.
start_log=$out/start.log
timeout "$timeout_s" qemu-arm-static -L /usr/arm-linux-gnueabihf -E LD_LIBRARY_PATH="$sysroot/usr/lib" "$bin" 0 \
  > "$start_log" 2>&1 < /dev/null
rc=$?
if [ $rc -eq 134 ] && grep -q '^platform stub: rk_aiq_uapi2_sysctl_[A-Za-z]* called' "$start_log"; then
  pass "starts under qemu-arm and aborts in the first platform call: $(grep '^platform stub' "$start_log")"
else
  fail "start under qemu-arm: exit $rc, $(tail -n 3 "$start_log")"
fi

# 8. The tarball: exactly the board's files, the pages as the simulated board has them.
if run "$out/cpack.log" bash -c "cd '$build' && cpack"; then
  pass "cpack made $(cd "$build" && ls *.tar.gz)"
else
  fail "cpack"; finish
fi
tarball=$(ls "$build"/visiond-board-*.tar.gz)
listing=$(tar tzf "$tarball" | sed 's,^\./,,; s,/$,,' | sort)
echo "tarball files:"; echo "$listing" | sed 's/^/  /'
pages=$(cd "$top/board/rootfs/oem/usr/share/admin" && ls | sed 's,^,oem/usr/share/admin/,')
expected=$(printf '%s\n' etc etc/init.d etc/init.d/S99visiond oem oem/usr oem/usr/bin oem/usr/bin/visiond \
  oem/usr/share oem/usr/share/admin oem/usr/share/iqfiles $pages | sort)
if [ "$listing" = "$expected" ]; then
  pass "tarball holds exactly the board's files"
else
  fail "tarball files differ from the expected: $(diff <(echo "$expected") <(echo "$listing") | grep '^[<>]' | tr '\n' ' ')"
fi
unpacked=$out/unpacked
rm -rf "$unpacked" && mkdir -p "$unpacked" && tar xzf "$tarball" -C "$unpacked"
if diff -r "$top/board/rootfs/oem/usr/share/admin" "$unpacked/oem/usr/share/admin" > /dev/null; then
  pass "admin pages equal the simulated board's (board/rootfs)"
else
  fail "admin pages differ from board/rootfs"
fi
packed=$unpacked/oem/usr/bin/visiond
if [ -x "$packed" ] && ! $cross-readelf -S "$packed" | grep -q '\.symtab' &&
   [ "$($cross-readelf -d "$packed" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')" = "$needed" ]; then
  pass "packed visiond: executable, stripped, same NEEDED entries ($(stat -c %s "$packed") bytes)"
else
  fail "packed visiond"
fi
init=$unpacked/etc/init.d/S99visiond
if [ -x "$init" ] && sh -n "$init"; then pass "init script present, executable, valid sh"; else fail "init script"; fi

# 9. The init script under BusyBox's sh: starts "visiond 1", restarts it after
#    it ends (with its log line and pause), and stop ends both.
if command -v busybox > /dev/null; then
  t=$out/init-test
  rm -rf "$t" && mkdir -p "$t"
  cat > "$t/visiond" <<EOF
#!/bin/sh
echo "\$*" >> "$t/runs"
echo "\$\$" > "$t/service.pid"
[ "\$(wc -l < "$t/runs")" -ge 3 ] && exec sleep 600
exit 3
EOF
  chmod +x "$t/visiond"
  export VISIOND_DEFAULTS=$t/none VISIOND_BIN=$t/visiond VISIOND_PIDFILE=$t/pid VISIOND_RESTART_PAUSE=1 \
    VISIOND_LOG=$t/log
  busybox sh "$init" start > "$t/start.out" 2>&1
  deadline=$(( $(date +%s) + timeout_s ))
  # Until the third run is up (its "visiond" has become a long sleep).
  until { tr '\0' ' ' < "/proc/$(cat "$t/service.pid" 2>/dev/null)/cmdline"; } 2>/dev/null | grep -q '^sleep 600' ||
        [ "$(date +%s)" -ge "$deadline" ]; do sleep 0.2; done
  runs=$(cat "$t/runs" 2>/dev/null | sort -u)
  restarts=$(grep -c 'visiond ended with status 3; starting it again in 1 s' "$t/log" 2>/dev/null)
  supervisor=$(cat "$t/pid" 2>/dev/null)
  busybox sh "$init" stop >> "$t/start.out" 2>&1
  sleep 1
  left=$(cat "$t/service.pid" 2>/dev/null)
  alive "$left" || left=""
  if [ "$runs" = "1" ] && [ "$restarts" -eq 2 ] && [ -n "$supervisor" ] && ! alive "$supervisor" &&
     [ -z "$left" ]; then
    pass "init script: 'visiond 1' run 3 times, 2 restart lines, stop ends supervisor and service"
  else
    fail "init script: runs '$(echo $runs)', restart lines $restarts, left running: '$left'; $(cat "$t/log" "$t/start.out")"
    [ -n "$left" ] && kill $left 2>/dev/null
  fi
  unset VISIOND_DEFAULTS VISIOND_BIN VISIOND_PIDFILE VISIOND_RESTART_PAUSE VISIOND_LOG
else
  fail "busybox is not installed (scripts/setup.sh installs it)"
fi

finish
