#!/usr/bin/env bash
# Puts Debian's current amd64 kernel into DIR as DIR/vmlinux, for qemu only:
# the package is downloaded and unpacked, never installed on this machine.
# The kernel is kept between runs and fetched again only when Debian's
# package has moved on.  Usage: fetch-kernel.sh DIR; exit status 77 when
# there is no qemu to boot it.
set -euo pipefail
dir=${1:?usage: fetch-kernel.sh DIR}
# Without qemu no kernel is needed, and the boots skip themselves too.
if ! command -v qemu-system-x86_64 >/dev/null; then
  echo "SKIPPED: qemu-system-x86_64 is not installed (Debian package qemu-system-x86)"
  exit 77
fi
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

# Several builds may share the directory; one fetch at a time.
exec 9>"$dir/.lock"
flock 9

refresh_lists() {
  echo "fetch-kernel: refreshing the package lists"
  if [ "$(id -u)" -eq 0 ]; then
    apt-get update -qq
  else
    sudo -n apt-get update -qq
  fi
}

# The metapackage names the kernel package of the day.
resolve() {
  package=$(apt-cache depends linux-image-amd64 2>/dev/null |
    awk '$1 == "Depends:" && $2 ~ /^linux-image-[0-9]/ { print $2; exit }')
  [ -n "$package" ] || return 1
  version=$(apt-cache show --no-all-versions "$package" 2>/dev/null | awk '$1 == "Version:" { print $2; exit }')
  [ -n "$version" ]
}

if ! resolve; then
  if [ -s "$dir/vmlinux" ]; then
    echo "fetch-kernel: no package lists; keeping the kernel of $(cat "$dir/stamp" 2>/dev/null)"
    exit 0
  fi
  refresh_lists
  resolve || { echo "fetch-kernel: no package linux-image-amd64 in the package lists" >&2; exit 1; }
fi

wanted="$package $version"
if [ -s "$dir/vmlinux" ] && [ "$(cat "$dir/stamp" 2>/dev/null)" = "$wanted" ]; then
  echo "fetch-kernel: $wanted already here"
  exit 0
fi

work=$(mktemp -d "$dir/fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "fetch-kernel: downloading $wanted"
# A machine whose lists are stale no longer finds the file on the mirror.
if ! (cd "$work" && apt-get download -q "$package=$version" 2>"$work/download.log"); then
  refresh_lists
  resolve
  wanted="$package $version"
  (cd "$work" && apt-get download -q "$package=$version") || {
    cat "$work/download.log" >&2
    echo "fetch-kernel: cannot download $package" >&2
    exit 1
  }
fi

deb=$(ls "$work"/*.deb)
dpkg-deb --fsys-tarfile "$deb" | tar -xO --wildcards './boot/vmlinuz-*' >"$work/vmlinuz"
rm -f "$deb"

# The image is a compressed kernel behind a small decompressor; under
# software emulation that decompression alone takes seconds of every boot.
# qemu boots the bare ELF kernel directly (its PVH entry point), so unpack
# it once here.  Should that fail, the compressed image still boots.
offset=$(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' "$work/vmlinuz" | cut -d: -f1 | sed -n 1p || true)
if [ -n "$offset" ] &&
  tail -c +"$((offset + 1))" "$work/vmlinuz" >"$work/payload.xz" &&
  xz --single-stream -dc "$work/payload.xz" >"$work/vmlinux" 2>/dev/null &&
  [ "$(od -An -tx1 -N4 "$work/vmlinux" | tr -d ' ')" = 7f454c46 ]; then
  echo "fetch-kernel: unpacked the kernel from its compressed image"
else
  echo "fetch-kernel: cannot unpack the kernel; booting the compressed image"
  mv "$work/vmlinuz" "$work/vmlinux"
fi
mv -f "$work/vmlinux" "$dir/vmlinux"
echo "$wanted" >"$dir/stamp"
echo "fetch-kernel: $wanted ready in $dir"
