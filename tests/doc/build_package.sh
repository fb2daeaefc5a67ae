#!/bin/sh
# Builds vok's Debian package as a packager would, with dpkg-buildpackage
# in a copy of the source of its own, so that neither the source tree nor
# the build directories in it are touched: the source package, the binary
# package, their .changes, .buildinfo and debug symbols land in OUT.  The
# build runs the unit tests unless DEB_BUILD_PROFILES (or
# DEB_BUILD_OPTIONS) says nocheck.  The copy holds what git
# tracks, and the files not yet added that git does not ignore; outside a
# git tree, everything but the build directories.  With HOST_ARCH (arm64,
# armhf) the package is for that architecture, built with Debian's cross
# compiler: dpkg-buildpackage -a, whose debhelper hands CMake the compilers,
# the system and the pkg-config of that architecture; the tests of such a
# build could not run here, so it is built without them (the nocheck
# profile, which also leaves out their build dependencies), and as binaries
# only.  With VOK_BUILD_ROOT, the root of another Debian system (the
# unstable chroot of unstable_package_test.sh) in which OUT lies, the build
# runs chrooted there, with that system's tools and build dependencies.
#
# The build runs VOK_JOBS jobs at once (default: nproc), as
# dpkg-buildpackage's parallel= tells debhelper; without it, debhelper
# builds one file at a time.
#
# Usage: [VOK_BUILD_ROOT=ROOT] [VOK_JOBS=N] build_package.sh SOURCE_DIR OUT [HOST_ARCH]
set -eu
source=$1
out=$2
host_arch=${3:-}
root=${VOK_BUILD_ROOT:-}
jobs=${VOK_JOBS:-$(nproc)}

rm -rf "$out"
mkdir -p "$out/vok"
if git -C "$source" rev-parse --show-toplevel >/dev/null 2>&1; then
  (cd "$source" && git ls-files -z --cached --others --exclude-standard |
    xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
    tar --null -T - -cf -) | tar -xf - -C "$out/vok"
else
  (cd "$source" && tar --exclude='./build*' --exclude='./obj-*' -cf - .) | tar -xf - -C "$out/vok"
fi
if [ -n "$host_arch" ]; then
  set -- -J"$jobs" -a "$host_arch" -b -Pnocheck
else
  set -- -J"$jobs"
fi
if [ -n "$root" ]; then
  # A mount namespace of its own gives the chroot its /proc and keeps it
  # from this machine's mount table.
  case $out in
    "$root"/*) ;;
    *) echo "build_package: $out does not lie in $root" >&2; exit 1 ;;
  esac
  set -- unshare --mount --fork sh -c 'mount -t proc proc "$1/proc" && shift && exec chroot "$@"' sh \
    "$root" "$root" sh -c 'cd "$1" && shift && exec dpkg-buildpackage "$@" -us -uc' sh "${out#"$root"}/vok" "$@"
else
  set -- sh -c 'cd "$1" && shift && exec dpkg-buildpackage "$@" -us -uc' sh "$out/vok" "$@"
fi
"$@" >"$out/build.log" 2>&1 || {
  tail -n 60 "$out/build.log" >&2
  echo "dpkg-buildpackage failed; the whole log is $out/build.log" >&2
  exit 1
}
