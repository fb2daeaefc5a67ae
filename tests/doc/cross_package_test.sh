#!/bin/sh
# Builds vok's Debian package for arm64 and armhf with Debian's cross
# compilers (dpkg-buildpackage -a, tests/doc/build_package.sh) beside the
# one for this machine, and checks what each ARM package is: its
# architecture, the same paths, modes and links as this machine's package,
# programs for that ARM processor, the C library in Depends, and lintian
# -I --pedantic with no tag but those of debian/vok.lintian-overrides.  The
# armhf programs must count time in 64 bits: they take the C library's
# 64-bit time functions, and none of the 32-bit ones.  Nothing built here
# runs on this machine.
#
# Usage: cross_package_test.sh SOURCE_DIR VERSION
set -eu
source=$1
version=$2

fail() {
  echo "$*" >&2
  exit 1
}

# Without a cross compiler, or without dpkg knowing the architecture, there
# is no package for it to build: skipped, not failed.
for pair in arm64:aarch64-linux-gnu armhf:arm-linux-gnueabihf; do
  arch=${pair%%:*}
  triplet=${pair#*:}
  if ! command -v "$triplet-g++" >/dev/null 2>&1; then
    echo "skipped: $triplet-g++ is not installed, so there is no $arch package to build"
    exit 77
  fi
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    echo "skipped: dpkg has no foreign architecture $arch (dpkg --add-architecture $arch)"
    exit 77
  fi
done
for tool in dpkg-buildpackage dh lintian dpkg-deb file readelf; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool is not installed (scripts/test installs it)"
done
# dpkg-shlibdeps reads the C library of the package's architecture, and
# CMake asks that architecture's pkg-config where the units go.
for arch in arm64 armhf; do
  for package in "libc6:$arch" "pkgconf:$arch"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      fail "$package is not installed (scripts/test installs it)"
  done
done

work=$(mktemp -d /tmp/vok-cross-package.XXXXXX)
trap 'rm -rf "$work"' EXIT
SOURCE_DATE_EPOCH=$(cd "$source" && dpkg-parsechangelog -STimestamp)
export SOURCE_DATE_EPOCH

# The three builds at once, each in a copy of the source of its own; this
# machine's only to compare with, so without its tests (nocheck), which
# package_test.sh runs.
native=$(dpkg --print-architecture)
pids=
for arch in "$native" arm64 armhf; do
  if [ "$arch" = "$native" ]; then host=; else host=$arch; fi
  DEB_BUILD_PROFILES=nocheck DEB_BUILD_OPTIONS=nocheck \
    "$(dirname "$0")/build_package.sh" "$source" "$work/$arch" "$host" >"$work/$arch.out" 2>&1 &
  pids="$pids $!:$arch"
done
for entry in $pids; do
  wait "${entry%%:*}" || fail "the ${entry#*:} package build failed: $(tail -n 60 "$work/${entry#*:}.out")"
done

# Paths, modes and link targets, as tests/doc/package_test.sh lists them.
contents() {
  dpkg-deb -c "$1" | awk '{ line = $1 " " $6; if (NF > 6) line = line " " $7 " " $8; print line }' | LC_ALL=C sort -k2
}
native_contents=$(contents "$work/$native/vok_${version}_${native}.deb")

for pair in "arm64:aarch64-linux-gnu:ELF 64-bit LSB pie executable, ARM aarch64,:/lib/ld-linux-aarch64.so.1" \
  "armhf:arm-linux-gnueabihf:ELF 32-bit LSB pie executable, ARM, EABI5 :/lib/ld-linux-armhf.so.3"; do
  arch=${pair%%:*}
  rest=${pair#*:}
  triplet=${rest%%:*}
  rest=${rest#*:}
  kind=${rest%%:*}
  interpreter=${rest#*:}
  deb="$work/$arch/vok_${version}_${arch}.deb"
  [ -f "$deb" ] || fail "no $deb; dpkg-buildpackage made: $(ls "$work/$arch")"

  # The cross build is debhelper's, with dpkg-buildflags' flags for that
  # architecture, and built neither vok-sim nor the tests.
  grep -q -- "-DCMAKE_CXX_COMPILER=$triplet-g" "$work/$arch/build.log" || fail "debhelper did not give CMake $triplet-g++"
  grep -q -- '-fstack-protector-strong' "$work/$arch/build.log" || fail "the $arch build did not use dpkg-buildflags' CXXFLAGS"
  grep -q -- '-Wl,-z,relro' "$work/$arch/build.log" || fail "the $arch build did not use dpkg-buildflags' LDFLAGS"
  built=$(find "$work/$arch/vok" -type f \( -name vok-sim -o -name '*_tests' \))
  [ -z "$built" ] || fail "the $arch package build built what the package does not hold: $built"

  [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$arch: Architecture: $(dpkg-deb -f "$deb" Architecture)"
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$arch: Version: $(dpkg-deb -f "$deb" Version)"
  case "$(dpkg-deb -f "$deb" Depends)" in
    *libc6*) ;;
    *) fail "$arch: Depends: '$(dpkg-deb -f "$deb" Depends)' lacks libc6" ;;
  esac
  cross_contents=$(contents "$deb")
  [ "$cross_contents" = "$native_contents" ] || fail "the $arch package holds:
$cross_contents
the $native package:
$native_contents"

  # What lintian says of the binaries, as of this machine's own: only the
  # tags that the README explains for Debian 12.
  lintian -I --pedantic "$work/$arch/vok_${version}_${arch}.changes" >"$work/lintian.txt" 2>"$work/lintian.err" ||
    fail "lintian on the $arch package failed: $(cat "$work/lintian.txt" "$work/lintian.err")"
  "$(dirname "$0")/lintian_tags.sh" bookworm "$source/README.md" "$work/lintian.txt" >/dev/null ||
    fail "lintian on the $arch package: $(cat "$work/lintian.txt")"

  root="$work/$arch/root"
  mkdir "$root"
  dpkg-deb -x "$deb" "$root"
  for program in vok vok-ntp-check; do
    path="$root/usr/lib/vok/$program"
    description=$(file -b "$path")
    case "$description" in
      "$kind"*"interpreter $interpreter,"*) ;;
      *) fail "the $arch package's $program is: $description" ;;
    esac
    needed=$(readelf -d "$path" | awk '/\(NEEDED\)/ { print $NF }' | tr -d '[]' | tr '\n' ' ')
    case " $needed " in
      *" libc.so.6 "*) ;;
      *) fail "the $arch package's $program does not load the C library; it needs: $needed" ;;
    esac
    case "$needed" in
      *libstdc++* | *libgcc_s*) fail "the $arch package's $program loads the C++ runtime: $needed" ;;
    esac
  done
