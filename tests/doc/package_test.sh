#!/bin/sh
# Builds the Debian package twice with dpkg-buildpackage, as a packager
# would (tests/doc/build_package.sh), once with its unit tests and once
# without (nocheck), and checks what the package is: the two builds byte
# for byte the same, lintian -I --pedantic with no error or warning and
# every other tag explained in the README (tests/doc/lintian_tags.sh),
# hardening-check, its control fields, its files and links, its documents,
# its bash completion, its systemd units (systemd-analyze verify and
# security) and its maintainer scripts: dpkg --root installs, upgrades,
# enables, removes, reinstalls and purges it in a scratch root, with the
# scripts run outside it (DPKG_ROOT), and the purge leaves the host's
# /var/lib/vok alone.  Then the packaged vok and manual page run from an
# unpacked copy (read-only commands only: this machine's clocks are not
# ours to set).
#
# Usage: package_test.sh SOURCE_DIR VERSION
set -eu
source=$1
version=$2
work=$(mktemp -d /tmp/vok-package.XXXXXX)
host_marker=
host_state_made=
cleanup() {
  [ -z "$host_marker" ] || rm -f "$host_marker"
  [ -z "$host_state_made" ] || rmdir /var/lib/vok 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "$*" >&2
  exit 1
}

for tool in dpkg-buildpackage dh lintian hardening-check systemd-analyze systemctl deb-systemd-helper dpkg-deb bash setpriv; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool is not installed (scripts/test installs it)"
done

# Two builds in two directories, at the changelog's date (which
# dpkg-buildpackage takes as SOURCE_DATE_EPOCH): the same bytes, though the
# paths differ, and though the second leaves the tests out (nocheck), which
# must not change what the package holds.
epoch=$(cd "$source" && dpkg-parsechangelog -STimestamp)
export SOURCE_DATE_EPOCH="$epoch"
"$(dirname "$0")/build_package.sh" "$source" "$work/one" || fail "the first package build failed"
DEB_BUILD_PROFILES=nocheck DEB_BUILD_OPTIONS=nocheck "$(dirname "$0")/build_package.sh" "$source" "$work/second-build" ||
  fail "the second package build, without its tests, failed"
arch=$(dpkg --print-architecture)
deb="$work/one/vok_${version}_${arch}.deb"
[ -f "$deb" ] || fail "no $deb; dpkg-buildpackage made: $(ls "$work/one")"
for file in "vok_${version}_${arch}.deb" "vok-dbgsym_${version}_${arch}.deb" "vok_${version}.dsc" "vok_${version}.tar.xz"; do
  cmp "$work/one/$file" "$work/second-build/$file" ||
    fail "two builds with SOURCE_DATE_EPOCH=$epoch made different $file"
done

# The first build ran the unit tests, and they passed; the second did not
# build them.
for test in unit_tests simulated_backend_tests e2e_tests; do
  grep -q "^running $test\$" "$work/one/build.log" || fail "the package build did not run $test"
  grep -q "^running $test\$" "$work/second-build/build.log" && fail "the nocheck build ran $test"
done
[ "$(grep -c '^\[  PASSED  \] [0-9]* tests\.$' "$work/one/build.log")" -eq 3 ] ||
  fail "the build's tests did not all pass: $(grep -E '^\[  (PASSED|FAILED)' "$work/one/build.log")"

# The package build compiled what the package holds, with dpkg-buildflags'
# flags, and neither vok-sim nor the tests.
grep -q -- '-fstack-protector-strong' "$work/one/build.log" || fail "the build did not use dpkg-buildflags' CXXFLAGS"
grep -q -- '-Wl,-z,relro' "$work/one/build.log" || fail "the build did not use dpkg-buildflags' LDFLAGS"
built=$(find "$work/second-build/vok" -type f \( -name vok-sim -o -name '*_tests' \))
[ -z "$built" ] || fail "the nocheck build built what the package does not hold: $built"

