#!/bin/bash
# SPDX-License-Identifier: MIT
# build-static.sh OUT: v4l2check for 32-bit ARM, linked statically (libyuv,
# libjpeg, libstdc++ and libc inside) so that it runs in the kernel VMs'
# busybox initramfs (driver/vm/run-vms.sh). Built straight from the V4L2
# source's own files rather than through platform_sim, which would bring
# OpenCV and its shared libraries along.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
SIM=$HERE/../../platform/sim
out=$1

arm-linux-gnueabihf-g++ -std=c++17 -O2 -mfpu=neon-vfpv4 -static -Wall -Wextra -Wno-unused-parameter \
	-Werror -D_FILE_OFFSET_BITS=64 -I"$SIM" -o "$out" "$HERE/v4l2check.cpp" "$SIM/scene_v4l2.cpp" \
	"$SIM/scene_jpeg_folder.cpp" -lyuv -ljpeg
