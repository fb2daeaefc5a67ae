#!/bin/sh
# Makes the Debian package from a build directory of its own, as a packager
# would (cpack right after configuring), and checks what the package is:
# that cpack builds only what it holds and wants a maintainer, that lintian
# passes it, its control fields, its files and links, its documents and its
# systemd units.  Then dpkg installs, upgrades, removes and purges it in a
# scratch root, and the packaged vok and manual page run from an unpacked
# copy (read-only commands only: this machine's clocks are not ours to set).
#
# Usage: package_test.sh SOURCE_DIR VERSION
set -eu
source=$1
version=$2
work=$(mktemp -d /tmp/vok-package.XXXXXX)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "$*" >&2
  exit 1
}

for tool in lintian systemd-analyze dpkg-deb busybox; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool is not installed (scripts/test installs it)"
done

# No identity of anyone real: the test's packager is at example.org.
maintainer='vok test <vok-test@example.org>'
tree="$work/tree"
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-4}"
cmake -S "$source" -B "$tree" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$work/configure.log" 2>&1 || {
  cat "$work/configure.log" >&2
  fail "configuring $tree failed"
}

# Without a maintainer there is no package, and cpack says what is missing.
status=0
(cd "$tree" && env -u DEBFULLNAME -u DEBEMAIL cpack -G DEB -B "$work/none") >"$work/none.log" 2>&1 || status=$?
[ "$status" -ne 0 ] || fail "cpack made a package without a maintainer: $(ls "$work/none")"
grep -q 'the Debian package needs a maintainer: set DEBFULLNAME and DEBEMAIL' "$work/none.log" ||
  fail "cpack without a maintainer said: $(cat "$work/none.log")"

# Into a directory of our own, so that a package the user made is neither
# overwritten nor mistaken for ours.
(cd "$tree" && DEBFULLNAME='vok test' DEBEMAIL=vok-test@example.org cpack -G DEB -B "$work/out") \
  >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log" >&2
  fail "cpack -G DEB failed"
}
arch=$(dpkg --print-architecture)
deb="$work/out/vok_${version}_${arch}.deb"
[ -f "$deb" ] || fail "no $deb; cpack made: $(ls "$work/out")"

# cpack built the program, and none of the tests.
[ -x "$tree/vok" ] || fail "cpack did not build vok"
for target in vok-sim unit_tests e2e_tests document_examples_tests; do
  built=$(find "$tree" -name "$target" -type f)
  [ -z "$built" ] || fail "cpack built $target, which the package does not hold"
done

# Lintian's errors and warnings, and its notes on any override, all fail.
lintian --fail-on error,warning --display-level '>=warning' "$deb" >"$work/lintian.txt" 2>&1 || {
  cat "$work/lintian.txt" >&2
  fail "lintian rejects the package"
}
if grep -E '^[EWO]: ' "$work/lintian.txt" >/dev/null; then
  fail "lintian: $(cat "$work/lintian.txt")"
fi

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = vok ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), not $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[ "$(field Section)" = utils ] || fail "Section: $(field Section)"
[ "$(field Maintainer)" = "$maintainer" ] || fail "Maintainer: $(field Maintainer), not $maintainer"
description=$(field Description)
summary=$(printf '%s\n' "$description" | head -n 1)
[ -n "$summary" ] || fail "no summary line in Description"
[ "$(printf '%s\n' "$description" | wc -l)" -gt 1 ] || fail "Description has no long text"
if printf '%s\n' "$description" | awk 'length > 80 { bad = 1 } END { exit !bad }'; then
  fail "Description has lines over 80 characters"
fi

# The paths, modes and link targets: sizes and dates change with every build.
contents=$(dpkg-deb -c "$deb" | awk '{ line = $1 " " $6; if (NF > 6) line = line " " $7 " " $8; print line }')
expected='drwxr-xr-x ./usr/
drwxr-xr-x ./usr/bin/
lrwxrwxrwx ./usr/bin/vok -> ../lib/vok/vok
drwxr-xr-x ./usr/lib/
drwxr-xr-x ./usr/lib/systemd/
drwxr-xr-x ./usr/lib/systemd/system/
-rw-r--r-- ./usr/lib/systemd/system/vok-drift.service
-rw-r--r-- ./usr/lib/systemd/system/vok-drift.timer
drwxr-xr-x ./usr/lib/vok/
-rwxr-xr-x ./usr/lib/vok/vok
lrwxrwxrwx ./usr/lib/vok/vok.dat -> /var/lib/vok/vok.dat
drwxr-xr-x ./usr/share/
drwxr-xr-x ./usr/share/doc/
drwxr-xr-x ./usr/share/doc/vok/
-rw-r--r-- ./usr/share/doc/vok/README.md
-rw-r--r-- ./usr/share/doc/vok/changelog.gz
-rw-r--r-- ./usr/share/doc/vok/copyright
drwxr-xr-x ./usr/share/man/
drwxr-xr-x ./usr/share/man/man1/
-rw-r--r-- ./usr/share/man/man1/vok.1.gz
drwxr-xr-x ./var/
drwxr-xr-x ./var/lib/
drwxr-xr-x ./var/lib/vok/'
[ "$contents" = "$expected" ] || fail "package contents:
$contents
expected:
$expected"