# lintian of the source and the binaries, down to the pedantic and
# informational tags: no error, no warning, and every other tag explained,
# in debian/vok.lintian-overrides (with a reason) or in the README.
grep -q '^# ' "$source/debian/vok.lintian-overrides" || fail "debian/vok.lintian-overrides gives no reason"
lintian -I --pedantic "$work/one/vok_${version}_${arch}.changes" >"$work/lintian.txt" 2>"$work/lintian.err" ||
  fail "lintian failed: $(cat "$work/lintian.txt" "$work/lintian.err")"
"$(dirname "$0")/lintian_tags.sh" bookworm "$source/README.md" "$work/lintian.txt" || exit 1

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = vok ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), not $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[ "$(field Section)" = utils ] || fail "Section: $(field Section)"
grep -qx 'Architecture: linux-any' "$work/one/vok_${version}.dsc" ||
  fail "the source package is not for Linux alone: $(grep '^Architecture' "$work/one/vok_${version}.dsc")"
# The C++ runtime linked in is recorded, as the source package of the
# build machine's libstdc++.a and libgcc.a (gcc's, one version of it).
gcc=$(for library in libstdc++.a libgcc.a; do
  dpkg-query -W -f='${source:Package} (= ${source:Version})\n' "$(dpkg-query -S "$(g++ -print-file-name=$library)" | sed 's/: .*//')"
done | sort -u)
case $gcc in
  gcc-*" (= "*")") ;;
  *) fail "this machine's libstdc++.a and libgcc.a come from no one gcc source: $gcc" ;;
esac
[ "$(field Static-Built-Using)" = "$gcc" ] || fail "Static-Built-Using: '$(field Static-Built-Using)', expected '$gcc'"
# Debian 12's debhelper copies the field into the debug symbols' package
# (unstable's leaves it out), and the build leaves debhelper's own files
# as debhelper made them: there it names the same sources.
dbgsym_static=$(dpkg-deb -f "$work/one/vok-dbgsym_${version}_${arch}.deb" Static-Built-Using)
[ "$dbgsym_static" = "$gcc" ] ||
  fail "the debug symbols' package's Static-Built-Using: '$dbgsym_static', expected debhelper's copy '$gcc'"
if grep -n 'debian/\.debhelper' "$source/debian/rules"; then fail "debian/rules reaches into debhelper's own files"; fi
description=$(field Description)
summary=$(printf '%s\n' "$description" | head -n 1)
[ -n "$summary" ] || fail "no summary line in Description"
[ "$(printf '%s\n' "$description" | wc -l)" -gt 1 ] || fail "Description has no long text"
if printf '%s\n' "$description" | awk 'length > 80 { bad = 1 } END { exit !bad }'; then
  fail "Description has lines over 80 characters"
fi

# The paths, modes and link targets: sizes change with every change of the
# source.  The units are where Debian 12's dh_installsystemd and systemd look.
contents=$(dpkg-deb -c "$deb" | awk '{ line = $1 " " $6; if (NF > 6) line = line " " $7 " " $8; print line }' | LC_ALL=C sort -k2)
expected='drwxr-xr-x ./
drwxr-xr-x ./lib/
drwxr-xr-x ./lib/systemd/
drwxr-xr-x ./lib/systemd/system/
-rw-r--r-- ./lib/systemd/system/vok-drift.service
-rw-r--r-- ./lib/systemd/system/vok-drift.timer
drwxr-xr-x ./usr/
drwxr-xr-x ./usr/bin/
lrwxrwxrwx ./usr/bin/vok -> ../lib/vok/vok
drwxr-xr-x ./usr/lib/
drwxr-xr-x ./usr/lib/vok/
-rwxr-xr-x ./usr/lib/vok/vok
-rwxr-xr-x ./usr/lib/vok/vok-ntp-check
lrwxrwxrwx ./usr/lib/vok/vok.dat -> /var/lib/vok/vok.dat
drwxr-xr-x ./usr/share/
drwxr-xr-x ./usr/share/bash-completion/
drwxr-xr-x ./usr/share/bash-completion/completions/
-rw-r--r-- ./usr/share/bash-completion/completions/vok
drwxr-xr-x ./usr/share/doc/
drwxr-xr-x ./usr/share/doc/vok/
-rw-r--r-- ./usr/share/doc/vok/README.md.gz
-rw-r--r-- ./usr/share/doc/vok/changelog.gz
-rw-r--r-- ./usr/share/doc/vok/copyright
drwxr-xr-x ./usr/share/lintian/
drwxr-xr-x ./usr/share/lintian/overrides/
-rw-r--r-- ./usr/share/lintian/overrides/vok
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

