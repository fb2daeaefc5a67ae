#!/bin/sh
# Debian's piuparts on the package: in a fresh Debian 12 chroot made with
# debootstrap from Debian's archive, it installs the package with its
# dependencies, purges it and checks that nothing is left or changed.  Its
# upgrade test is left out: it upgrades from the version in the archive,
# which holds no vok (package_test.sh upgrades over the same version with
# dpkg).  piuparts warns of /usr/lib/vok/vok.dat, a link that dangles until
# vok -n makes the calibration file, and passes.
#
# Usage: piuparts_test.sh SOURCE_DIR VERSION [MIRROR]
set -eu
source=$1
version=$2
mirror=${3:-http://deb.debian.org/debian}
work=$(mktemp -d /tmp/vok-piuparts.XXXXXX)
trap 'rm -rf "$work"' EXIT

command -v piuparts >/dev/null 2>&1 || { echo "piuparts is not installed (scripts/test installs it)" >&2; exit 1; }
"$(dirname "$0")/build_package.sh" "$source" "$work/package"
deb="$work/package/vok_${version}_$(dpkg --print-architecture).deb"
mkdir "$work/piuparts"
if ! piuparts -d bookworm -m "$mirror" --no-upgrade-test -t "$work/piuparts" "$deb" >"$work/piuparts.log" 2>&1; then
  # A chroot that could not be made is this machine's lack, not the package's.
  if grep -q "debootstrap" "$work/piuparts.log" && ! grep -q "Installation of .* ok" "$work/piuparts.log" &&
    grep -Eqi "Failure trying to run|Couldn't download|Failed getting release file|Temporary failure" "$work/piuparts.log"; then
    echo "SKIPPED: debootstrap could not make a chroot from $mirror:"
    tail -n 20 "$work/piuparts.log"
    exit 77
  fi
  tail -n 80 "$work/piuparts.log" >&2
  exit 1
fi
grep -q 'PASS: Installation and purging test.' "$work/piuparts.log" || {
  tail -n 80 "$work/piuparts.log" >&2
  exit 1
}
grep -E 'INFO: PASS|ERROR' "$work/piuparts.log"
