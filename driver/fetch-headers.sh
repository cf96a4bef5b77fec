#!/bin/bash
# SPDX-License-Identifier: MIT
# Installs what kv7c3x.ko is built with: Debian's kernel headers for the host
# (amd64) and for 32-bit ARM (armmp): bookworm's 6.1 and 6.12 and bullseye's
# 5.10 (the board's kernel line, through the private apt state of
# apt-bullseye.sh), the ARM cross compiler, sparse, and checkpatch.pl with its
# data files taken from Debian's linux-source package.
#
# The armmp headers are not installable beside the host's, so their packages
# are downloaded and unpacked into a cache and used with the host's
# linux-kbuild (for 5.10 and 6.12, that release's amd64 linux-kbuild, unpacked
# beside them). Only modpost is taken from the armhf linux-kbuild (run under
# qemu-arm-static): the host's 32-bit modpost lays out device tables with
# 64-bit sizes and refuses every ARM module that has one.
#
# Idempotent: does nothing that is already done. Prints the four kernel trees
# and writes them to $KV7C3X_HEADERS_CACHE/kdirs.env for build-modules.sh.
set -euo pipefail

# shellcheck source=apt-bullseye.sh
. "$(cd "$(dirname "$0")" && pwd)/apt-bullseye.sh"

CACHE=${KV7C3X_HEADERS_CACHE:-/var/cache/kv7c3x-headers}
ENV_FILE=$CACHE/kdirs.env
ARM_SYSROOT=/usr/arm-linux-gnueabihf
APT_UPDATED=0

log() { echo "fetch-headers: $*" >&2; }
die() { log "$*"; exit 1; }

is_installed() {
	dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'ok installed'
}

apt_update_once() {
	if [ "$APT_UPDATED" = 0 ]; then
		apt-get update -qq
		APT_UPDATED=1
	fi
}

