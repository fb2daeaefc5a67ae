#!/bin/sh
# Lints the manual page with both formatters that read it: any message at
# all, from either, is a failure.
set -u
page=$1
status=0
for tool in mandoc groff; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "$tool is not installed (scripts/test installs it)" >&2
    exit 1
  fi
done
if [ ! -s "$page" ]; then
  echo "no manual page at $page" >&2
  exit 1
fi
out=$(mandoc -T lint -W style "$page" 2>&1) || status=1
if [ -n "$out" ]; then printf 'mandoc -T lint:\n%s\n' "$out" >&2; status=1; fi
out=$(groff -man -ww -z "$page" 2>&1) || status=1
if [ -n "$out" ]; then printf 'groff -man -ww -z:\n%s\n' "$out" >&2; status=1; fi
exit $status
