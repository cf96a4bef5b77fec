#!/bin/bash
# SPDX-License-Identifier: MIT
# make-initramfs.sh RELEASE MODULE-DIR TOOL OUT: builds the gzip'd initramfs of
# the kernel test VM for RELEASE: busybox, v4l2-compliance, v4l2-ctl and
# media-ctl with the shared libraries they need (from fetch-vm.sh's cache),
# the kernel's media modules, the .ko files of MODULE-DIR, the module
# information tool TOOL, the expected traces and tests/vm/init.sh as /init.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
TESTS=$HERE/../tests/vm
CACHE=${KV7C3X_VM_CACHE:-/var/cache/kv7c3x-vm}
release=$1 kodir=$2 tool=$3 out=$4
userland=$CACHE/userland
kernel=$CACHE/kernel-$release
libdirs="$userland/lib/arm-linux-gnueabihf $userland/usr/lib/arm-linux-gnueabihf"
# In load order; init.sh loads those present.
MEDIA_MODULES="drivers/media/mc/mc.ko drivers/media/v4l2-core/videodev.ko
	drivers/media/v4l2-core/v4l2-async.ko drivers/media/v4l2-core/v4l2-fwnode.ko
	drivers/media/common/videobuf2/videobuf2-common.ko
	drivers/media/common/videobuf2/videobuf2-v4l2.ko
	drivers/media/common/videobuf2/videobuf2-memops.ko
	drivers/media/common/videobuf2/videobuf2-vmalloc.ko"

die() { echo "make-initramfs: $*" >&2; exit 1; }

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root"/{bin,usr/bin,lib/arm-linux-gnueabihf,modules,expect,proc,sys,dev,tmp}

# copy_lib NAME: the library NAME and, once, every library it needs.
copy_lib() {
	local name=$1 dir found=
	[ -e "$root/lib/arm-linux-gnueabihf/$name" ] && return 0
	for dir in $libdirs; do
		if [ -e "$dir/$name" ]; then found=$dir/$name; break; fi
	done
	[ -n "$found" ] || die "library $name not in $userland"
	cp -L "$found" "$root/lib/arm-linux-gnueabihf/$name"
	copy_needed "$found"
}

copy_needed() {
	local lib
	for lib in $(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
		copy_lib "$lib"
	done
}

cp "$userland/bin/busybox" "$root/bin/busybox"
ln -s busybox "$root/bin/sh"
for t in v4l2-compliance v4l2-ctl media-ctl; do
	cp "$userland/usr/bin/$t" "$root/usr/bin/$t"
	copy_needed "$userland/usr/bin/$t"
done
copy_lib ld-linux-armhf.so.3
ln -s arm-linux-gnueabihf/ld-linux-armhf.so.3 "$root/lib/ld-linux-armhf.so.3"

# Media modules that this kernel has as modules (5.10 builds most in);
# 6.12's come xz-compressed, which busybox's insmod cannot load.
for m in $MEDIA_MODULES; do
	f=$kernel/lib/modules/$release/kernel/$m
	if [ -f "$f" ]; then
		cp "$f" "$root/modules/"
	elif [ -f "$f.xz" ]; then
		xz -dc "$f.xz" >"$root/modules/$(basename "$m")"
	fi
done
cp "$kodir"/*.ko "$root/modules/"
cp "$tool" "$root/usr/bin/kv7c3x-modinfo"
cp "$TESTS"/expect/* "$root/expect/"
cp "$TESTS/init.sh" "$root/init"
chmod +x "$root/init"

(cd "$root" && find . | cpio -o -H newc --quiet) | gzip -1 > "$out"
