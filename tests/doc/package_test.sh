#!/bin/sh
# Builds the Debian package of this build directory, checks its name, its
# control fields and its contents, then unpacks it into a scratch root and
# runs what it holds: the packaged vok (read-only commands only: this
# machine's clocks are not ours to set) and the packaged manual page.
set -eu
build=$1
version=$2
work=$(mktemp -d /tmp/vok-package.XXXXXX)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "$*" >&2
  exit 1
}

# Into a directory of our own, so that a package the user made in the build
# directory is neither overwritten nor mistaken for ours.
(cd "$build" && cpack -G DEB -B "$work/out") >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log" >&2
  fail "cpack -G DEB failed"
}
arch=$(dpkg --print-architecture)
deb="$work/out/vok_${version}_${arch}.deb"
[ -f "$deb" ] || fail "no $deb; cpack made: $(ls "$work/out")"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = vok ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), not $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[ "$(field Section)" = utils ] || fail "Section: $(field Section)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
description=$(field Description)
summary=$(printf '%s\n' "$description" | head -n 1)
[ -n "$summary" ] || fail "no summary line in Description"
[ "$(printf '%s\n' "$description" | wc -l)" -gt 1 ] || fail "Description has no long text"
if printf '%s\n' "$description" | awk 'length > 80 { bad = 1 } END { exit !bad }'; then
  fail "Description has lines over 80 characters"
fi

# The paths only: sizes and dates change with every build.
contents=$(dpkg-deb -c "$deb" | awk '{ print $1, $NF }')
expected='drwxr-xr-x ./usr/
drwxr-xr-x ./usr/bin/
-rwxr-xr-x ./usr/bin/vok
drwxr-xr-x ./usr/share/
drwxr-xr-x ./usr/share/man/
drwxr-xr-x ./usr/share/man/man1/
-rw-r--r-- ./usr/share/man/man1/vok.1'
[ "$contents" = "$expected" ] || fail "package contents:
$contents
expected:
$expected"

root="$work/root"
mkdir "$root"
dpkg-deb -x "$deb" "$root"
vok="$root/usr/bin/vok"

# Depends comes from dpkg-shlibdeps: what the packaged vok loads at run time,
# so nothing for a static vok and at least the C library for a dynamic one.
depends=$(dpkg-deb -f "$deb" Depends)
needed=$(readelf -d "$vok" | awk '/\(NEEDED\)/ { print $NF }')
if [ -z "$needed" ]; then
  [ -z "$depends" ] || fail "Depends: '$depends' for a vok that loads no shared library"
else
  case "$depends" in
    *libc6*) ;;
    *) fail "Depends: '$depends' lacks libc6, though vok loads $(echo $needed)" ;;
  esac
fi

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
page="$root/usr/share/man/man1/vok.1"
MANWIDTH=80 man -l "$page" >"$work/page.txt" 2>"$work/page.err" || fail "man -l failed: $(cat "$work/page.err")"
[ ! -s "$work/page.err" ] || fail "man -l complained: $(cat "$work/page.err")"
grep -q '^NAME' "$work/page.txt" || fail "the rendered page has no NAME section"
grep -Eq '^ +vok +- +show +and +set' "$work/page.txt" || fail "the rendered page names no vok"
tail -n 1 "$work/page.txt" | grep -q "vok $version" || fail "the rendered page's footer: $(tail -n 1 "$work/page.txt")"