root="$work/root"
mkdir "$root"
dpkg-deb -x "$deb" "$root"
vok="$root/usr/bin/vok"
doc="$root/usr/share/doc/vok"

# The C library comes from the system, the C++ runtime is linked in, and
# Depends (from dpkg-shlibdeps) names the C library.
needed=$(readelf -d "$root/usr/lib/vok/vok" | awk '/\(NEEDED\)/ { print $NF }' | tr -d '[]' | tr '\n' ' ')
case " $needed " in
  *" libc.so.6 "*) ;;
  *) fail "the packaged vok does not load the C library; it needs: $needed" ;;
esac
case "$needed" in
  *libstdc++* | *libgcc_s*) fail "the packaged vok loads the C++ runtime: $needed" ;;
esac
case "$(field Depends)" in
  *libc6*) ;;
  *) fail "Depends: '$(field Depends)' lacks libc6, though vok loads $needed" ;;
esac

# Compressed as Debian wants: gzip -9 (XFL 2) with no name (FLG 0) and no
# time (MTIME 0).
for file in "$doc/changelog.gz" "$root/usr/share/man/man1/vok.1.gz"; do
  header=$(od -An -tx1 -N9 "$file" | tr -d ' \n')
  [ "$header" = 1f8b08000000000002 ] || fail "$file is not compressed with gzip -9n: header $header"
done

# The changelog: one entry, this version's, signed by the packager on the
# release date of the banner.
changelog=$(gzip -dc "$doc/changelog.gz")
release=$("$vok" "-?" 2>&1 | sed -n 's/^Version .*, released \(.*\)$/\1/p' || true)
[ -n "$release" ] || fail "the packaged vok -? names no release date"
release_rfc=$(LC_ALL=C date -u -d "$release" '+%a, %d %b %Y 00:00:00 +0000')
[ "$(printf '%s\n' "$changelog" | head -n 1)" = "vok ($version) unstable; urgency=medium" ] ||
  fail "the changelog's first line: $(printf '%s\n' "$changelog" | head -n 1)"
[ "$(printf '%s\n' "$changelog" | tail -n 1)" = " -- $maintainer  $release_rfc" ] ||
  fail "the changelog's trailer: '$(printf '%s\n' "$changelog" | tail -n 1)', expected ' -- $maintainer  $release_rfc'"
[ "$(printf '%s\n' "$changelog" | grep -c '^vok (')" -eq 1 ] || fail "the changelog has more than one entry: $changelog"

# The copyright file in the machine-readable format, with the licence of the
# source's LICENSE word for word.
head -n 1 "$doc/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "the copyright file is not in the machine-readable format: $(head -n 1 "$doc/copyright")"
grep -qx 'Copyright: 2026 the vok developers' "$doc/copyright" || fail "the copyright file names no 2026 copyright"
grep -qx 'License: Expat' "$doc/copyright" || fail "the copyright file names no Expat (MIT) licence"
grep -qx 'Copyright (c) 2026 the vok developers' "$source/LICENSE" || fail "LICENSE names no 2026 copyright"
sed -n '/^Permission is hereby granted/,$p' "$source/LICENSE" >"$work/licence.txt"
sed -n '/^ Permission is hereby granted/,$p' "$doc/copyright" | sed 's/^ //; s/^\.$//' >"$work/copyright-licence.txt"
cmp -s "$work/licence.txt" "$work/copyright-licence.txt" ||
  fail "the copyright file's licence differs from LICENSE: $(diff "$work/licence.txt" "$work/copyright-licence.txt")"
cmp "$source/README.md" "$doc/README.md" || fail "the packaged README is not the source's"