# hardening-check passes each program: PIE, stack protector, fortified
# functions, read-only relocations, and bind-now for vok-ntp-check (vok's
# start-up target rules it out for vok: debian/rules).  Debian 12's
# dpkg-buildflags gives no control-flow protection (dpkg 1.22 adds it, and
# stack clash protection, which this hardening-check reports but does not
# require), so that one is not asked for.
hardening-check --nocfprotection --nobindnow "$root/usr/lib/vok/vok" >"$work/hardening.txt" 2>&1 ||
  fail "hardening-check: $(cat "$work/hardening.txt")"
hardening-check --nocfprotection "$root/usr/lib/vok/vok-ntp-check" >"$work/hardening.txt" 2>&1 ||
  fail "hardening-check: $(cat "$work/hardening.txt")"

# Installed-Size is what the files take, as dpkg-gencontrol counts it: each
# file's size in KiB, rounded up, one KiB for each link and directory, and
# the maintainer scripts (of the control archive, not the control file and
# the sums, which debhelper writes after the count).
size=$(dpkg-deb -c "$deb" | awk '{ if ($1 ~ /^-/) total += int(($3 + 1023) / 1024); else total += 1 } END { print total }')
dpkg-deb -e "$deb" "$work/control"
control=$(find "$work/control" -type f ! -name control ! -name md5sums -printf '%s\n' | awk '{ total += int(($1 + 1023) / 1024) } END { print total + 1 }')
size=$((size + control))
[ "$(field Installed-Size)" = "$size" ] || fail "Installed-Size: $(field Installed-Size), the files take $size KiB"

# The C library comes from the system, the C++ runtime is linked in, and
# Depends (from dpkg-shlibdeps) names the C library.
for program in vok vok-ntp-check; do
  needed=$(readelf -d "$root/usr/lib/vok/$program" | awk '/\(NEEDED\)/ { print $NF }' | tr -d '[]' | tr '\n' ' ')
  case " $needed " in
    *" libc.so.6 "*) ;;
    *) fail "the packaged $program does not load the C library; it needs: $needed" ;;
  esac
  case "$needed" in
    *libstdc++* | *libgcc_s*) fail "the packaged $program loads the C++ runtime: $needed" ;;
  esac
done
case "$(field Depends)" in
  *libc6*) ;;
  *) fail "Depends: '$(field Depends)' lacks libc6, though vok loads the C library" ;;
esac

# Compressed as Debian wants: gzip -9 (XFL 2) with no name (FLG 0) and no
# time (MTIME 0).
for file in "$doc/changelog.gz" "$doc/README.md.gz" "$root/usr/share/man/man1/vok.1.gz"; do
  header=$(od -An -tx1 -N9 "$file" | tr -d ' \n')
  [ "$header" = 1f8b08000000000002 ] || fail "$file is not compressed with gzip -9n: header $header"
done

# The changelog: debian/changelog, one entry, this version's, on the release
# date of the banner.
changelog=$(gzip -dc "$doc/changelog.gz")
[ "$changelog" = "$(cat "$source/debian/changelog")" ] || fail "the packaged changelog is not debian/changelog"
release=$("$vok" "-?" 2>&1 | sed -n 's/^Version .*, released \(.*\)$/\1/p' || true)
[ -n "$release" ] || fail "the packaged vok -? names no release date"
release_rfc=$(LC_ALL=C date -u -d "$release" '+%a, %d %b %Y 00:00:00 +0000')
[ "$(printf '%s\n' "$changelog" | head -n 1)" = "vok ($version) unstable; urgency=medium" ] ||
  fail "the changelog's first line: $(printf '%s\n' "$changelog" | head -n 1)"
