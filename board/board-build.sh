#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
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
if grep -q '^libsodium\.so\.' <<<"$needed" && $cross-nm -D --undefined-only "$bin" | grep -w crypto_sign_verify_detached > /dev/null; then
  pass "links libsodium for the signed boot images ($(grep '^libsodium' <<<"$needed"))"
else
  fail "NEEDED lacks libsodium, or visiond does not call crypto_sign_verify_detached"
fi
extra=""
for l in $needed; do grep -qw -- "$l" <<<"$allowed_libs" || extra+=" $l"; done
if [ -z "$extra" ]; then pass "NEEDED holds no library beyond the allowed ones"; else fail "unexpected libraries:$extra"; fi
# Everything the board must carry for it: the NEEDED entries of the binary
# and, in turn, of each library (libmosquitto's SSL libraries among them), as
# docs/board-build.md lists them (with Debian's names in this link check).
find_lib() { for d in $lib_dirs; do [ -e "$d/$1" ] && { echo "$d/$1"; return; }; done; }
closure=""
todo="$needed"
while [ -n "$todo" ]; do
  next=""
  for l in $todo; do
    grep -qx -- "$l" <<<"$closure" && continue
    closure+="$l"$'\n'
    f=$(find_lib "$l")
    [ -n "$f" ] && next+=" $($cross-readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')"
  done
  todo=$next
done
closure=$(sort -u <<<"$closure" | sed '/^$/d')
documented=$(printf '%s\n' $platform_libs libcivetweb.so.1 libmosquitto.so.1 libsodium.so.23 libssl.so.3 libcrypto.so.3 \
  libgstrtspserver-1.0.so.0 libgstrtsp-1.0.so.0 libgstsdp-1.0.so.0 libgstrtp-1.0.so.0 libgstnet-1.0.so.0 \
  libgstapp-1.0.so.0 libgstbase-1.0.so.0 libgstreamer-1.0.so.0 libgstvideo-1.0.so.0 libgstaudio-1.0.so.0 \
  libgstpbutils-1.0.so.0 libgsttag-1.0.so.0 liborc-0.4.so.0 libunwind.so.8 libdw.so.1 libelf.so.1 \
  libgio-2.0.so.0 libgobject-2.0.so.0 libgmodule-2.0.so.0 libglib-2.0.so.0 libffi.so.8 libpcre2-8.so.0 \
  libmount.so.1 libblkid.so.1 libselinux.so.1 libz.so.1 libbz2.so.1.0 liblzma.so.5 \
  libxml2.so.2 libicuuc.so.72 libicudata.so.72 \
  libstdc++.so.6 libm.so.6 libgcc_s.so.1 libc.so.6 ld-linux-armhf.so.3 | sort -u)
if [ "$closure" = "$documented" ]; then
  pass "libraries the board needs, NEEDED followed through: $(echo $closure)"
else
  fail "libraries the board needs differ from the documented list: $(diff <(echo "$documented") <(echo "$closure") | grep '^[<>]' | tr '\n' ' ')"
fi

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
keys=$(cd "$top/board/rootfs/oem/usr/share/keys" && ls | sed 's,^,oem/usr/share/keys/,')
expected=$(printf '%s\n' etc etc/init.d etc/init.d/S99visiond oem oem/usr oem/usr/bin oem/usr/bin/visiond \
  oem/usr/share oem/usr/share/admin oem/usr/share/iqfiles oem/usr/share/keys $pages $keys | sort)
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
if [ -x "$packed" ] && ! $cross-readelf -S "$packed" | grep '\.symtab' > /dev/null &&
   [ "$($cross-readelf -d "$packed" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')" = "$needed" ]; then
  pass "packed visiond: executable, stripped, same NEEDED entries ($(stat -c %s "$packed") bytes)"
else
  fail "packed visiond"
fi
init=$unpacked/etc/init.d/S99visiond
if [ -x "$init" ] && sh -n "$init"; then pass "init script present, executable, valid sh"; else fail "init script"; fi

# 9. The init script under BusyBox's sh with a stand-in visiond (start and
#    respawn, status, restart, stop, output file, pid file, exit codes):
#    board/init.d/test-init.sh, one line a check.
"$top/board/init.d/test-init.sh" "$init" "$out/init-test" > "$out/init-test.log" 2>&1
init_status=$?
while IFS= read -r line; do
  case "$line" in
    "ok: "*) pass "init script: ${line#ok: }" ;;
    "FAILED: "*) fail "init script: ${line#FAILED: }" ;;
  esac
done < "$out/init-test.log"
[ $init_status -eq 0 ] || grep -q '^FAILED' "$out/init-test.log" || fail "init script test ended with status $init_status"

# 10. Without TLS (VISIOND_MQTT_TLS=OFF, for a board without OpenSSL): the
#     MQTT publisher calls no TLS function of libmosquitto, so a libmosquitto
#     built without TLS links; with TLS it does call them. The publisher's
#     object alone is built, in a board configure of its own.
publisher=service/CMakeFiles/visiond_mqtt.dir/mqtt/mqtt_publisher.cpp.o
if run "$out/notls.log" cmake -S "$top" -B "$out/board-notls" -G Ninja -DVISIOND_PLATFORM=board \
     -DVISIOND_PLATFORM_SYSROOT="$sysroot" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DVISIOND_MQTT_TLS=OFF &&
   run "$out/notls-build.log" ninja -C "$out/board-notls" "$publisher"; then
  tls_off=$($cross-nm -u "$out/board-notls/$publisher" | grep -c 'mosquitto_tls')
  tls_on=$($cross-nm -u "$build/$publisher" | grep -c 'mosquitto_tls')
  connects=$($cross-nm -u "$out/board-notls/$publisher" | grep -c 'mosquitto_connect_async')
  if [ "$tls_off" -eq 0 ] && [ "$connects" -eq 1 ] && [ "$tls_on" -ge 1 ]; then
    pass "VISIOND_MQTT_TLS=OFF: the MQTT publisher calls no mosquitto_tls_* function (with TLS: $tls_on)"
  else
    fail "VISIOND_MQTT_TLS=OFF: mosquitto_tls_* references $tls_off (with TLS $tls_on), connect $connects"
  fi
else
  fail "VISIOND_MQTT_TLS=OFF configure or build of the MQTT publisher"
fi

# 11. The SDK toolchain template (cmake/board-sdk-toolchain.cmake) with
#     Debian's cross compiler in the SDK's place: board/sdk-toolchain-test.sh.
"$top/board/sdk-toolchain-test.sh" "$out/sdk-toolchain" > "$out/sdk-toolchain.log" 2>&1
sdk_status=$?
while IFS= read -r line; do
  case "$line" in
    "ok: "*) pass "SDK toolchain template: ${line#ok: }" ;;
    "FAILED: "*) fail "SDK toolchain template: ${line#FAILED: }" ;;
  esac
done < "$out/sdk-toolchain.log"
[ $sdk_status -eq 0 ] || grep -q '^FAILED' "$out/sdk-toolchain.log" || fail "SDK toolchain test ended with status $sdk_status"

finish