# systemd checks both units offline, against the standard targets of this
# machine and the packaged manual page that they name.
units="$work/units"
cp -a "$root" "$units"
# (in /lib/systemd/system on a system whose /lib is not merged into /usr)
for dir in /lib/systemd/system /usr/lib/systemd/system; do
  for unit in "$dir"/*.target "$dir"/*.slice; do
    [ ! -e "$unit" ] || cp -L "$unit" "$units/usr/lib/systemd/system/"
  done
done
MANPATH="$units/usr/share/man" systemd-analyze verify --root="$units" vok-drift.service vok-drift.timer \
  >"$work/verify.txt" 2>&1 || fail "systemd-analyze verify: $(cat "$work/verify.txt")"
[ ! -s "$work/verify.txt" ] || fail "systemd-analyze verify complained: $(cat "$work/verify.txt")"
service="$root/usr/lib/systemd/system/vok-drift.service"
grep -qx 'ExecStart=/usr/bin/vok -q -d' "$service" || fail "the service does not run /usr/bin/vok -q -d"
grep -qx 'ConditionPathExists=/var/lib/vok/vok.dat' "$service" || fail "the service does not wait for the calibration"
# Exactly the time-of-day codes count as success: 0 (always), 1 to 143.
success=$(sed -n 's/^SuccessExitStatus=//p' "$service" | tr ' ' '\n' | sort -n | tr '\n' ' ')
[ "$success" = "$(seq 1 143 | tr '\n' ' ')" ] || fail "SuccessExitStatus lists: $success"
grep -q '^\[Install\]' "$service" && fail "the service has an [Install] section: only the timer is enabled"

# dpkg in a scratch root of its own (its maintainer scripts run chrooted
# there, with busybox as their shell): the install makes /var/lib/vok, an
# upgrade and a removal keep the calibration, a purge takes it away.
system="$work/system"
mkdir -p "$system/var/lib/dpkg/info" "$system/var/lib/dpkg/updates" "$system/bin"
: >"$system/var/lib/dpkg/status"
cp "$(command -v busybox)" "$system/bin/busybox"
for command in sh rm; do ln -s busybox "$system/bin/$command"; done
dpkg_in() { dpkg --root="$system" --force-depends --force-bad-path "$@" >>"$work/dpkg.log" 2>&1; }
dpkg_in -i "$deb" || fail "dpkg -i: $(cat "$work/dpkg.log")"
[ -d "$system/var/lib/vok" ] || fail "the install made no /var/lib/vok"
printf 'calibration.' >"$system/var/lib/vok/vok.dat"
dpkg_in -i "$deb" || fail "dpkg -i over the installed package: $(cat "$work/dpkg.log")"
[ "$(cat "$system/var/lib/vok/vok.dat")" = calibration. ] || fail "the upgrade lost the calibration"
[ -L "$system/usr/lib/vok/vok.dat" ] || fail "the upgrade left no link /usr/lib/vok/vok.dat"
dpkg_in -r vok || fail "dpkg -r: $(cat "$work/dpkg.log")"
[ "$(cat "$system/var/lib/vok/vok.dat")" = calibration. ] || fail "the removal lost the calibration"
[ ! -e "$system/usr/lib/vok/vok" ] || fail "the removal left /usr/lib/vok/vok"
dpkg_in -P vok || fail "dpkg -P: $(cat "$work/dpkg.log")"
[ ! -e "$system/var/lib/vok" ] || fail "the purge left /var/lib/vok: $(ls -A "$system/var/lib/vok")"

# -eh gives the hour of the real system clock; reading it sets nothing.
before=$(date +%-H)
status=0
"$vok" -q -eh >"$work/out.txt" 2>&1 || status=$?
after=$(date +%-H)
[ ! -s "$work/out.txt" ] || fail "vok -q -eh printed: $(cat "$work/out.txt")"
[ "$status" -eq "$before" ] || [ "$status" -eq "$after" ] ||
  fail "packaged vok -q -eh exited $status at hour $before"

status=0
"$vok" "-?" >"$work/usage.txt" 2>&1 || status=$?
[ "$status" -eq 255 ] || fail "packaged vok -? exited $status"
grep -q "^Version $version, released " "$work/usage.txt" || fail "packaged vok -? printed: $(cat "$work/usage.txt")"
grep -qx 'vok \[-abcytsknrmdvq\] \[-e?\] \[hh:\[mm\[:ss\]\]\] \[dd\[/mm\[/yy\[yy\]\]\]\]' "$work/usage.txt" ||
  fail "packaged vok -? shows no usage line"

# The packaged manual page renders, with the package's version in its footer.
page="$root/usr/share/man/man1/vok.1.gz"
MANWIDTH=80 man -l "$page" >"$work/page.txt" 2>"$work/page.err" || fail "man -l failed: $(cat "$work/page.err")"
[ ! -s "$work/page.err" ] || fail "man -l complained: $(cat "$work/page.err")"
grep -q '^NAME' "$work/page.txt" || fail "the rendered page has no NAME section"
grep -Eq '^ +vok +- +show +and +set' "$work/page.txt" || fail "the rendered page names no vok"
tail -n 1 "$work/page.txt" | grep -q "vok $version" || fail "the rendered page's footer: $(tail -n 1 "$work/page.txt")"