[ "$(printf '%s\n' "$changelog" | tail -n 1)" = " -- $(field Maintainer)  $release_rfc" ] ||
  fail "the changelog's trailer: '$(printf '%s\n' "$changelog" | tail -n 1)', expected ' -- $(field Maintainer)  $release_rfc'"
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
gzip -dc "$doc/README.md.gz" | cmp - "$source/README.md" || fail "the packaged README is not the source's"

# systemd checks both units offline, against the standard targets of this
# machine and the packaged manual page that they name.
units="$work/units"
cp -a "$root" "$units"
# What the service runs beside vok, which every system has.
mkdir -p "$units/bin"
cp -L /bin/sh /bin/rm "$units/bin/"
for dir in /lib/systemd/system /usr/lib/systemd/system; do
  for unit in "$dir"/*.target "$dir"/*.slice; do
    [ ! -e "$unit" ] || cp -Ln "$unit" "$units/lib/systemd/system/"
  done
done
MANPATH="$units/usr/share/man" systemd-analyze verify --root="$units" vok-drift.service vok-drift.timer \
  >"$work/verify.txt" 2>&1 || fail "systemd-analyze verify: $(cat "$work/verify.txt")"
[ ! -s "$work/verify.txt" ] || fail "systemd-analyze verify complained: $(cat "$work/verify.txt")"
service="$root/lib/systemd/system/vok-drift.service"
# vok -q -d, or vok -q -r where the check left its mark, and the mark
# taken away after that run.
start='/bin/sh -c '"'"'if [ -e "$$1" ]; then echo "vok-drift: NTP kept the system clock since the last run: a new interval starts here (vok -q -r)"; exec "$$2" -q -r; fi; exec "$$2" -q -d'"'"' vok-drift /var/lib/vok/ntp-kept /usr/bin/vok'
[ "$(sed -n 's/^ExecStart=//p' "$service")" = "$start" ] ||
  fail "the service does not run /usr/bin/vok -q -d, or -q -r after a held run: $(grep '^ExecStart=' "$service")"
grep -qx 'ExecStartPost=/bin/rm -f /var/lib/vok/ntp-kept' "$service" || fail "the service does not take the mark away"
# The conditions, in this order: inside the sandbox, whether vok could set
# the clock there; with full privileges, whether an NTP client keeps it,
# leaving the mark where one does.
conditions=$(sed -n 's/^ExecCondition=//p' "$service" | tr '\n' '|')
[ "$conditions" = "/usr/lib/vok/vok-ntp-check --may-set-clock|+/usr/lib/vok/vok-ntp-check --mark /var/lib/vok/ntp-kept|" ] ||
  fail "the service's conditions: $conditions"
grep -qx 'ConditionCapability=CAP_SYS_TIME' "$service" || fail "the service runs where systemd lacks CAP_SYS_TIME"
grep -qx 'ConditionVirtualization=!container' "$service" || fail "the service runs in a container"
grep -qx 'ConditionPathExists=/var/lib/vok/vok.dat' "$service" || fail "the service does not wait for the calibration"
grep -qx 'ReadWritePaths=/var/lib/vok' "$service" || fail "the service may not write /var/lib/vok"
# Exactly the time-of-day codes count as success: 0 (always), 1 to 143.
success=$(sed -n 's/^SuccessExitStatus=//p' "$service" | tr ' ' '\n' | sort -n | tr '\n' ' ')
[ "$success" = "$(seq 1 143 | tr '\n' ' ')" ] || fail "SuccessExitStatus lists: $success"
# systemd skips the service for a condition's status of 1 to 254 that is no
# success status, and SuccessExitStatus covers the conditions too: the
# packaged check's skip, seen where it must skip (no CAP_SYS_TIME), is none
# of them.
skip=0
setpriv --bounding-set=-sys_time --inh-caps=-all "$root/usr/lib/vok/vok-ntp-check" --may-set-clock >"$work/skip.txt" ||
  skip=$?
[ "$skip" -ge 1 ] && [ "$skip" -le 254 ] || fail "vok-ntp-check without CAP_SYS_TIME exited $skip: $(cat "$work/skip.txt")"
case " $success " in
  *" $skip "*) fail "vok-ntp-check's skip, $skip, counts as the service's success: systemd would run vok all the same" ;;
esac
grep -q '^\[Install\]' "$service" && fail "the service has an [Install] section: only the timer is enabled"

# Locked down to what vok -d uses: systemd's own rating of the service.
systemd-analyze security --offline=yes --root="$units" vok-drift.service >"$work/security.txt" 2>&1 ||
  fail "systemd-analyze security: $(cat "$work/security.txt")"
exposure=$(sed -n 's/^.*Overall exposure level for vok-drift.service: \([0-9.]*\) .*$/\1/p' "$work/security.txt")
[ -n "$exposure" ] || fail "systemd-analyze security gave no rating: $(cat "$work/security.txt")"
awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' ||
  fail "systemd-analyze security rates vok-drift.service $exposure, above 2.0: $(cat "$work/security.txt")"
echo "systemd-analyze security: vok-drift.service exposure $exposure"
grep -qx 'CapabilityBoundingSet=CAP_SYS_TIME' "$service" || fail "the service may hold more than CAP_SYS_TIME"
grep -qx 'DevicePolicy=closed' "$service" || fail "the service's device policy is not closed"
grep -qx 'DeviceAllow=char-rtc rw' "$service" || fail "the service may not use the RTC"
grep -q '^ProtectClock=yes' "$service" && fail "ProtectClock=yes would keep the service from setting the clock"

# dpkg in a scratch root, its maintainer scripts run on this machine with
# DPKG_ROOT naming the root, as dpkg --force-script-chrootless does.  The
# host's /var/lib/vok gets a marker that the purge must leave alone.
system="$work/system"
mkdir -p "$system/var/lib/dpkg/info" "$system/var/lib/dpkg/updates"
: >"$system/var/lib/dpkg/status"
if [ ! -d /var/lib/vok ]; then
  mkdir -p /var/lib/vok
  host_state_made=yes
fi
host_marker=$(mktemp /var/lib/vok/package-test-marker.XXXXXX)
# Debian 12's debhelper asks a running systemd to reload and to start an
# enabled timer without looking at DPKG_ROOT: on a machine that runs
# systemd those requests would reach its own, so here they reach stand-ins
# that only log them.
stubs="$work/stubs"
mkdir "$stubs"
for tool in systemctl deb-systemd-invoke; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$work/running-system.log" >"$stubs/$tool"
  chmod 755 "$stubs/$tool"
done
dpkg_in() {
  PATH="$stubs:$PATH" dpkg --root="$system" --force-script-chrootless --force-depends "$@" >>"$work/dpkg.log" 2>&1
}
wants="$system/etc/systemd/system/timers.target.wants/vok-drift.timer"
# expect_timer WHAT enabled|disabled: the state of the timer's enable link.
expect_timer() {
  if [ -L "$wants" ]; then state=enabled; else state=disabled; fi
  [ "$state" = "$2" ] || fail "$1: the timer is $state, not $2"
}
dpkg_in -i "$deb" || fail "dpkg -i: $(cat "$work/dpkg.log")"
[ -d "$system/var/lib/vok" ] || fail "the install made no /var/lib/vok"
expect_timer "a first install" disabled
printf 'calibration.' >"$system/var/lib/vok/vok.dat"
dpkg_in -i "$deb" || fail "dpkg -i over the installed package: $(cat "$work/dpkg.log")"
[ "$(cat "$system/var/lib/vok/vok.dat")" = calibration. ] || fail "the upgrade lost the calibration"
[ -L "$system/usr/lib/vok/vok.dat" ] || fail "the upgrade left no link /usr/lib/vok/vok.dat"
expect_timer "an upgrade of a disabled timer" disabled
systemctl --root="$system" enable vok-drift.timer >>"$work/dpkg.log" 2>&1 || fail "systemctl --root enable: $(cat "$work/dpkg.log")"
expect_timer "systemctl --root enable" enabled
dpkg_in -i "$deb" || fail "dpkg -i over the installed package: $(cat "$work/dpkg.log")"
expect_timer "an upgrade of an enabled timer" enabled
dpkg_in -r vok || fail "dpkg -r: $(cat "$work/dpkg.log")"
[ "$(cat "$system/var/lib/vok/vok.dat")" = calibration. ] || fail "the removal lost the calibration"
[ ! -e "$system/usr/lib/vok/vok" ] || fail "the removal left /usr/lib/vok/vok"
dpkg_in -i "$deb" || fail "dpkg -i after dpkg -r: $(cat "$work/dpkg.log")"
expect_timer "a reinstall of an enabled timer" enabled
systemctl --root="$system" disable vok-drift.timer >>"$work/dpkg.log" 2>&1 || fail "systemctl --root disable: $(cat "$work/dpkg.log")"
dpkg_in -r vok || fail "dpkg -r: $(cat "$work/dpkg.log")"
dpkg_in -i "$deb" || fail "dpkg -i after dpkg -r: $(cat "$work/dpkg.log")"
expect_timer "a reinstall of a disabled timer" disabled
systemctl --root="$system" enable vok-drift.timer >>"$work/dpkg.log" 2>&1 || fail "systemctl --root enable: $(cat "$work/dpkg.log")"
dpkg_in -P vok || fail "dpkg -P: $(cat "$work/dpkg.log")"
[ ! -e "$system/var/lib/vok" ] || fail "the purge left /var/lib/vok: $(ls -A "$system/var/lib/vok")"
expect_timer "a purge" disabled
dpkg_in -i "$deb" || fail "dpkg -i after dpkg -P: $(cat "$work/dpkg.log")"
expect_timer "an install after a purge" disabled
dpkg_in -P vok || fail "dpkg -P: $(cat "$work/dpkg.log")"
left=$(cd "$system" && find . ! -type d ! -path './var/lib/dpkg/*' | LC_ALL=C sort)
[ -z "$left" ] || fail "the purge left in the root: $left"
[ -f "$host_marker" ] || fail "purging the scratch root removed the host's $host_marker"
if grep -Ei 'warning|error' "$work/dpkg.log" | grep -v 'dependency problems\|depends on libc6\|libc6 is not installed' |
  grep -v "directory '/var/lib' not empty" | grep -q .; then
  fail "dpkg complained: $(cat "$work/dpkg.log")"
fi

# The bash completion, as bash-completion loads it for the command vok:
# the option letters, the selectors after -e, nothing for a time or a date.
completion="$root/usr/share/bash-completion/completions/vok"
complete_word() {
  bash --norc -c '. "$1" && COMP_WORDS=(vok "$2") && COMP_CWORD=1 && { _vok; echo "${COMPREPLY[*]}"; }' - "$completion" "$1"
}
[ "$(bash --norc -c '. "$1" && complete -p vok' - "$completion")" = "complete -F _vok vok" ] ||
  fail "the completion does not complete vok"
while IFS='|' read -r word expected; do
  got=$(complete_word "$word") || fail "the completion failed on '$word'"
  [ "$got" = "$expected" ] || fail "the completion of '$word': '$got', expected '$expected'"
done <<'EOF'
-|-a -b -c -y -t -s -k -n -r -m -d -v -q -e
-t|-t
-e|-eh -em -es -eD -ed -eM -ey -eY
-qe|-qeh -qem -qes -qeD -qed -qeM -qey -qeY
-x|
12:|
EOF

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
