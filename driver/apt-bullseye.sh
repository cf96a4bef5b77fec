#!/bin/bash
# SPDX-License-Identifier: MIT
# Sourced by fetch-headers.sh and vm/fetch-vm.sh: apt-get on Debian bullseye
# (the board's 5.10 kernel line) through the private state of
# scripts/private-apt.sh.
#
# bullseye_apt TOOL ARGS...  runs apt-get or apt-cache (TOOL) with the
# private state; bullseye_update refreshes its package lists.

# shellcheck source=../scripts/private-apt.sh
. "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/../scripts/private-apt.sh"

BULLSEYE_APT_DIR=${KV7C3X_BULLSEYE_APT:-${KV7C3X_VM_CACHE:-/var/cache/kv7c3x-vm}/apt-bullseye}

# bullseye_update: call it once before bullseye_apt.
bullseye_update() { private_apt_update "$BULLSEYE_APT_DIR" bullseye amd64,armhf; }

bullseye_apt() { private_apt "$BULLSEYE_APT_DIR" "$@"; }

# bullseye_depends PACKAGE PATTERN: the first dependency of PACKAGE that
# matches the extended regular expression PATTERN.
bullseye_depends() {
	bullseye_apt apt-cache show "$1" 2>/dev/null | grep -m1 '^Depends:' |
		grep -oE "$2" | head -n1
}
