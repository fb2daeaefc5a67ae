#!/bin/sh
# Every message vok's sources can print is listed under DIAGNOSTICS in the
# manual page: the "vok: <what failed>:" of each failure, each reason that
# a clock refuses a value for, and the messages of their own.
#
#   diagnostics_test.sh SOURCE_DIR MANUAL_PAGE
set -u
src=$1
page=$2
[ -s "$page" ] || { echo "no manual page at $page" >&2; exit 1; }
# The section as plain text, near enough: roff's escapes for the hyphen and
# the double quote put back.
section=$(awk '/^\.SH DIAGNOSTICS/ { on = 1; next } /^\.SH / { on = 0 } on' "$page" |
  sed -e 's/\\-/-/g' -e 's/\\(dq/"/g')
[ -n "$section" ] || { echo "the manual page has no DIAGNOSTICS section" >&2; exit 1; }

missing=0
listed() {
  case $section in
    *"$1"*) ;;
    *) echo "not under DIAGNOSTICS: $1"; missing=$((missing + 1)) ;;
  esac
}

# What failed: the literals that open "vok: <what>: <why>", up to the first
# formatted field.  vok-sim alone says "cannot start" (no state file), and
# it is never installed.
whats=$(grep -rhoE '"(cannot [^"%]*|set the system clock, but not the RTC)' "$src" | sed 's/^"//' | sort -u)
[ -n "$whats" ] || { echo "found no messages in $src" >&2; exit 1; }
echo "$whats" | while IFS= read -r what; do
  [ "$what" = "cannot start" ] && continue
  case $section in
    *"vok: $what"*) ;;
    *) echo "not under DIAGNOSTICS: vok: $what" ;;
  esac
done | grep . && missing=1

# The reasons a clock refuses a value for.
reasons=$(grep -hoE 'return " [^"]+";' "$src/clock/clock_refusal.cpp" | sed -e 's/^return " //' -e 's/";$//')
[ -n "$reasons" ] || { echo "found no refusal reasons in $src/clock/clock_refusal.cpp" >&2; exit 1; }
echo "$reasons" | while IFS= read -r reason; do
  case $section in
    *"$reason"*) ;;
    *) echo "not under DIAGNOSTICS: ... $reason" ;;
  esac
done | grep . && missing=1

# Whole messages of their own.
for message in "It would help to specify a time and/or date." "vok: cannot run: out of memory" \
  "Unable to open calibration file" "Unable to create calibration file"; do
  listed "$message"
done
grep -rqF '"vok: cannot run: out of memory' "$src" || { echo "the out-of-memory message is gone from $src"; missing=1; }

[ "$missing" -eq 0 ] || exit 1
echo "every message of $src is under DIAGNOSTICS"
