#!/bin/bash
# SPDX-License-Identifier: MIT
# Fills the cache of the kernel test VMs: Debian's armmp kernel images of the
# releases the module is built against (6.1 and 6.12 from the machine's own
# sources, 5.10 from bullseye through apt-bullseye.sh's private state), and the armhf
# user space of the initramfs (busybox-static, v4l-utils and the libraries it
# needs), each downloaded with apt-get download and unpacked with dpkg -x.
#
# Needs fetch-headers.sh to have run (its kdirs.env names the releases).
# Idempotent. Writes $KV7C3X_VM_CACHE/vm.env for run-vms.sh.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../apt-bullseye.sh
. "$HERE/../apt-bullseye.sh"

CACHE=${KV7C3X_VM_CACHE:-/var/cache/kv7c3x-vm}
HEADERS_ENV=${KV7C3X_HEADERS_ENV:-${KV7C3X_HEADERS_CACHE:-/var/cache/kv7c3x-headers}/kdirs.env}

# The initramfs user space, from the machine's own (bookworm) sources.
USERLAND_PACKAGES="busybox-static v4l-utils libv4l-0 libv4lconvert0 libv4l2rds0
	libjpeg62-turbo libudev1 libcap2 libstdc++6 libgcc-s1 libc6"

log() { echo "fetch-vm: $*" >&2; }
die() { log "$*"; exit 1; }

host_get() { apt-get -o APT::Sandbox::User=root "$@"; }
bullseye_get() { bullseye_apt apt-get "$@"; }

# unpack_into APT DEST STAMP PACKAGES...: downloads PACKAGES with APT and
# unpacks them into DEST, unless DEST already holds STAMP.
unpack_into() {
	local apt=$1 dest=$2 stamp=$3 debs deb
	shift 3
	if [ -f "$dest/.complete" ] && [ "$(cat "$dest/.complete")" = "$stamp" ]; then
		return 0
	fi
	log "fetching $*"
	rm -rf "$dest.tmp"
	mkdir -p "$dest.tmp"
	debs=$(mktemp -d)
	(cd "$debs" && "$apt" download -qq "$@") >&2 ||
		{ rm -rf "$debs"; die "cannot download $*"; }
	for deb in "$debs"/*.deb; do
		dpkg -x "$deb" "$dest.tmp"
	done
	rm -rf "$debs"
	echo "$stamp" >"$dest.tmp/.complete"
	rm -rf "$dest"
	mv "$dest.tmp" "$dest"
}

# release_of KDIR: "6.1.0-59-armmp" from the headers' directory name.
release_of() { basename "$1" | sed 's/^linux-headers-//'; }

# fetch_kernel APT RELEASE: the image package of RELEASE, in the version of
# its headers.
fetch_kernel() {
	local apt=$1 release=$2 version
	if [ "$apt" = host_get ]; then
		version=$(apt-cache show "linux-headers-$release:armhf" | sed -n 's/^Version: //p' | head -n1)
	else
		version=$(bullseye_apt apt-cache show "linux-headers-$release:armhf" | sed -n 's/^Version: //p' | head -n1)
	fi
	[ -n "$version" ] || die "no version of linux-headers-$release"
	unpack_into "$apt" "$CACHE/kernel-$release" "$release $version" \
		"linux-image-$release:armhf=$version"
	[ -f "$CACHE/kernel-$release/boot/vmlinuz-$release" ] ||
		die "kernel-$release: no vmlinuz"
}

main() {
	[ "$(id -u)" = 0 ] || die "must run as root (apt-get)"
	[ -r "$HEADERS_ENV" ] || die "$HEADERS_ENV missing: run driver/fetch-headers.sh first"
	# shellcheck source=/dev/null
	. "$HEADERS_ENV"
	[ -n "${KV7C3X_ARM_KDIR:-}" ] && [ -n "${KV7C3X_ARM510_KDIR:-}" ] &&
		[ -n "${KV7C3X_ARM612_KDIR:-}" ] ||
		die "$HEADERS_ENV does not name the armmp trees"

	mkdir -p "$CACHE"
	exec 9>"$CACHE/.lock"
	flock 9

	local r61 r510 r612 pkgs p versions
	r61=$(release_of "$KV7C3X_ARM_KDIR")
	r510=$(release_of "$KV7C3X_ARM510_KDIR")
	r612=$(release_of "$KV7C3X_ARM612_KDIR")
	fetch_kernel host_get "$r61"
	fetch_kernel host_get "$r612"
	bullseye_update || die "cannot update bullseye's package lists"
	fetch_kernel bullseye_get "$r510"

	pkgs=()
	for p in $USERLAND_PACKAGES; do
		pkgs+=("$p:armhf")
	done
	# One look-up for all: "name=version ..." names what the cache holds.
	versions=$(apt-cache show --no-all-versions "${pkgs[@]}" |
		awk '/^Package:/ { p = $2 } /^Version:/ { printf "%s=%s ", p, $2 }')
	unpack_into host_get "$CACHE/userland" "$versions" "${pkgs[@]}"

	printf 'KV7C3X_VM_KERNELS="%s %s %s"\nKV7C3X_VM_CACHE=%s\n' "$r61" "$r612" "$r510" "$CACHE" \
		>"$CACHE/vm.env.tmp"
	mv "$CACHE/vm.env.tmp" "$CACHE/vm.env"
	cat "$CACHE/vm.env"
}

main "$@"
