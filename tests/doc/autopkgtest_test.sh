#!/bin/sh
# The package's own tests (debian/tests) as Debian runs them: autopkgtest
# installs the built package into a Debian 12 root of its own and runs
# them there, against the installed programs.  The root is made by
# mmdebstrap and kept in the cache (tests/doc/debian_root.sh), and each run
# takes a fresh copy of it, entered with chroot in a mount namespace of its
# own; the tests only read the clocks.  Where the root cannot be made here
# the test is skipped (exit status 77).
#
# Usage: autopkgtest_test.sh SOURCE_DIR VERSION
set -eu
source=$1
version=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/vok-autopkgtest.XXXXXX)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "$*" >&2
  exit 1
}

command -v autopkgtest >/dev/null 2>&1 || fail "autopkgtest is not installed (scripts/test installs it)"
# autopkgtest unpacks the tests with dpkg-dev and lists the package for apt
# with apt-utils; the tests ask for bash-completion.
tarball=$("$here/debian_root.sh" bookworm-autopkgtest bookworm dpkg-dev,apt-utils,bash-completion) || exit $?

DEB_BUILD_PROFILES=nocheck DEB_BUILD_OPTIONS=nocheck "$here/build_package.sh" "$source" "$work/package" ||
  fail "the package build failed"
deb="$work/package/vok_${version}_$(dpkg --print-architecture).deb"
dpkg-source -x "$work/package/vok_${version}.dsc" "$work/source" >/dev/null 2>&1 || fail "dpkg-source -x failed"
root="$work/root"
mkdir "$root"
tar -xf "$tarball" -C "$root"
status=0
unshare --mount --fork sh -c 'mount -t proc proc "$1/proc" && mount --rbind /dev "$1/dev" && shift &&
  exec autopkgtest --output-dir "$1" "$2" "$3/" -- chroot "$4"' sh \
  "$root" "$work/out" "$deb" "$work/source" "$root" >"$work/autopkgtest.log" 2>&1 || status=$?
# The tests' own lines, and autopkgtest's verdict.
grep -E '^(ok|skipped|FAIL): ' "$work/autopkgtest.log" || true
grep -E '^installed-vok +' "$work/autopkgtest.log" || true
if [ "$status" -ne 0 ] || ! grep -Eq '^installed-vok +PASS' "$work/autopkgtest.log"; then
  tail -n 40 "$work/autopkgtest.log" >&2
  fail "autopkgtest exited $status"
fi
