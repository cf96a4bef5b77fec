#!/bin/bash
# SPDX-License-Identifier: MIT
# Prints the path of a qemu-arm user-mode emulator from trixie (QEMU 10.0),
# fetched once through a private apt state into $VISIOND_QEMU_CACHE (default
# /var/cache/visiond-qemu). The armhf suite runs under it: with bookworm's
# QEMU 7.2, a fork in a process with hundreds of threads (the status LED's
# shell command beside the web server's workers) now and then leaves the
# child hung inside the emulator before it reaches exec. trixie's qemu-user
# is statically linked, so it needs nothing else from that suite.
set -euo pipefail

# shellcheck source=private-apt.sh
. "$(cd "$(dirname "$0")" && pwd)/private-apt.sh"

cache=${VISIOND_QEMU_CACHE:-/var/cache/visiond-qemu}
suite=trixie
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9

if [ ! -x "$cache/bin/qemu-arm" ]; then
	private_apt_update "$cache/apt" "$suite" amd64 || { echo "cannot update $suite's lists" >&2; exit 1; }
	version=$(private_apt "$cache/apt" apt-cache show qemu-user | sed -n 's/^Version: //p' | sort -V | tail -n1)
	[ -n "$version" ] || { echo "no qemu-user in $suite" >&2; exit 1; }
	rm -rf "$cache/download" "$cache/unpacked"
	mkdir -p "$cache/download" "$cache/bin"
	(cd "$cache/download" && private_apt "$cache/apt" apt-get -qq download "qemu-user=$version") >&2
	dpkg-deb -x "$cache"/download/qemu-user_*.deb "$cache/unpacked"
	# Only the one emulator is kept; the package holds every target.
	cp "$cache/unpacked/usr/bin/qemu-arm" "$cache/bin/qemu-arm.new"
	rm -rf "$cache/download" "$cache/unpacked"
	"$cache/bin/qemu-arm.new" --version >/dev/null
	mv "$cache/bin/qemu-arm.new" "$cache/bin/qemu-arm"
fi
echo "$cache/bin/qemu-arm"
