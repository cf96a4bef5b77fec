#!/bin/bash
# SPDX-License-Identifier: MIT
# run-vms.sh [OUT]: checks kv7c3x.ko in Debian's real armmp kernels (6.1,
# 6.12 and the board's 5.10), each booted under qemu-system-arm -M virt with the
# camera's device tree and an initramfs whose /init runs the checks
# (tests/vm/init.sh), the last of them the simulated camera's V4L2 capture
# (tools/v4l2check) on the kernel's vivid module. Fetches what it needs into the caches first, builds the
# modules for each kernel, runs the VMs side by side, prints each console and
# ends with "N passed, N failed" over all checks. A VM that does not power off
# within KV7C3X_VM_TIMEOUT seconds is killed and counted as a failure.
set -uo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
DRIVER=$HERE/..
OUT=${1:-$DRIVER/../build/vm}
CACHE=${KV7C3X_VM_CACHE:-/var/cache/kv7c3x-vm}
HEADERS_ENV=${KV7C3X_HEADERS_CACHE:-/var/cache/kv7c3x-headers}/kdirs.env
# Boot and checks take about a minute on a quiet machine; the limit is for a
# hang. The three VMs run side by side, and on a loaded 2-core machine (the
# test command's other stages) each took over 240 s.
VM_TIMEOUT=${KV7C3X_VM_TIMEOUT:-600}
VM_MEMORY=512

die() { echo "run-vms: $*"; echo "0 passed, 1 failed"; exit 1; }

