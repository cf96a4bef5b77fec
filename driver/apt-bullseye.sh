#!/bin/bash
# Sourced by fetch-headers.sh and vm/fetch-vm.sh: apt-get on Debian bullseye
# (the board's 5.10 kernel line) through a private sources file and state
# folder, so that the machine's own apt sources and lists stay untouched.
#
# bullseye_apt TOOL ARGS...  runs apt-get or apt-cache (TOOL) with the
# private state; bullseye_update refreshes its package lists.

BULLSEYE_APT_DIR=${KV7C3X_BULLSEYE_APT:-${KV7C3X_VM_CACHE:-/var/cache/kv7c3x-vm}/apt-bullseye}
BULLSEYE_APT_UPDATED=0

BULLSEYE_APT_OPTS=(
	-o Dir::Etc::SourceList="$BULLSEYE_APT_DIR/sources.list"
	-o Dir::Etc::SourceParts=/dev/null
	-o Dir::State::Lists="$BULLSEYE_APT_DIR/lists"
	-o Dir::Cache="$BULLSEYE_APT_DIR/cache"
	-o Dir::Etc::Preferences=/dev/null
	-o Dir::Etc::PreferencesParts=/dev/null
	-o APT::Sandbox::User=root
)

# The mirror the machine already uses for Debian's main archive.
bullseye_mirror() {
	local uri
	uri=$(grep -hoE '^(URIs: *|deb +(\[[^]]*\] +)?)https?://[^ ]+/debian/?( |$)' \
		/etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null |
		grep -oE 'https?://[^ ]+' | head -n1)
	echo "${uri:-http://deb.debian.org/debian}"
}

# bullseye_update: writes the sources file and refreshes the lists, unless
# they are less than a day old. Call it once before bullseye_apt (not in a
# command substitution, so that later calls know it is done).
bullseye_update() {
	[ "$BULLSEYE_APT_UPDATED" = 1 ] && return 0
	mkdir -p "$BULLSEYE_APT_DIR/lists/partial" "$BULLSEYE_APT_DIR/cache/archives/partial"
	local line
	line="deb [arch=amd64,armhf signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $(bullseye_mirror) bullseye main"
	if [ "$(cat "$BULLSEYE_APT_DIR/sources.list" 2>/dev/null)" != "$line" ] ||
		[ -z "$(find "$BULLSEYE_APT_DIR/lists" -maxdepth 1 -name '*_Packages*' -mmin -1440)" ]; then
		echo "$line" >"$BULLSEYE_APT_DIR/sources.list"
		# fetch-headers.sh and fetch-vm.sh may run at once.
		flock "$BULLSEYE_APT_DIR/.lock" apt-get -qq "${BULLSEYE_APT_OPTS[@]}" update >&2 ||
			return 1
	fi
	BULLSEYE_APT_UPDATED=1
}

bullseye_apt() {
	bullseye_update || return 1
	local tool=$1
	shift
	"$tool" "${BULLSEYE_APT_OPTS[@]}" "$@"
}

# bullseye_depends PACKAGE PATTERN: the first dependency of PACKAGE that
# matches the extended regular expression PATTERN.
bullseye_depends() {
	bullseye_apt apt-cache show "$1" 2>/dev/null | grep -m1 '^Depends:' |
		grep -oE "$2" | head -n1
}
