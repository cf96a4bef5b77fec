#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages the camera needs: `setup.sh run` for building
# and running the simulated board, `setup.sh test` (default) for everything
# the test command uses as well, `setup.sh bench` for the HTTP benchmark
# (bench/http_bench.sh). Does nothing when they are all there.
set -euo pipefail

profile=${1:-test}

run_packages=(
  build-essential cmake ninja-build pkg-config
  libcivetweb-dev libjpeg62-turbo-dev libyuv-dev nlohmann-json3-dev libmosquitto-dev
  libopencv-dnn-dev libopencv-videoio-dev
  libgstrtspserver-1.0-dev libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good libxml2-dev libsodium-dev
)
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev libcurl4-openssl-dev curl file
  clang libclang-rt-14-dev
  g++-arm-linux-gnueabihf qemu-user-static
  chromium
  qemu-system-arm cpio device-tree-compiler
  sparse dt-schema xz-utils
  arduino-builder arduino-core-avr gcc-avr avr-libc simavr libsimavr-dev
  gcc-arm-none-eabi libnewlib-arm-none-eabi
  mosquitto mosquitto-clients openssl
  busybox
  minisign
  ffmpeg gstreamer1.0-tools iproute2
)
bench_packages=(wrk nginx python3 curl)
armhf_packages=(
  libcivetweb-dev:armhf libjpeg62-turbo-dev:armhf libyuv-dev:armhf
  libgtest-dev:armhf libcurl4-openssl-dev:armhf libmosquitto-dev:armhf
  libopencv-dnn-dev:armhf
  libgstreamer1.0-dev:armhf libxml2-dev:armhf libsodium-dev:armhf
  gstreamer1.0-plugins-base:armhf gstreamer1.0-plugins-good:armhf
  liborc-0.4-dev:armhf  # named by the base plugins' pkg-config files (unpacked below)
)

wanted=("${run_packages[@]}")
if [ "$profile" = test ]; then
  wanted+=("${test_packages[@]}" "${armhf_packages[@]}")
fi
if [ "$profile" = bench ]; then
  wanted+=("${bench_packages[@]}")
fi

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

if [ "$profile" = test ] && ! dpkg --print-foreign-architectures | grep -qx armhf; then
  as_root dpkg --add-architecture armhf
  need_update=1
fi

missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Node.js usually comes with the machine (with its own npm); install
# Debian's only when there is none.
if [ "$profile" = test ] && ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -gt 0 ] || [ -n "${need_update:-}" ]; then
  echo "setup: installing ${missing[*]:-package lists}"
  as_root apt-get update -q
  if [ ${#missing[@]} -gt 0 ]; then
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
fi

# The armhf development files of GStreamer's RTSP server and of the base
# plugins' libraries cannot be installed beside the amd64 ones (Debian does
# not mark them multi-arch). For the 32-bit ARM builds they are unpacked into
# a folder of their own instead, which cmake/arm-linux-gnueabihf.cmake adds
# to the search paths: headers and pkg-config files point into the folder,
# the libraries of the installed armhf run-time packages are linked from it.
armhf_extra=${VISIOND_ARMHF_EXTRA:-/opt/visiond-armhf}
armhf_extra_debs=(libgstrtspserver-1.0-0:armhf libgstrtspserver-1.0-dev:armhf libgstreamer-plugins-base1.0-dev:armhf)
if [ "$profile" = test ] && [ ! -f "$armhf_extra/.complete" ]; then
  echo "setup: unpacking ${armhf_extra_debs[*]} into $armhf_extra"
  work=$(mktemp -d)
  chmod 755 "$work"
  (cd "$work" && apt-get download -q "${armhf_extra_debs[@]}")
  as_root rm -rf "$armhf_extra"
  as_root mkdir -p "$armhf_extra"
  for deb in "$work"/*.deb; do as_root dpkg -x "$deb" "$armhf_extra"; done
  rm -rf "$work"
  lib=$armhf_extra/usr/lib/arm-linux-gnueabihf
  # Symbolic links of the -dev packages that name a library of the
  # installed run-time packages point there.
  for link in "$lib"/*.so; do
    [ -e "$link" ] || as_root ln -sfn "/usr/lib/arm-linux-gnueabihf/$(readlink "$link")" "$link"
  done
  as_root sed -i "s|^prefix=/usr\$|prefix=$armhf_extra/usr|" "$lib"/pkgconfig/*.pc
  as_root touch "$armhf_extra/.complete"
fi
