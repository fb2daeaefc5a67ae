#!/bin/sh
# Checks what lintian -I --pedantic said of the package built on SUITE
# (bookworm or unstable): no error, no warning but one the README's row
# calls one ("| SUITE | `tag` | a warning: why |"), and every other tag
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

if grep -E '^E: ' "$output" >/dev/null; then
  fail "lintian on $suite gave errors:
$(cat "$output")"
fi
warned=$(sed -n 's/^W: [^ ]*\( [a-z]*\)\{0,1\}: \([^ ]*\).*/\2/p' "$output" | LC_ALL=C sort -u)
warnings_explained=$(sed -n "s/^| $suite | \`\([^\`]*\)\` | a warning: .*/\1/p" "$readme" | LC_ALL=C sort -u)
for tag in $warned; do
  printf '%s\n' "$warnings_explained" | grep -qx "$tag" ||
    fail "lintian on $suite warned of $tag, which the README does not explain as a warning:
$(cat "$output")"
done
# "I: vok source: tag details" and the like: the tag's name alone.
said=$(sed -n 's/^[IPXCW]: [^ ]*\( [a-z]*\)\{0,1\}: \([^ ]*\).*/\2/p' "$output" | LC_ALL=C sort -u)
explained=$(sed -n "s/^| $suite | \`\([^\`]*\)\` |.*/\1/p" "$readme" | LC_ALL=C sort -u)
unparsed=$(grep -Ev '^[IPXCW]: [^ ]+( [a-z]+)?: [^ ]+' "$output" | grep -Ev '^(N: .*)?$' || true)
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
