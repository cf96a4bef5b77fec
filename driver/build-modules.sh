#!/bin/bash
# SPDX-License-Identifier: MIT
# Builds kv7c3x.ko for the host (amd64) and for 32-bit ARM (6.1, 6.12 and the
# board's 5.10) against the trees that fetch-headers.sh installed, each in its
# own copy under the build directory ($1), with the extra warnings (W=1) and
# sparse (C=2), any warning failing the build, and checks what came out. Then
# checkpatch.pl --strict on the driver source (the compat header is exempt:
# its version checks are what checkpatch warns about).
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
OUT=${1:-$HERE/../build-driver}
ENV_FILE=${KV7C3X_HEADERS_ENV:-${KV7C3X_HEADERS_CACHE:-/var/cache/kv7c3x-headers}/kdirs.env}

die() { echo "build-modules: $*" >&2; exit 1; }

[ -r "$ENV_FILE" ] || die "$ENV_FILE missing: run driver/fetch-headers.sh first"
# shellcheck source=/dev/null
. "$ENV_FILE"
[ -n "${KV7C3X_HOST_KDIR:-}" ] && [ -n "${KV7C3X_ARM_KDIR:-}" ] &&
	[ -n "${KV7C3X_ARM510_KDIR:-}" ] && [ -n "${KV7C3X_ARM612_KDIR:-}" ] &&
	[ -n "${KV7C3X_CHECKPATCH:-}" ] ||
	die "$ENV_FILE does not name the four kernel trees: run driver/fetch-headers.sh"

# check_elf KO CLASS MACHINE: the module's ELF header says CLASS and MACHINE.
check_elf() {
	local ko=$1 class=$2 machine=$3 header
	header=$(readelf -h "$ko") || die "$ko: not an ELF file"
	grep -Eq "^ *Class: +$class\$" <<<"$header" || die "$ko: not $class"
	grep -Eq "^ *Machine: +$machine\$" <<<"$header" || die "$ko: not $machine"
	grep -Eq '^ *Type: +REL ' <<<"$header" || die "$ko: not relocatable"
}

# check_modinfo KO RELEASE: the module carries its identity and was built for
# the kernel release RELEASE.
check_modinfo() {
	local ko=$1 release=$2 info
	info=$(readelf -p .modinfo "$ko") || die "$ko: no .modinfo"
	grep -q 'description=BYD kv7c3x sensor driver' <<<"$info" ||
		die "$ko: description missing"
	grep -q 'license=GPL' <<<"$info" || die "$ko: licence missing"
	grep -q "vermagic=$release " <<<"$info" || die "$ko: not built for $release"
}

# build NAME KDIR CLASS MACHINE [make arguments]
build() {
	local name=$1 kdir=$2 class=$3 machine=$4
	shift 4
	local dir=$OUT/ko-$name release
	release=$(basename "$kdir")
	release=${release#linux-headers-}

	rm -rf "$dir"
	mkdir -p "$dir"
	cp "$HERE/kv7c3x.c" "$HERE/kv7c3x_compat.h" "$HERE/Kbuild" "$HERE/Makefile" "$dir/"
	if ! make -C "$dir" KDIR="$kdir" W=1 C=2 "$@" >"$dir/build.log" 2>&1; then
		cat "$dir/build.log" >&2
		die "$name: build failed"
	fi
	grep -q '^  CHECK ' "$dir/build.log" || die "$name: sparse did not run"
	if grep -Ei '(warning|error):' "$dir/build.log" >&2; then
		die "$name: build printed warnings"
	fi
	[ -f "$dir/kv7c3x.ko" ] || die "$name: kv7c3x.ko missing"
	check_elf "$dir/kv7c3x.ko" "$class" "$machine"
	check_modinfo "$dir/kv7c3x.ko" "$release"
	echo "build-modules: $name: $dir/kv7c3x.ko ($class $machine, $release)"
}

build amd64 "$KV7C3X_HOST_KDIR" ELF64 'Advanced Micro Devices X86-64'
build arm "$KV7C3X_ARM_KDIR" ELF32 ARM ARCH=arm CROSS_COMPILE=arm-linux-gnueabihf-
# The 5.10 tree names gcc-10; the cross compiler here is the current one.
build arm-5.10 "$KV7C3X_ARM510_KDIR" ELF32 ARM ARCH=arm CROSS_COMPILE=arm-linux-gnueabihf- \
	CC=arm-linux-gnueabihf-gcc
build arm-6.12 "$KV7C3X_ARM612_KDIR" ELF32 ARM ARCH=arm CROSS_COMPILE=arm-linux-gnueabihf-

# checkpatch: the driver itself, strict, with no exception.
if ! perl "$KV7C3X_CHECKPATCH" --no-tree --strict --terse --show-types -f "$HERE/kv7c3x.c" \
	>"$OUT/checkpatch.log" 2>&1; then
	cat "$OUT/checkpatch.log" >&2
	die "checkpatch --strict: kv7c3x.c is not clean"
fi
echo "build-modules: checkpatch --strict: kv7c3x.c clean"
