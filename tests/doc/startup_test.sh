#!/bin/sh
# The start-up target of scripts/bench: one run of vok, the C library loaded
# from the system as the default build links it, executes at most half the
# instructions of date(1), both as this build makes it and with the Debian
# package's flags.  The counts are valgrind's, so they do not depend
# on the machine's load.  Usage: startup_test.sh SOURCE_DIR BUILD_DIR
set -eu
source=$1
build=$2

fail() {
  echo "$*" >&2
  exit 1
}

readelf -d "$build/vok" | grep -q '(NEEDED).*\[libc\.so\.6\]' ||
  fail "$build/vok does not load the C library: not the default build"
out=$(VOK_BUILD_DIR=$build "$source/scripts/bench" startup) || fail "scripts/bench startup failed: $out"
echo "$out"
count_of() {  # count_of COMMAND_TAIL: the count of the line whose command ends so
  printf '%s\n' "$out" | awk -v tail="$1)" '
    /^start-up instructions: [0-9]+ / && substr($0, length($0) - length(tail) + 1) == tail { print $3 }'
}
vok=$(count_of "$build/vok")
package=$(count_of "$build/startup-package-flags/vok")
date=$(count_of " date")
[ -n "$vok" ] && [ -n "$package" ] && [ -n "$date" ] || fail "no counts of vok and date in the output above"
[ $((2 * vok)) -le "$date" ] || fail "vok's start-up takes $vok instructions, more than half of date's $date"
[ $((2 * package)) -le "$date" ] ||
  fail "with the package's flags vok's start-up takes $package instructions, more than half of date's $date"
