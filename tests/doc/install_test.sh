#!/bin/sh
# Installs the build into a fresh prefix and checks that exactly what the
# package holds arrives there, laid out under that prefix (never vok-sim,
# which drives the tests only): the program in lib/vok with bin/vok a link
# to it, the calibration link into the prefix's state directory, the manual
# page, the documents and the systemd units, which systemd accepts.  The
# installed vok is the program just built.
set -eu
build=$1
version=$2
root=$(mktemp -d /tmp/vok-install.XXXXXX)
trap 'rm -rf "$root"' EXIT

fail() {
  echo "$*" >&2
  exit 1
}

# The packager's identity signs the changelog; a cache variable outranks the
# environment.
maintainer=$(sed -n 's/^VOK_PACKAGE_MAINTAINER:STRING=//p' "$build/CMakeCache.txt")
[ -n "$maintainer" ] || maintainer='vok test <vok-test@example.org>'
DEBFULLNAME='vok test' DEBEMAIL=vok-test@example.org cmake --install "$build" --prefix "$root" >"$root.log" 2>&1 || {
  cat "$root.log" >&2
  rm -f "$root.log"
  fail "cmake --install failed"
}
rm -f "$root.log"

listing=$(cd "$root" && find . ! -type d -printf '%y %p %l\n' | sed 's/ $//' | LC_ALL=C sort -k2)
expected="l ./bin/vok ../lib/vok/vok
f ./lib/systemd/system/vok-drift.service
f ./lib/systemd/system/vok-drift.timer
f ./lib/vok/vok
l ./lib/vok/vok.dat $root/var/lib/vok/vok.dat
f ./share/doc/vok/README.md
f ./share/doc/vok/changelog.gz
f ./share/doc/vok/copyright
f ./share/man/man1/vok.1.gz"
[ "$listing" = "$expected" ] || fail "installed files:
$listing
expected:
$expected"
# The state directory is made, empty: the calibration is vok's to start.
[ -d "$root/var/lib/vok" ] || fail "no state directory $root/var/lib/vok"
[ -z "$(ls -A "$root/var/lib/vok")" ] || fail "the state directory is not empty: $(ls -A "$root/var/lib/vok")"
cmp "$build/vok" "$root/lib/vok/vok"
gzip -dc "$root/share/man/man1/vok.1.gz" | cmp - "$build/vok.1"
gzip -dc "$root/share/doc/vok/changelog.gz" | tail -n 1 | grep -q "^ -- $maintainer  " ||
  fail "the changelog is not signed by $maintainer: $(gzip -dc "$root/share/doc/vok/changelog.gz" | tail -n 1)"

# The banner and the manual page's header name the project's one version.
status=0
"$root/bin/vok" "-?" >"$root/usage" 2>&1 || status=$?
if [ "$status" -ne 255 ] || ! grep -q "^Version $version, released " "$root/usage"; then
  echo "installed vok -? exited $status and printed:" >&2
  cat "$root/usage" >&2
  exit 1
fi
if ! gzip -dc "$root/share/man/man1/vok.1.gz" | grep -q "^\.TH VOK 1 [0-9-]* \"vok $version\" "; then
  echo "the manual page's header does not name version $version:" >&2
  gzip -dc "$root/share/man/man1/vok.1.gz" | grep '^\.TH' >&2
  exit 1
fi

# Through the link the installed vok finds no calibration yet: the link
# into the empty state directory dangles, which counts as none.
"$root/bin/vok" -v >"$root/view" 2>&1 || true
[ "$(cat "$root/view")" = "Calibration has not been started." ] ||
  fail "installed vok -v printed: $(cat "$root/view")"

# The units name this prefix's program and state directory, and systemd
# (offline, with this machine's own targets) accepts them.
service="$root/lib/systemd/system/vok-drift.service"
grep -qx "ExecStart=$root/bin/vok -q -d" "$service" || fail "the service does not run $root/bin/vok -q -d"
grep -qx "ConditionPathExists=$root/var/lib/vok/vok.dat" "$service" || fail "the service does not wait for $root/var/lib/vok/vok.dat"
grep -qx "ReadWritePaths=$root/var/lib/vok" "$service" || fail "the service may not write $root/var/lib/vok"
MANPATH="$root/share/man" systemd-analyze verify "$service" "$root/lib/systemd/system/vok-drift.timer" \
  >"$root/verify" 2>&1 || fail "systemd-analyze verify: $(cat "$root/verify")"
[ ! -s "$root/verify" ] || fail "systemd-analyze verify complained: $(cat "$root/verify")"