ensure_packages() {
	local missing=() p
	for p in "$@"; do
		is_installed "$p" || missing+=("$p")
	done
	[ ${#missing[@]} -eq 0 ] && return 0
	log "installing ${missing[*]}"
	apt_update_once
	DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
		--no-install-recommends "${missing[@]}" >&2
}

ensure_armhf_arch() {
	if ! dpkg --print-foreign-architectures | grep -qx armhf; then
		log "adding the armhf architecture"
		dpkg --add-architecture armhf
		APT_UPDATED=0
	fi
}

# "linux-headers-6.1.0-59-amd64" from the installed meta-package.
host_headers_package() {
	dpkg-query -W -f='${Depends}' linux-headers-amd64 |
		grep -o 'linux-headers-[0-9][^ ,]*-amd64' | head -n1
}

kbuild_package() {
	dpkg-query -W -f='${Depends}' "$1" |
		grep -o 'linux-kbuild-[0-9][0-9.]*' | head -n1
}

# The machine's own apt-get, its lists refreshed once.
host_apt() {
	apt_update_once
	apt-get -o APT::Sandbox::User=root "$@"
}

bullseye_get() { bullseye_apt apt-get "$@"; }

# download_and_unpack APT DEST PACKAGES...: downloads packages
# (name:arch=version ...) with APT (host_apt or bullseye_get) into DEST and
# unpacks them there.
download_and_unpack() {
	local apt=$1 dest=$2 debs
	shift 2
	debs=$(mktemp -d)
	(cd "$debs" && "$apt" download -qq "$@") >&2 ||
		{ rm -rf "$debs"; die "cannot download $*"; }
	local deb
	for deb in "$debs"/*.deb; do
		dpkg -x "$deb" "$dest"
	done
	rm -rf "$debs"
}

# The host's kbuild (or the amd64 one unpacked under $3) as a tree of links,
# with modpost's 32-bit variant replaced by the armhf one under emulation.
make_arm_kbuild() {
	local root=$1 kbuild=$2 host_root=${3:-}
	local host=$host_root/usr/lib/$kbuild
	local farm=$root/usr/lib/$kbuild
	local armhf=$root/kbuild-armhf/usr/lib/$kbuild/scripts/mod/modpost.real-lsb-32

	[ -x "$armhf" ] || die "armhf modpost missing in $root/kbuild-armhf"
	mkdir -p "$(dirname "$farm")"
	cp -as "$host" "$farm"
	rm -f "$farm/scripts/mod/modpost.real-lsb-32"
	cat >"$farm/scripts/mod/modpost.real-lsb-32" <<EOF
#!/bin/sh
exec qemu-arm-static -L $ARM_SYSROOT $armhf "\$@"
EOF
	chmod +x "$farm/scripts/mod/modpost.real-lsb-32"
}

# fetch_arm_headers APT ABI VERSION KBUILD KBUILD_VERSION [HOST_KBUILD]:
# unpacks the armmp headers, their common part and the armhf kbuild into
# $CACHE/<abi>-armmp and points the armmp Makefile at the unpacked common part.
# HOST_KBUILD set: the amd64 kbuild of that release is unpacked there too.
fetch_arm_headers() {
	local apt=$1 abi=$2 version=$3 kbuild=$4 kbuild_version=$5 host_kbuild=${6:-}
	local root=$CACHE/$abi-armmp
	local stamp="$abi $version $kbuild_version"
	local kdir=$root/usr/src/linux-headers-$abi-armmp

	if [ -f "$root/.complete" ] && [ "$(cat "$root/.complete")" = "$stamp" ]; then
		echo "$kdir"
		return 0
	fi

	log "fetching linux-headers-$abi-armmp $version"
	local tmp=$root.tmp
	rm -rf "$tmp"
	mkdir -p "$tmp/kbuild-armhf"
	download_and_unpack "$apt" "$tmp" "linux-headers-$abi-armmp:armhf=$version" \
		"linux-headers-$abi-common=$version"
	download_and_unpack "$apt" "$tmp/kbuild-armhf" "$kbuild:armhf=$kbuild_version"
	if [ -n "$host_kbuild" ]; then
		mkdir -p "$tmp/kbuild-amd64"
		download_and_unpack "$apt" "$tmp/kbuild-amd64" "$kbuild:amd64=$kbuild_version"
	fi

	# The Makefile and the modpost wrapper name the final place.
	sed -i "s#^include /usr/src/#include $root/usr/src/#" \
		"$tmp/usr/src/linux-headers-$abi-armmp/Makefile"
	rm -rf "$root"
	mv "$tmp" "$root"
	make_arm_kbuild "$root" "$kbuild" "${host_kbuild:+$root/kbuild-amd64}"
	echo "$stamp" >"$root/.complete"
	echo "$kdir"
}

# The armmp headers of bullseye's current 5.10 kernel, with its kbuild.
fetch_bullseye_headers() {
	local pkg abi version kbuild kbuild_version
	pkg=$(bullseye_depends linux-headers-armmp:armhf 'linux-headers-5\.10[^ ,]*-armmp')
	[ -n "$pkg" ] || die "cannot tell bullseye's armmp headers"
	abi=${pkg#linux-headers-}
	abi=${abi%-armmp}
	version=$(bullseye_apt apt-cache show "$pkg:armhf" | sed -n 's/^Version: //p' | head -n1)
	kbuild=$(bullseye_depends "$pkg:armhf" 'linux-kbuild-[0-9][0-9.]*')
	kbuild_version=$(bullseye_apt apt-cache show "$kbuild:amd64" | sed -n 's/^Version: //p' | head -n1)
	[ -n "$version" ] && [ -n "$kbuild" ] && [ -n "$kbuild_version" ] ||
		die "cannot tell the versions of $pkg"
	fetch_arm_headers bullseye_get "$abi" "$version" "$kbuild" "$kbuild_version" amd64
}

# The armmp headers of bookworm's 6.12 line (linux-headers-6.12-armmp), with
# that release's amd64 kbuild (the host's is 6.1's).
fetch_612_headers() {
	local pkg abi version kbuild kbuild_version
	pkg=$(apt-cache show linux-headers-6.12-armmp:armhf 2>/dev/null | grep -m1 '^Depends:' |
		grep -oE 'linux-headers-6\.12[^ ,]*-armmp' | head -n1)
	[ -n "$pkg" ] || die "cannot tell bookworm's 6.12 armmp headers"
	abi=${pkg#linux-headers-}
	abi=${abi%-armmp}
	version=$(apt-cache show "$pkg:armhf" | sed -n 's/^Version: //p' | head -n1)
	kbuild=$(apt-cache show "$pkg:armhf" | grep -m1 '^Depends:' |
		grep -oE 'linux-kbuild-[0-9][0-9.]*[^ ,]*' | head -n1)
	kbuild_version=$(apt-cache show "$kbuild:amd64" | sed -n 's/^Version: //p' | head -n1)
	[ -n "$version" ] && [ -n "$kbuild" ] && [ -n "$kbuild_version" ] ||
		die "cannot tell the versions of $pkg"
	fetch_arm_headers host_apt "$abi" "$version" "$kbuild" "$kbuild_version" amd64
}

# checkpatch.pl and the files it reads, from the newest linux-source package,
# into $CACHE/checkpatch (only those files are kept).
fetch_checkpatch() {
	local dest=$CACHE/checkpatch pkg version tmp
	pkg=$(apt-cache show linux-source-6.12 2>/dev/null | sed -n 's/^Package: //p' | head -n1)
	version=$(apt-cache show --no-all-versions linux-source-6.12 | sed -n 's/^Version: //p' | head -n1)
	[ -n "$pkg" ] && [ -n "$version" ] || die "cannot tell linux-source-6.12"
	if [ -f "$dest/.complete" ] && [ "$(cat "$dest/.complete")" = "$version" ]; then
		return 0
	fi
	log "fetching checkpatch.pl from $pkg $version"
	tmp=$(mktemp -d)
	(cd "$tmp" && host_apt download -qq "$pkg=$version") >&2 || { rm -rf "$tmp"; die "cannot download $pkg"; }
	dpkg -x "$tmp"/*.deb "$tmp/x"
	rm -rf "$dest.tmp"
	mkdir -p "$dest.tmp"
	tar -xaf "$tmp"/x/usr/src/linux-source-*.tar.* -C "$dest.tmp" --strip-components=1 \
		--wildcards '*/scripts/checkpatch.pl' '*/scripts/spelling.txt' \
		'*/scripts/const_structs.checkpatch' '*/drivers/media/test-drivers/vimc/*' ||
		{ rm -rf "$tmp"; die "cannot unpack checkpatch.pl"; }
	rm -rf "$tmp"
	echo "$version" >"$dest.tmp/.complete"
	rm -rf "$dest"
	mv "$dest.tmp" "$dest"
}

main() {
	[ "$(id -u)" = 0 ] || die "must run as root (apt-get)"
	[ "$(dpkg --print-architecture)" = amd64 ] || die "the host must be amd64"

	mkdir -p "$CACHE"
	exec 9>"$CACHE/.lock"
	flock 9

	ensure_armhf_arch
	ensure_packages make binutils linux-headers-amd64 gcc-arm-linux-gnueabihf \
		qemu-user-static sparse

	local host_pkg abi version kbuild kbuild_version host_kdir arm_kdir
	host_pkg=$(host_headers_package)
	[ -n "$host_pkg" ] || die "cannot tell the host headers from linux-headers-amd64"
	abi=${host_pkg#linux-headers-}
	abi=${abi%-amd64}
	version=$(dpkg-query -W -f='${Version}' "$host_pkg")
	kbuild=$(kbuild_package "$host_pkg")
	kbuild_version=$(dpkg-query -W -f='${Version}' "$kbuild")
	host_kdir=/usr/src/$host_pkg
	[ -f "$host_kdir/Makefile" ] || die "$host_kdir is not a kernel tree"

	arm_kdir=$(fetch_arm_headers host_apt "$abi" "$version" "$kbuild" "$kbuild_version")
	[ -f "$arm_kdir/Makefile" ] || die "$arm_kdir is not a kernel tree"

	local arm612_kdir
	arm612_kdir=$(fetch_612_headers)
	[ -f "$arm612_kdir/Makefile" ] || die "$arm612_kdir is not a kernel tree"
	fetch_checkpatch

	local arm510_kdir
	bullseye_update || die "cannot update bullseye's package lists"
	arm510_kdir=$(fetch_bullseye_headers)
	[ -f "$arm510_kdir/Makefile" ] || die "$arm510_kdir is not a kernel tree"

	printf 'KV7C3X_HOST_KDIR=%s\nKV7C3X_ARM_KDIR=%s\nKV7C3X_ARM510_KDIR=%s\nKV7C3X_ARM612_KDIR=%s\nKV7C3X_CHECKPATCH=%s\n' \
		"$host_kdir" "$arm_kdir" "$arm510_kdir" "$arm612_kdir" \
		"$CACHE/checkpatch/scripts/checkpatch.pl" >"$ENV_FILE.tmp"
	mv "$ENV_FILE.tmp" "$ENV_FILE"
	cat "$ENV_FILE"
}

main "$@"
