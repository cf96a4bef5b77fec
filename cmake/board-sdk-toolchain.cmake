# SPDX-License-Identifier: MIT
# Template of a CMake toolchain file for the board vendor's SDK: the board
# runs its own C library (uClibc), so a binary for it is built with the SDK's
# cross compiler against the SDK's sysroot, never with Debian's armhf
# toolchain (that one links glibc, GLIBC_2.34 and /lib/ld-linux-armhf.so.3,
# and serves as a link check only). Copy this file, or pass the two values:
#
#   cmake -S . -B build-board -G Ninja -DVISIOND_PLATFORM=board \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/board-sdk-toolchain.cmake \
#         -DBOARD_SDK_PREFIX=/opt/sdk/bin/arm-rockchip830-linux-uclibcgnueabihf- \
#         -DBOARD_SDK_SYSROOT=/opt/sdk/sysroot \
#         -DVISIOND_PLATFORM_SYSROOT=/opt/sdk/sysroot
#
# BOARD_SDK_PREFIX   the compilers' common prefix, path included: PREFIXgcc, PREFIXg++, PREFIXstrip, ...
# BOARD_SDK_SYSROOT  the SDK's target tree: the C library, headers and the libraries visiond links
#                    (CivetWeb, libmosquitto and its SSL libraries, the four platform libraries)
# BOARD_SDK_CFLAGS   extra compiler flags for the board's CPU (default: Cortex-A7 with NEON)
#
# (The names in the example are placeholders: use the ones of your SDK.)
# board/sdk-toolchain-test.sh checks this file's mechanics with Debian's
# armhf cross compiler and a sysroot of its own.

set(BOARD_SDK_PREFIX "$ENV{BOARD_SDK_PREFIX}" CACHE STRING "SDK cross compiler prefix, e.g. /opt/sdk/bin/arm-linux-")
set(BOARD_SDK_SYSROOT "$ENV{BOARD_SDK_SYSROOT}" CACHE PATH "SDK sysroot")
set(BOARD_SDK_CFLAGS "-mcpu=cortex-a7 -mfpu=neon-vfpv4 -mfloat-abi=hard" CACHE STRING "board CPU flags")
if(NOT BOARD_SDK_PREFIX OR NOT BOARD_SDK_SYSROOT)
  message(FATAL_ERROR "board-sdk-toolchain.cmake: give -DBOARD_SDK_PREFIX=<path/prefix-> and -DBOARD_SDK_SYSROOT=<dir>")
endif()
if(NOT IS_DIRECTORY "${BOARD_SDK_SYSROOT}")
  message(FATAL_ERROR "board-sdk-toolchain.cmake: BOARD_SDK_SYSROOT ${BOARD_SDK_SYSROOT} is not a folder")
endif()
# try_compile projects get the same two values.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BOARD_SDK_PREFIX BOARD_SDK_SYSROOT BOARD_SDK_CFLAGS)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER "${BOARD_SDK_PREFIX}gcc")
set(CMAKE_CXX_COMPILER "${BOARD_SDK_PREFIX}g++")
set(CMAKE_AR "${BOARD_SDK_PREFIX}ar" CACHE FILEPATH "")
set(CMAKE_RANLIB "${BOARD_SDK_PREFIX}ranlib" CACHE FILEPATH "")
set(CMAKE_STRIP "${BOARD_SDK_PREFIX}strip" CACHE FILEPATH "")
set(CMAKE_C_FLAGS_INIT "${BOARD_SDK_CFLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${BOARD_SDK_CFLAGS}")

# Headers and libraries come from the sysroot only; programs (the build's
# own tools) from the host.
set(CMAKE_SYSROOT "${BOARD_SDK_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH "${BOARD_SDK_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config (CivetWeb, libmosquitto) reads the sysroot's .pc files and
# prefixes their paths with it.
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${BOARD_SDK_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR} "${BOARD_SDK_SYSROOT}/usr/lib/pkgconfig:${BOARD_SDK_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
