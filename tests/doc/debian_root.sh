#!/bin/sh
# Makes, or finds made, a Debian root of SUITE as a tarball for the package
# and guest tests: the unstable chroot that the package is built in, the
# root that autopkgtest tests the installed package in, the bookworm system
# that the systemd guest boots.  mmdebstrap makes it from Debian's archive;
# it is kept in the cache (VOK_TEST_CACHE, /var/cache/vok-tests by default)
# outside every clone, so that later runs reuse it, and made again when it
# is missing, older than a week (unstable moves on) or was made from
# another recipe (this script, or what the caller asks for, changed).
#
# Usage: debian_root.sh NAME SUITE PACKAGES [HOOK_DIR]
#   NAME      the tarball's name in the cache
#   PACKAGES  comma-separated packages to install beside the base system
#   HOOK_DIR  a directory copied into the root at /tmp/vok-root whose
#             setup.sh, when there, runs chrooted last (it may install
#             more, say debian/control's build dependencies)
# Prints the tarball's path.  Exit status 77, with the reason on standard
# error, when the root cannot be made here (no mmdebstrap, no archive), as
# ctest's skips are told; a caller passes the status on:
#   tarball=$(debian_root.sh ...) || exit $?
set -eu
name=$1
suite=$2
packages=$3
hooks=${4:-}
mirror=${VOK_TEST_MIRROR:-http://deb.debian.org/debian}
cache=${VOK_TEST_CACHE:-/var/cache/vok-tests}
tarball="$cache/$name.tar"

skip() {
  echo "SKIPPED: $*" >&2
  exit 77
}
command -v mmdebstrap >/dev/null 2>&1 || skip "mmdebstrap is not installed (scripts/test installs it)"
[ "$(id -u)" -eq 0 ] || skip "mmdebstrap makes the $suite root as root only here"
mkdir -p "$cache"

# The recipe: what changes it makes the tarball stale.
recipe=$( {
  cat "$0"
  printf '%s\n' "$suite" "$packages" "$mirror"
  [ -z "$hooks" ] || (cd "$hooks" && find . -type f | LC_ALL=C sort | xargs cat)
} | sha256sum | cut -c1-16)

# Several tests may want the same root at once: one makes it, the others wait.
exec 8>"$cache/$name.lock"
flock 8
if [ -s "$tarball" ] && [ "$(cat "$tarball.recipe" 2>/dev/null)" = "$recipe" ] &&
  [ -n "$(find "$tarball" -mtime -7)" ]; then
  echo "$tarball"
  exit 0
fi

log="$cache/$name.log"
# A mirror that is a snapshot of the archive serves lists whose Valid-Until
# has passed; a test root needs the packages of that day, not fresher ones.
set -- --variant=apt --include="$packages" --aptopt='Acquire::Retries "3"' \
  --aptopt='Acquire::Check-Valid-Until "false"'
if [ -n "$hooks" ]; then
  set -- "$@" --customize-hook="mkdir -p \"\$1/tmp/vok-root\"" \
    --customize-hook="copy-in $(cd "$hooks" && pwd)/. /tmp/vok-root" \
    --customize-hook="if [ -f \"\$1/tmp/vok-root/setup.sh\" ]; then chroot \"\$1\" sh /tmp/vok-root/setup.sh; fi" \
    --customize-hook="rm -rf \"\$1/tmp/vok-root\""
fi
# The packages downloaded are of no use once the root is made; the lists
# stay, so that apt in the root (autopkgtest's) knows what is installed and
# need not reach the archive.
set -- "$@" --customize-hook='rm -f "$1"/var/cache/apt/archives/*.deb'
if ! mmdebstrap "$@" "$suite" "$cache/$name.new.tar" "$mirror" >"$log" 2>&1; then
  rm -rf "$cache/$name.new.tar"
  # An archive this machine cannot reach is its lack, not the package's.
  if grep -Eqi "could not resolve|temporary failure|failed to fetch|unable to connect|connection (failed|refused|timed out)|no route" "$log"; then
    skip "mmdebstrap cannot reach $mirror for $suite: $(grep -Ei 'resolve|fail|unable|connection|route' "$log" | head -n 3)"
  fi
  tail -n 40 "$log" >&2
  echo "debian_root: mmdebstrap could not make the $suite root $name (the whole log is $log)" >&2
  exit 1
fi
mv -f "$cache/$name.new.tar" "$tarball"
echo "$recipe" >"$tarball.recipe"
echo "$tarball"