# build_modules RELEASE KDIR DIR: kv7c3x.ko and the test modules for RELEASE
# (W=1; their Kbuild files make warnings errors).
build_modules() {
	local release=$1 kdir=$2 dir=$3 cc=()
	# The 5.10 tree names gcc-10; the cross compiler here is the current one.
	case $release in 5.10.*) cc=(CC=arm-linux-gnueabihf-gcc) ;; esac
	rm -rf "$dir"
	mkdir -p "$dir/driver" "$dir/tests"
	cp "$DRIVER/kv7c3x.c" "$DRIVER/kv7c3x_compat.h" "$DRIVER/Kbuild" "$dir/driver/"
	cp "$DRIVER"/tests/vm/*.c "$DRIVER"/tests/vm/*.h "$DRIVER/tests/vm/Kbuild" "$dir/tests/"
	rm "$dir/tests/modinfo.c"
	local m
	for m in driver tests; do
		make -C "$kdir" M="$dir/$m" ARCH=arm CROSS_COMPILE=arm-linux-gnueabihf- \
			"${cc[@]}" W=1 modules >"$dir/$m/build.log" 2>&1 ||
			{ cat "$dir/$m/build.log"; return 1; }
	done
	mkdir -p "$dir/ko"
	cp "$dir"/driver/*.ko "$dir"/tests/*.ko "$dir/ko/"
}

# run_vm RELEASE KDIR: builds and boots one VM; its console goes to
# $OUT/RELEASE/console.log.
run_vm() {
	local release=$1 kdir=$2 dir=$OUT/$1 rc
	local kernel=$CACHE/kernel-$release/boot/vmlinuz-$release
	mkdir -p "$dir"
	build_modules "$release" "$kdir" "$dir/build" >"$dir/console.log" 2>&1 ||
		{ echo "run-vms: $release: module build failed" >>"$dir/console.log"; return 1; }
	bash "$HERE/make-initramfs.sh" "$release" "$dir/build/ko" "$OUT/kv7c3x-modinfo" \
		"$dir/initrd.gz" "$OUT/v4l2check" >>"$dir/console.log" 2>&1 || return 1
	local qemu=(qemu-system-arm -M virt -cpu cortex-a15 -m "$VM_MEMORY" -nographic
		-no-reboot -nic none -monitor none -serial stdio)
	"${qemu[@]}" -machine dumpdtb="$dir/virt.dtb" >/dev/null 2>&1 &&
		{ dtc -q -I dtb -O dts "$dir/virt.dtb"; cat "$DRIVER/tests/vm/board.dtsi"; } |
		dtc -q -I dts -O dtb -o "$dir/board.dtb" - ||
		{ echo "run-vms: $release: device tree build failed" >>"$dir/console.log"; return 1; }
	timeout -k 5 "$VM_TIMEOUT" "${qemu[@]}" -kernel "$kernel" -initrd "$dir/initrd.gz" \
		-dtb "$dir/board.dtb" -append "console=ttyAMA0 quiet panic=-1" \
		</dev/null >>"$dir/console.log" 2>&1
	rc=$?
	if [ $rc = 124 ] || [ $rc = 137 ]; then
		echo "run-vms: $release: VM killed after ${VM_TIMEOUT}s without powering off" >>"$dir/console.log"
	fi
	return 0
}

# check_binding DTB: dt-schema's dt-doc-validate on the binding, then
# dt-validate of DTB against it and dt-schema's core schemas: the sensor's
# node (sensor@30) must pass and the wrongly described one (sensor@31) be
# flagged; qemu's own nodes have no schemas here and do not count.
check_binding() {
	local dtb=$1 bindings=$DRIVER/bindings schema log
	schema=$(mktemp) log=$(mktemp)
	[ -f "$dtb" ] || { echo "run-vms: no $dtb"; return 1; }
	(cd "$bindings" && dt-doc-validate -u "$bindings" media/i2c/byd,kv7c3x.yaml) >"$log" 2>&1 &&
		dt-mk-schema -j "$bindings" >"$schema" 2>/dev/null &&
		dt-validate -s "$schema" "$dtb" >>"$log" 2>&1
	local rc=$?
	grep -v "duplicate '\$id'" "$log"
	if [ $rc != 0 ] || grep -q 'sensor@30' "$log" || ! grep -q 'sensor@31: ' "$log" ||
		! grep -q '"byd,kv7c3x"' "$schema"; then
		rm -f "$schema" "$log"
		return 1
	fi
	rm -f "$schema" "$log"
}

main() {
	local started=$SECONDS
	bash "$DRIVER/fetch-headers.sh" >/dev/null || die "fetch-headers.sh failed"
	bash "$HERE/fetch-vm.sh" >/dev/null || die "fetch-vm.sh failed"
	# shellcheck source=/dev/null
	. "$HEADERS_ENV"
	mkdir -p "$OUT"
	arm-linux-gnueabihf-gcc -static -O2 -Wall -Werror -o "$OUT/kv7c3x-modinfo" \
		"$DRIVER/tests/vm/modinfo.c" || die "cannot build kv7c3x-modinfo"
	# The simulated camera's V4L2 capture, run against vivid in each VM.
	bash "$DRIVER/../tools/v4l2check/build-static.sh" "$OUT/v4l2check" || die "cannot build v4l2check"

	local kdirs=("$KV7C3X_ARM_KDIR" "$KV7C3X_ARM612_KDIR" "$KV7C3X_ARM510_KDIR") kdir release pids=()
	local releases=()
	for kdir in "${kdirs[@]}"; do
		release=$(basename "$kdir" | sed 's/^linux-headers-//')
		releases+=("$release")
		run_vm "$release" "$kdir" &
		pids+=($!)
	done
	wait "${pids[@]}"

	local passed=0 failed=0 line p f
	for release in "${releases[@]}"; do
		echo "==== VM $release: console"
		cat "$OUT/$release/console.log"
		# The release is matched as a fixed string (6.12's has a "+").
		line=$(grep -aF "vm $release: " "$OUT/$release/console.log" |
			grep -aE "^vm [^ ]+: [0-9]+ passed, [0-9]+ failed" | tail -n1)
		if [ -z "$line" ]; then
			echo "run-vms: $release: no summary from the VM (see its console above)"
			failed=$((failed + 1))
			continue
		fi
		p=$(echo "$line" | sed -E 's/.*: ([0-9]+) passed.*/\1/')
		f=$(echo "$line" | sed -E 's/.* ([0-9]+) failed.*/\1/')
		passed=$((passed + p))
		failed=$((failed + f))
	done
	# The binding, and the test board's tree (the first VM's) against it.
	echo "==== device-tree binding"
	if check_binding "$OUT/${releases[0]}/board.dtb"; then
		echo "ok: binding valid, the test board's sensor matches it, the wrong one is flagged"
		passed=$((passed + 1))
	else
		echo "FAIL: binding or the test board's tree (see above)"
		failed=$((failed + 1))
	fi

	echo "==== VM totals"
	for release in "${releases[@]}"; do
		grep -aE '^(kernel release|v4l2-compliance .*Total|FAIL: |  unexplained: |vm .* passed|run-vms)' \
			"$OUT/$release/console.log"
	done
	echo "run-vms: took $((SECONDS - started))s"
	echo "$passed passed, $failed failed"
	[ "$failed" = 0 ]
}

main "$@"
