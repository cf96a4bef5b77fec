#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks that every source file of the repository names its licence in an
# SPDX-License-Identifier line near its top (LICENSE says which is which):
# GPL-2.0 for the kernel driver and its test modules, MIT for the rest.
#   scripts/spdx-check.sh          check; lists each file without the right line
#   scripts/spdx-check.sh --fix    add the line to files that have none
# Prints "N passed, N failed" (one per file) and exits non-zero on a failure.
set -uo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top" || exit 1
fix=0
[ "${1:-}" = "--fix" ] && fix=1

# The kernel side: the driver, its kernel build files, the test modules of
# the kernel VMs, and the driver compiled for its user-space tests.
gpl_file() {
  case "$1" in
    driver/kv7c3x.c | driver/kv7c3x_compat.h | driver/Kconfig | driver/Kbuild | driver/Makefile | driver/tests/kv7c3x_internals.c) return 0 ;;
    driver/tests/vm/*.c | driver/tests/vm/*.h | driver/tests/vm/Kbuild | driver/tests/vm/*.dtsi) return 0 ;;
  esac
  return 1
}

# Source files: code, build files and scripts (a file that starts with #!).
# Data (models, scenes, JSON, Markdown, the board tree's plain files) has no
# place for a comment and is left out; so is .ci/, the CI runner's entry.
source_file() {
  case "$1" in
    .ci/* | */node_modules/* | */package-lock.json) return 1 ;;
    *.c | *.h | *.cpp | *.cc | *.hpp | *.ino | *.sh | *.py | *.js | *.css | *.html | *.cmake | *.ld | *.dtsi) return 0 ;;
    */CMakeLists.txt | CMakeLists.txt | */Makefile | Makefile | */Kbuild | Kbuild) return 0 ;;
  esac
  [ -f "$1" ] && [ "$(head -c 2 "$1")" = "#!" ]
}

# The comment that carries the line, by the file's kind.
comment_for() {
  local id="SPDX-License-Identifier: $2"
  case "$1" in
    *.c | *.h | *.cpp | *.cc | *.hpp | *.ino | *.js | *.dtsi) echo "// $id" ;;
    *.css | *.ld) echo "/* $id */" ;;
    *.html) echo "<!-- $id -->" ;;
    *) echo "# $id" ;;
  esac
}

if git -C "$top" rev-parse --is-inside-work-tree > /dev/null 2>&1; then
  files=$(git ls-files --cached --others --exclude-standard | sort -u)
else
  files=$(find . -type f -not -path './.git/*' | sed 's,^\./,,' | sort)
fi

passed=0
failed=0
while IFS= read -r f; do
  [ -f "$f" ] || continue
  source_file "$f" || continue
  want=MIT
  gpl_file "$f" && want=GPL-2.0
  # The line within the first three (after a #! line or an HTML doctype).
  found=$(head -n 3 "$f" | sed -n 's/.*SPDX-License-Identifier: *\([A-Za-z0-9.+-]*\).*/\1/p' | head -n 1)
  if [ "$found" = "$want" ]; then
    passed=$((passed + 1))
    continue
  fi
  if [ $fix -eq 1 ] && [ -z "$found" ]; then
    line=$(comment_for "$f" "$want")
    first=$(head -n 1 "$f")
    case "$first" in
      '#!'* | '<!DOCTYPE'* | '<!doctype'*) sed -i "1a $line" "$f" ;;
      *) sed -i "1i $line" "$f" ;;
    esac
    echo "added: $f ($want)"
    passed=$((passed + 1))
    continue
  fi
  failed=$((failed + 1))
  if [ -z "$found" ]; then echo "FAILED: $f: no SPDX-License-Identifier line in its first 3 lines (want $want)"
  else echo "FAILED: $f: SPDX-License-Identifier $found, want $want"; fi
done <<< "$files"
echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
