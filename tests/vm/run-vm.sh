#!/usr/bin/env bash
# Boots one small virtual machine and runs check groups inside it.
#
#   run-vm.sh --kernel FILE --helper FILE --work DIR --groups A,B,...
#             [--vok FILE] [--rtc-base YYYY-MM-DDThh:mm:ss] [--timeout SECONDS]
#             [--machine pc|pc,hpet=off] [--package DEB]
#
# The guest is Debian's kernel with an initramfs made here: busybox as its
# shell, vm_helper, vok with the libraries it loads, and the scripts of
# guest/ (init.sh as /init, the check groups in /checks); with --package,
# the files of that Debian package as dpkg would lay them out, with the
# libraries its programs load.  The machine is a
# PC under software emulation, whose MC146818 RTC starts at --rtc-base; the
# guest may set its clocks freely, since they are not this machine's.
#
# Exit status: 0 when every check passed, 77 when qemu cannot run here at all
# (ctest reports a skip), 1 otherwise.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

kernel= helper= work= groups= vok= package=
rtc_base=2030-06-15T10:00:00
limit=150
machine=pc
while [ $# -gt 0 ]; do
  case $1 in
    --kernel) kernel=$2 ;;
    --helper) helper=$2 ;;
    --work) work=$2 ;;
    --groups) groups=$2 ;;
    --vok) vok=$2 ;;
    --rtc-base) rtc_base=$2 ;;
    --timeout) limit=$2 ;;
    --machine) machine=$2 ;;
    --package) package=$2 ;;
    *) echo "run-vm: unknown argument $1" >&2; exit 1 ;;
  esac
  shift 2
done
[ -n "$kernel" ] && [ -n "$helper" ] && [ -n "$work" ] && [ -n "$groups" ] || {
  echo "run-vm: --kernel, --helper, --work and --groups are needed" >&2
  exit 1
}

qemu=$(command -v qemu-system-x86_64 || true)
if [ -z "$qemu" ] || ! "$qemu" -version >/dev/null 2>&1; then
  echo "SKIPPED: qemu-system-x86_64 cannot run here (Debian package qemu-system-x86)"
  exit 77
fi
[ -s "$kernel" ] || { echo "run-vm: no kernel at $kernel (tests/vm/fetch-kernel.sh fetches it)" >&2; exit 1; }
busybox=$(command -v busybox || true)
[ -n "$busybox" ] || { echo "run-vm: busybox is missing (Debian package busybox-static)" >&2; exit 1; }
command -v cpio >/dev/null || { echo "run-vm: cpio is missing (Debian package cpio)" >&2; exit 1; }

rm -rf "$work"
root="$work/root"
mkdir -p "$root"/{bin,dev,proc,sys,tmp,etc,checks,opt/vok}

# Copies a program into the guest with the shared libraries it loads, each
# at the path the dynamic loader expects.
install_program() {
  local program=$1 target=$2
  cp -L "$program" "$root/$target"
  install_libraries "$program"
}

install_libraries() {
  local library
  for library in $(ldd "$1" 2>/dev/null | grep -o '/[^ ]*' || true); do
    mkdir -p "$root$(dirname "$library")"
    cp -Ln "$library" "$root$library"
  done
}

install_program "$busybox" bin/busybox
install_program "$helper" bin/vm_helper
[ -z "$vok" ] || install_program "$vok" opt/vok/vok
if [ -n "$package" ]; then
  [ -s "$package" ] || { echo "run-vm: no package at $package" >&2; exit 1; }
  dpkg-deb -x "$package" "$root"
  find "$root/usr" -type f -perm -u+x | while read -r program; do
    install_libraries "$program"
  done
fi
cp "$here/guest/init.sh" "$root/init"
chmod 755 "$root/init"
for file in "$here"/guest/*.sh; do
  [ "$(basename "$file")" = init.sh ] || cp "$file" "$root/checks/"
done
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) >"$work/initramfs.cpio"

base_epoch=$(date -u -d "$rtc_base" +%s)
console="$work/console.log"
echo "run-vm: booting a $machine with groups $groups (RTC from $rtc_base, at most $limit s)"
start=$(date +%s.%N)
set +e
timeout -k 5 "$limit" "$qemu" -accel tcg -M "$machine" -m 256M -smp 1 \
  -nographic -no-reboot -net none \
  -kernel "$kernel" -initrd "$work/initramfs.cpio" \
  -append "console=ttyS0 quiet panic=-1 vm_groups=$groups vm_rtc_base=$base_epoch" \
  -rtc "base=$rtc_base" \
  -device isa-debug-exit,iobase=0xf4,iosize=0x04 \
  </dev/null >"$console" 2>&1
status=$?
set -e
elapsed=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')

# SeaBIOS and the kernel write escape codes and carriage returns.
markers=$(tr -d '\r' <"$console" | grep -aoE 'VM(BOOT|GROUP|CHECK|DONE) .*' || true)
echo "$markers"
boot=$(sed -n 's/^VMBOOT //p' <<<"$markers")
echo "run-vm: qemu ended with status $status after $elapsed s (guest ready after ${boot:-?})"

verdict=0
# qemu ends with (status << 1) | 1 when the guest writes its status to the
# isa-debug-exit port, and with 0 when the guest stops any other way.
case $status in
  1) ;;
  3) verdict=1 ;;
  124 | 137) echo "run-vm: the guest did not finish within $limit s"; verdict=1 ;;
  *) echo "run-vm: the guest stopped without reporting a verdict"; verdict=1 ;;
esac
grep -q '^VMDONE passed=[1-9][0-9]* failed=0 ' <<<"$markers" || verdict=1
if grep -q '^VMCHECK FAIL' <<<"$markers"; then verdict=1; fi
if [ "$verdict" -ne 0 ]; then
  echo "run-vm: FAILED; the whole console follows"
  tr -d '\r' <"$console" | tail -n 200
fi
exit $verdict
