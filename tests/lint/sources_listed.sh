#!/usr/bin/env bash
# Every source file of the program is named in CMakeLists.txt, in the
# library or program it belongs to.  The libraries are listed file by file,
# so that a file dropped into a folder joins no part it was not meant for; one
# that nobody listed would otherwise be left out of the build unseen.
set -euo pipefail
top=$1
cd "$top"
status=0
listed=$(sed 's/#.*//' CMakeLists.txt)
while IFS= read -r file; do
  if ! grep -Eq "(^|[[:space:](])${file//./\\.}([[:space:])]|$)" <<<"$listed"; then
    echo "sources_listed: $file is in no library or program of CMakeLists.txt" >&2
    status=1
  fi
done < <(find src -name '*.cpp' | sort)
[ "$status" -ne 0 ] || echo "sources_listed: every file of src/ is in a library or program of CMakeLists.txt"
exit "$status"
