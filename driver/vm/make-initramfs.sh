#!/bin/bash
# SPDX-License-Identifier: MIT
# make-initramfs.sh RELEASE MODULE-DIR TOOL OUT [CAPTURE-TOOL]: builds the
# gzip'd initramfs of the kernel test VM for RELEASE: busybox, v4l2-compliance,
# v4l2-ctl and media-ctl with the shared libraries they need (from
# fetch-vm.sh's cache), the kernel's media modules, the .ko files of
# MODULE-DIR, the module information tool TOOL, the expected traces and
# tests/vm/init.sh as /init. With CAPTURE-TOOL (a static ARM v4l2check) also
# that tool and the kernel's vivid module with every module it needs, their
# load order in /modules/vivid.order.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
TESTS=$HERE/../tests/vm
CACHE=${KV7C3X_VM_CACHE:-/var/cache/kv7c3x-vm}
release=$1 kodir=$2 tool=$3 out=$4 capture_tool=${5:-}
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

# unpack_module FILE: the module FILE (.ko or .ko.xz) into /modules as .ko.
unpack_module() {
	local f=$1 name
	name=$(basename "${f%.xz}")
	case $f in
	*.xz) xz -dc "$f" >"$root/modules/$name" ;;
	*) cp "$f" "$root/modules/$name" ;;
	esac
}
# module_file NAME: the kernel's file of module NAME ("-" and "_" alike).
module_file() {
	local pattern=${1//[-_]/[-_]}
	find "$kernel/lib/modules/$release/kernel" -regex ".*/$pattern\.ko\(\.xz\)?" | head -n1
}
# add_with_depends NAME: the module NAME after, once, each module it needs
# (its .modinfo "depends="), appending names in load order to vivid.order.
add_with_depends() {
	local name=$1 f tmp deps d
	grep -qx "$name" "$root/modules/vivid.order" 2>/dev/null && return 0
	f=$(module_file "$name")
	[ -n "$f" ] || die "module $name not in kernel-$release"
	tmp=$(mktemp)
	case $f in *.xz) xz -dc "$f" >"$tmp" ;; *) cp "$f" "$tmp" ;; esac
	arm-linux-gnueabihf-objcopy -O binary --only-section=.modinfo "$tmp" "$tmp.info" ||
		die "cannot read the module information of $f"
	deps=$(tr '\0' '\n' <"$tmp.info" | sed -n 's/^depends=//p' | tr ',' ' ')
	rm -f "$tmp" "$tmp.info"
	for d in $deps; do add_with_depends "$d"; done
	grep -qx "$name" "$root/modules/vivid.order" 2>/dev/null && return 0
	unpack_module "$f"
	echo "$name" >>"$root/modules/vivid.order"
}
if [ -n "$capture_tool" ]; then
	add_with_depends vivid
	cp "$capture_tool" "$root/usr/bin/v4l2check"
fi
cp "$kodir"/*.ko "$root/modules/"
cp "$tool" "$root/usr/bin/kv7c3x-modinfo"
cp "$TESTS"/expect/* "$root/expect/"
cp "$TESTS/init.sh" "$root/init"
chmod +x "$root/init"

(cd "$root" && find . | cpio -o -H newc --quiet) | gzip -1 > "$out"
