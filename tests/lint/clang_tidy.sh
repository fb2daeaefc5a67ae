#!/usr/bin/env bash
# Runs clang-tidy 14 with the checks of .clang-tidy over every file of the
# program (src/) in the build's compile database, and fails on any finding.
# The tests are left out: their helpers and GoogleTest's macros would want
# exceptions of their own, and the checks are there for the program.
set -euo pipefail
top=$1
build=$2
for tool in clang-tidy-14 run-clang-tidy-14; do
  if ! command -v "$tool" >/dev/null; then
    echo "clang_tidy: $tool is not installed (Debian 12: apt-get install clang-tidy-14)" >&2
    exit 1
  fi
done
if [ ! -f "$build/compile_commands.json" ]; then
  echo "clang_tidy: $build has no compile_commands.json" >&2
  exit 1
fi
files=$(grep -c "\"file\": \"$top/src/" "$build/compile_commands.json" || true)
if [ "$files" -eq 0 ]; then
  echo "clang_tidy: the compile database of $build names no file of $top/src" >&2
  exit 1
fi
jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! run-clang-tidy-14 -clang-tidy-binary "$(command -v clang-tidy-14)" -p "$build" -j "$jobs" -quiet \
  "^$top/src/" >"$log" 2>&1; then
  # Only the findings and their notes; run-clang-tidy also echoes each command.
  sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -Ev '^[^ ]*clang-tidy-14 | warnings? generated\.$|^Suppressed |^Use -header-filter' >&2
  echo "clang_tidy: findings above (the checks: $top/.clang-tidy)" >&2
  exit 1
fi
echo "clang_tidy: $files files of src/ pass the checks of .clang-tidy"
