#!/bin/sh
# Builds the Debian package in an unstable chroot from the same debian/ as
# on Debian 12, as Debian's own build machines would (tests/doc/build_package.sh
# chrooted), with the unit tests, and checks what unstable makes of it:
# lintian -I --pedantic of unstable with no error or warning and every
# other tag explained in the README, the units where unstable's systemd.pc
# puts them (/usr/lib/systemd/system, as the merged /usr wants), the unit
# tests run by the build, and Static-Built-Using naming the gcc whose C++
# runtime the chroot linked in.  The chroot is made by mmdebstrap and kept
# in the cache (tests/doc/debian_root.sh); where it cannot be made here the
# test is skipped (exit status 77).
#
# Usage: unstable_package_test.sh SOURCE_DIR VERSION
set -eu
source=$1
version=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/vok-unstable.XXXXXX)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "$*" >&2
  exit 1
}

# The chroot holds what debian/control asks for, besides lintian: a change of
# the build dependencies makes it again.
mkdir -p "$work/recipe/debian"
cp "$source/debian/control" "$work/recipe/debian/"
cat >"$work/recipe/setup.sh" <<'EOF'
set -e
apt-get build-dep -y /tmp/vok-root
EOF
tarball=$("$here/debian_root.sh" unstable-build unstable build-essential,lintian "$work/recipe") || exit $?

root="$work/root"
mkdir "$root"
tar -xf "$tarball" -C "$root"
in_root() { unshare --mount --fork sh -c 'mount -t proc proc "$1/proc" && shift && exec chroot "$@"' sh "$root" "$root" "$@"; }

export SOURCE_DATE_EPOCH="$(cd "$source" && dpkg-parsechangelog -STimestamp)"
arch=$(in_root dpkg --print-architecture)
out="$root/build"
VOK_BUILD_ROOT="$root" "$here/build_package.sh" "$source" "$out" || fail "the package build in unstable failed"
deb="$out/vok_${version}_${arch}.deb"
[ -f "$deb" ] || fail "no $deb; the build made: $(ls "$out")"

# The build ran the unit tests: each program's summary, and no failure.
for test in unit_tests simulated_backend_tests e2e_tests; do
  grep -q "^running $test\$" "$out/build.log" || fail "the build in unstable did not run $test"
done
[ "$(grep -c '^\[  PASSED  \] [0-9]* tests\.$' "$out/build.log")" -eq 3 ] ||
  fail "the build's tests did not all pass: $(grep -E '^\[  (PASSED|FAILED)' "$out/build.log")"

in_root lintian -I --pedantic "/build/vok_${version}_${arch}.changes" >"$work/lintian.txt" 2>"$work/lintian.err" ||
  fail "lintian failed: $(cat "$work/lintian.txt" "$work/lintian.err")"
"$here/lintian_tags.sh" unstable "$source/README.md" "$work/lintian.txt"

# Where unstable's systemd.pc puts the units, and nothing under /lib.
units=$(dpkg-deb -c "$deb" | awk '{ print $6 }' | grep 'vok-drift\.' | LC_ALL=C sort | tr '\n' ' ')
[ "$units" = "./usr/lib/systemd/system/vok-drift.service ./usr/lib/systemd/system/vok-drift.timer " ] ||
  fail "the units in the unstable package: $units"
if dpkg-deb -c "$deb" | awk '{ print $6 }' | grep -q '^\./lib/'; then
  fail "the unstable package has files under /lib: $(dpkg-deb -c "$deb" | grep ' \./lib/')"
fi

# Static-Built-Using names the source of the chroot's libstdc++.a, as dpkg
# knows it there.
library=$(in_root g++ -print-file-name=libstdc++.a)
gcc=$(in_root sh -c 'dpkg-query -W -f="\${source:Package} (= \${source:Version})" "$(dpkg-query -S "$1" | sed "s/: .*//")"' sh "$library")
case $gcc in
  gcc-*" (= "*")") ;;
  *) fail "the chroot's $library comes from no gcc source: $gcc" ;;
esac
static=$(dpkg-deb -f "$deb" Static-Built-Using)
[ "$static" = "$gcc" ] || fail "Static-Built-Using: '$static', expected '$gcc'"
[ -z "$(dpkg-deb -f "$out/vok-dbgsym_${version}_${arch}.deb" Static-Built-Using)" ] ||
  fail "the debug symbols' package has a Static-Built-Using field"
echo "unstable: $(basename "$deb"), Static-Built-Using: $static"
