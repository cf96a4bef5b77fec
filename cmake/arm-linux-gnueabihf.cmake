# SPDX-License-Identifier: MIT
# Cross build for the board's word size: 32-bit ARM Linux (armhf), with
# Debian's cross compilers and the armhf development packages (multiarch).
# Test executables run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
# The board's Cortex-A7 has NEON; Debian's armhf default (VFPv3-D16) has not.
set(CMAKE_C_FLAGS_INIT "-mfpu=neon-vfpv4")
set(CMAKE_CXX_FLAGS_INIT "-mfpu=neon-vfpv4")

# Libraries and headers come from the multiarch folders of the armhf packages.
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# The armhf GStreamer RTSP server and base-plugin development files that
# cannot be installed beside the amd64 ones are unpacked by scripts/setup.sh
# into a folder of their own, searched first.
if(DEFINED ENV{VISIOND_ARMHF_EXTRA})
  set(VISIOND_ARMHF_EXTRA $ENV{VISIOND_ARMHF_EXTRA})
else()
  set(VISIOND_ARMHF_EXTRA /opt/visiond-armhf)
endif()
set(ENV{PKG_CONFIG_LIBDIR}
    "${VISIOND_ARMHF_EXTRA}/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")

find_program(QEMU_ARM NAMES qemu-arm-static qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_ARM})
