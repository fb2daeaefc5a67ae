#!/bin/sh
# Builds vok's Debian package as a packager would, with dpkg-buildpackage
# in a copy of the source of its own, so that neither the source tree nor
# the build directories in it are touched: the package, its .changes,
# .buildinfo and debug symbols land in OUT.  The copy holds what git
# tracks, and the files not yet added that git does not ignore; outside a
# git tree, everything but the build directories.  With HOST_ARCH (arm64,
# armhf) the package is for that architecture, built with Debian's cross
# compiler: dpkg-buildpackage -a, whose debhelper hands CMake the compilers,
# the system and the pkg-config of that architecture.
#
# Usage: build_package.sh SOURCE_DIR OUT [HOST_ARCH]
set -eu
source=$1
out=$2
host_arch=${3:-}

rm -rf "$out"
mkdir -p "$out/vok"
if git -C "$source" rev-parse --show-toplevel >/dev/null 2>&1; then
  (cd "$source" && git ls-files -z --cached --others --exclude-standard |
    xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
    tar --null -T - -cf -) | tar -xf - -C "$out/vok"
else
  (cd "$source" && tar --exclude='./build*' --exclude='./obj-*' -cf - .) | tar -xf - -C "$out/vok"
fi
(cd "$out/vok" && dpkg-buildpackage ${host_arch:+-a "$host_arch"} -b -us -uc) >"$out/build.log" 2>&1 || {
  tail -n 60 "$out/build.log" >&2
  echo "dpkg-buildpackage failed; the whole log is $out/build.log" >&2
  exit 1
}
