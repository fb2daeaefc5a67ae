#!/bin/sh
# Checks what lintian -I --pedantic said of the package built on SUITE
# (bookworm or unstable): no error and no warning, and every other tag
# explained in the README's table of what lintian says ("| SUITE | `tag` |
# why |"), no more and no fewer; the tags of debian/vok.lintian-overrides,
# which lintian silences, are explained there.
#
# Usage: lintian_tags.sh SUITE README LINTIAN_OUTPUT
set -eu
suite=$1
readme=$2
output=$3

fail() {
  echo "$*" >&2
  exit 1
}

if grep -E '^[EW]: ' "$output" >/dev/null; then
  fail "lintian on $suite gave errors or warnings:
$(cat "$output")"
fi
# "I: vok source: tag details" and the like: the tag's name alone.
said=$(sed -n 's/^[IPXC]: [^ ]*\( [a-z]*\)\{0,1\}: \([^ ]*\).*/\2/p' "$output" | LC_ALL=C sort -u)
explained=$(sed -n "s/^| $suite | \`\([^\`]*\)\` |.*/\1/p" "$readme" | LC_ALL=C sort -u)
unparsed=$(grep -Ev '^[IPXC]: [^ ]+( [a-z]+)?: [^ ]+' "$output" | grep -Ev '^(N: .*)?$' || true)
[ -z "$unparsed" ] || fail "lintian on $suite said what this check cannot read:
$unparsed"
if [ "$said" != "$explained" ]; then
  fail "lintian on $suite gave the tags
${said:-(none)}
but the README explains
${explained:-(none)}
lintian's whole output:
$(cat "$output")"
fi
echo "lintian on $suite: ${said:-no tag}" | tr '\n' ' '
echo