done

# armhf: the C library's time64 entry points (glibc names them with a
# 64), and none of the 32-bit functions that they replace.  Plain ioctl is
# left out: the static C++ runtime, built without 64-bit time, calls it for
# the kernel's entropy count, which carries no time, while vok's own calls
# take __ioctl_time64.  poll has no 64-bit form: it takes milliseconds.
symbols=$(readelf --dyn-syms -W "$work/armhf/root/usr/lib/vok/vok" | awk '$7 == "UND" { sub(/@.*/, "", $8); print $8 }')
for wanted in __clock_adjtime64 __clock_gettime64 __localtime64_r __stat64_time64 __ioctl_time64; do
  printf '%s\n' "$symbols" | grep -qx "$wanted" ||
    fail "the armhf vok does not take $wanted: it was not built with 64-bit time; it takes: $symbols"
done
old=$(printf '%s\n' "$symbols" | grep -Ex 'clock_settime|clock_gettime|clock_nanosleep|time|gettimeofday|settimeofday|localtime_r|gmtime_r|mktime|timegm|stat|fstat|lstat|fstatat|stat64|fstat64|lstat64|fstatat64|fcntl|fcntl64|adjtimex|clock_adjtime|timerfd_settime|timerfd_gettime|select|pselect|ppoll|nanosleep|utimensat|futimens' || true)
[ -z "$old" ] || fail "the armhf vok takes the 32-bit time functions: $old"
ntp_symbols=$(readelf --dyn-syms -W "$work/armhf/root/usr/lib/vok/vok-ntp-check" | awk '$7 == "UND" { sub(/@.*/, "", $8); print $8 }')
old=$(printf '%s\n' "$ntp_symbols" | grep -Ex 'adjtimex|ntp_gettime|ntp_adjtime|clock_gettime|time|stat|fstat' || true)
[ -z "$old" ] || fail "the armhf vok-ntp-check takes the 32-bit time functions: $old"
