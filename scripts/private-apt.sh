#!/bin/bash
# SPDX-License-Identifier: MIT
# Sourced: apt-get and apt-cache on another Debian suite through a private
# sources file and state folder, so that the machine's own apt sources and
# lists stay untouched. Each state folder holds one sources line.
#
# private_apt_update DIR SUITE ARCHS  writes DIR's sources file for SUITE's
#                                     main archive (ARCHS: amd64,armhf) and
#                                     refreshes its lists unless they are
#                                     less than a day old
# private_apt DIR TOOL ARGS...        runs apt-get or apt-cache (TOOL) on them

# The mirror the machine already uses for Debian's main archive.
private_apt_mirror() {
	local uri
	uri=$(grep -hoE '^(URIs: *|deb +(\[[^]]*\] +)?)https?://[^ ]+/debian/?( |$)' \
		/etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null |
		grep -oE 'https?://[^ ]+' | head -n1)
	echo "${uri:-http://deb.debian.org/debian}"
}

private_apt_opts() {
	local dir=$1
	PRIVATE_APT_OPTS=(
		-o Dir::Etc::SourceList="$dir/sources.list"
		-o Dir::Etc::SourceParts=/dev/null
		-o Dir::State::Lists="$dir/lists"
		-o Dir::Cache="$dir/cache"
		-o Dir::Etc::Preferences=/dev/null
		-o Dir::Etc::PreferencesParts=/dev/null
		-o APT::Sandbox::User=root
	)
}

private_apt_update() {
	local dir=$1 suite=$2 archs=$3 line
	mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial"
	private_apt_opts "$dir"
	line="deb [arch=$archs signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $(private_apt_mirror) $suite main"
	if [ "$(cat "$dir/sources.list" 2>/dev/null)" != "$line" ] ||
		[ -z "$(find "$dir/lists" -maxdepth 1 -name '*_Packages*' -mmin -1440)" ]; then
		echo "$line" >"$dir/sources.list"
		# Several fetch scripts may run at once.
		flock "$dir/.lock" apt-get -qq "${PRIVATE_APT_OPTS[@]}" update >&2 || return 1
	fi
}

private_apt() {
	local dir=$1 tool=$2
	shift 2
	private_apt_opts "$dir"
	"$tool" "${PRIVATE_APT_OPTS[@]}" "$@"
}
