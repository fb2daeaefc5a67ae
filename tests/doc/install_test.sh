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

cmake --install "$build" --prefix "$root" >"$root.log" 2>&1 || {
  cat "$root.log" >&2
  rm -f "$root.log"
  fail "cmake --install failed"
}
# systemd reads no units under this prefix, and the install says so.
grep -q "^-- Not installing vok-drift.service and vok-drift.timer: systemd reads no units under $root " "$root.log" ||
  fail "the install did not say that it leaves the units out: $(cat "$root.log")"
rm -f "$root.log"

listing=$(cd "$root" && find . ! -type d -printf '%y %p %l\n' | sed 's/ $//' | LC_ALL=C sort -k2)
expected="l ./bin/vok ../lib/vok/vok
f ./lib/vok/vok
f ./lib/vok/vok-ntp-check
l ./lib/vok/vok.dat $root/var/lib/vok/vok.dat
f ./share/doc/vok/README.md
f ./share/doc/vok/copyright
f ./share/man/man1/vok.1"
[ "$listing" = "$expected" ] || fail "installed files:
$listing
expected:
$expected"
# The state directory is made, empty: the calibration is vok's to start.
[ -d "$root/var/lib/vok" ] || fail "no state directory $root/var/lib/vok"
[ -z "$(ls -A "$root/var/lib/vok")" ] || fail "the state directory is not empty: $(ls -A "$root/var/lib/vok")"
cmp "$build/vok" "$root/lib/vok/vok"
cmp "$build/vok-ntp-check" "$root/lib/vok/vok-ntp-check"
cmp "$build/vok.1" "$root/share/man/man1/vok.1"

# The banner and the manual page's header name the project's one version.
status=0
"$root/bin/vok" "-?" >"$root/usage" 2>&1 || status=$?
if [ "$status" -ne 255 ] || ! grep -q "^Version $version, released " "$root/usage"; then
  echo "installed vok -? exited $status and printed:" >&2
  cat "$root/usage" >&2
  exit 1
fi
if ! grep -q "^\.TH VOK 1 [0-9-]* \"vok $version\" " "$root/share/man/man1/vok.1"; then
  echo "the manual page's header does not name version $version:" >&2
  grep '^\.TH' "$root/share/man/man1/vok.1" >&2
  exit 1
fi

# Through the link the installed vok finds no calibration yet: the link
# into the empty state directory dangles, which counts as none.
"$root/bin/vok" -v >"$root/view" 2>&1 || true
[ "$(cat "$root/view")" = "Calibration has not been started." ] ||
  fail "installed vok -v printed: $(cat "$root/view")"

# Where systemd looks for the prefix, the units go there and name this
# prefix's program, condition and state directory: a staged install of the
# prefixes /usr/local and /usr (DESTDIR, as packagers use it), and of any
# prefix into a unit directory given when configuring; systemd (offline,
# with this machine's own targets) accepts them.
stage="$root/stage"
usr_units=$(sed -n 's/^VOK_SYSTEMD_USR_UNIT_DIR:INTERNAL=//p' "$build/CMakeCache.txt")
[ -n "$usr_units" ] || usr_units=$(pkg-config --variable=systemdsystemunitdir systemd 2>/dev/null || echo /usr/lib/systemd/system)
for case in "/usr/local /usr/local/lib/systemd/system /usr/local/var/lib/vok" "/usr $usr_units /var/lib/vok"; do
  set -- $case
  prefix=$1 units=$2 state=$3
  rm -rf "$stage"
  DESTDIR="$stage" cmake --install "$build" --prefix "$prefix" >"$root/install.log" 2>&1 ||
    fail "DESTDIR=$stage cmake --install --prefix $prefix: $(cat "$root/install.log")"
  service="$stage$units/vok-drift.service"
  [ -f "$service" ] && [ -f "$stage$units/vok-drift.timer" ] ||
    fail "a $prefix install put no units in $units: $(cd "$stage" && find . -name 'vok-drift.*')"
  [ "$(cd "$stage" && find . -name 'vok-drift.*' | wc -l)" -eq 2 ] ||
    fail "a $prefix install put units elsewhere too: $(cd "$stage" && find . -name 'vok-drift.*')"
  case $(sed -n 's/^ExecStart=//p' "$service") in
    "/bin/sh -c '"*" vok-drift $state/ntp-kept $prefix/bin/vok") ;;
    *) fail "the $prefix service does not run $prefix/bin/vok, minding $state/ntp-kept: $(grep '^ExecStart=' "$service")" ;;
  esac
  grep -qx "ExecStartPost=/bin/rm -f $state/ntp-kept" "$service" || fail "the $prefix service does not take $state/ntp-kept away"
  [ "$(sed -n 's/^ExecCondition=//p' "$service" | tr '\n' '|')" = "$prefix/lib/vok/vok-ntp-check --may-set-clock|+$prefix/lib/vok/vok-ntp-check --mark $state/ntp-kept|" ] ||
    fail "the $prefix service does not ask $prefix/lib/vok/vok-ntp-check: $(grep '^ExecCondition' "$service")"
  grep -qx "ConditionPathExists=$state/vok.dat" "$service" || fail "the $prefix service does not wait for $state/vok.dat"
  grep -qx "ReadWritePaths=$state" "$service" || fail "the $prefix service may not write $state"
  mkdir -p "$stage/usr/lib/systemd/system" "$stage/bin"
  # What the service runs beside vok, which every system has.
  cp -L /bin/sh /bin/rm "$stage/bin/"
  for dir in /lib/systemd/system /usr/lib/systemd/system; do
    for unit in "$dir"/*.target "$dir"/*.slice; do
      [ ! -e "$unit" ] || cp -Ln "$unit" "$stage/usr/lib/systemd/system/"
    done
  done
  MANPATH="$stage$prefix/share/man" systemd-analyze verify --root="$stage" vok-drift.service vok-drift.timer \
    >"$root/verify" 2>&1 || fail "systemd-analyze verify: $(cat "$root/verify")"
  [ ! -s "$root/verify" ] || fail "systemd-analyze verify complained: $(cat "$root/verify")"
done
