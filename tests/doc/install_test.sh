#!/bin/sh
# Installs the build into a fresh prefix and checks that exactly vok and its
# manual page arrive there (never vok-sim, which drives the tests only), and
# that the installed vok is the program just built.
set -eu
build=$1
version=$2
root=$(mktemp -d /tmp/vok-install.XXXXXX)
trap 'rm -rf "$root"' EXIT

cmake --install "$build" --prefix "$root" >/dev/null

listing=$(cd "$root" && find . -type f | sort)
expected='./bin/vok
./share/man/man1/vok.1'
if [ "$listing" != "$expected" ]; then
  printf 'installed files:\n%s\nexpected:\n%s\n' "$listing" "$expected" >&2
  exit 1
fi
cmp "$build/vok" "$root/bin/vok"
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
