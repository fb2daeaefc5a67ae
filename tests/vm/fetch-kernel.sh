#!/usr/bin/env bash
# Puts Debian's current kernel for ARCH (amd64, arm64 or armhf; amd64 when
# not given) into DIR as DIR/vmlinux, for qemu only, and for a foreign ARCH
# that architecture's busybox as DIR/busybox: the packages are downloaded
# and unpacked, never installed on this machine.  They are kept between
# runs and fetched again only when Debian's package has moved on.  Usage:
# fetch-kernel.sh DIR [ARCH]; exit status 77 when there is no qemu to boot
# the kernel, or the package lists lack a foreign ARCH (dpkg
# --add-architecture ARCH, then apt-get update; scripts/test does both).
set -euo pipefail
dir=${1:?usage: fetch-kernel.sh DIR [ARCH]}
arch=${2:-amd64}
case $arch in
  amd64) qemu=qemu-system-x86_64 qemu_package=qemu-system-x86 metapackage=linux-image-amd64 ;;
  arm64) qemu=qemu-system-aarch64 qemu_package=qemu-system-arm metapackage=linux-image-arm64 ;;
  armhf) qemu=qemu-system-arm qemu_package=qemu-system-arm metapackage=linux-image-armmp ;;
  *) echo "fetch-kernel: no kernel for architecture $arch" >&2; exit 1 ;;
esac
# Without qemu no kernel is needed, and the boots skip themselves too.
if ! command -v "$qemu" >/dev/null; then
  echo "SKIPPED: $qemu is not installed (Debian package $qemu_package)"
  exit 77
fi
native=$(dpkg --print-architecture)
qualifier=
if [ "$arch" != "$native" ]; then
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    echo "SKIPPED: dpkg does not know the architecture $arch (dpkg --add-architecture $arch; apt-get update)"
    exit 77
  fi
  qualifier=:$arch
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
  package=$(apt-cache depends "$metapackage$qualifier" 2>/dev/null |
    awk '$1 == "Depends:" && $2 ~ /^linux-image-[0-9]/ { sub(/:.*/, "", $2); print $2; exit }')
  [ -n "$package" ] || return 1
  version=$(apt-cache show --no-all-versions "$package$qualifier" 2>/dev/null | awk '$1 == "Version:" { print $2; exit }')
  [ -n "$version" ] || return 1
  [ -n "$qualifier" ] || return 0
  # A foreign guest brings its own busybox too; the build machine's cannot
  # run there.
  busybox_version=$(apt-cache show --no-all-versions "busybox-static$qualifier" 2>/dev/null |
    awk '$1 == "Version:" { print $2; exit }')
  [ -n "$busybox_version" ]
}

# The packages to download, as apt-get download names them.
wanted_packages() {
  echo "$package$qualifier=$version"
  [ -z "$qualifier" ] || echo "busybox-static$qualifier=$busybox_version"
}

if ! resolve; then
  if [ -s "$dir/vmlinux" ]; then
    echo "fetch-kernel: no package lists; keeping the kernel of $(cat "$dir/stamp" 2>/dev/null)"
    exit 0
  fi
  refresh_lists
  resolve || { echo "fetch-kernel: no package $metapackage$qualifier in the package lists" >&2; exit 1; }
fi

wanted=$(wanted_packages | tr '\n' ' ')
if [ -s "$dir/vmlinux" ] && [ "$(cat "$dir/stamp" 2>/dev/null)" = "$wanted" ]; then
  echo "fetch-kernel: $wanted already here"
  exit 0
fi

work=$(mktemp -d "$dir/fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "fetch-kernel: downloading $wanted"
# A machine whose lists are stale no longer finds the file on the mirror.
if ! (cd "$work" && apt-get download -q $(wanted_packages) 2>"$work/download.log"); then
  refresh_lists
  resolve
  wanted=$(wanted_packages | tr '\n' ' ')
  (cd "$work" && apt-get download -q $(wanted_packages) 2>"$work/download.log") || {
    cat "$work/download.log" >&2
    echo "fetch-kernel: cannot download $wanted" >&2
    exit 1
  }
fi

deb=$(ls "$work"/linux-image-*.deb)
dpkg-deb --fsys-tarfile "$deb" | tar -xO --wildcards './boot/vmlinuz-*' >"$work/vmlinuz"
rm -f "$deb"
if [ -n "$qualifier" ]; then
  deb=$(ls "$work"/busybox-static_*.deb)
  dpkg-deb --fsys-tarfile "$deb" | tar -xO ./bin/busybox >"$work/busybox"
  chmod 755 "$work/busybox"
  rm -f "$deb"
  mv -f "$work/busybox" "$dir/busybox"
  # The ARM kernels need no unpacking: arm64's is a bare Image, armhf's
  # zImage decompresses itself in a fraction of a second.
  mv -f "$work/vmlinuz" "$dir/vmlinux"
  echo "$wanted" >"$dir/stamp"
  echo "fetch-kernel: $wanted ready in $dir"
  exit 0
fi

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
