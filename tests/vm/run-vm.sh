#!/usr/bin/env bash
# Boots one small virtual machine and runs check groups inside it.
#
#   run-vm.sh --kernel FILE --helper FILE --work DIR --groups A,B,...
#             [--vok FILE] [--rtc-base YYYY-MM-DDThh:mm:ss] [--timeout SECONDS]
#             [--machine pc|pc,hpet=off] [--package DEB]
#             [--arch amd64|arm64|armhf] [--busybox FILE]
#             [--cpu MODEL] [--rtc-kind keeps|restarts]
#
# The guest is Debian's kernel with an initramfs made here: busybox as its
# shell, vm_helper, vok with the libraries it loads, and the scripts of
# guest/ (init.sh as /init, the check groups in /checks); with --package,
# the files of that Debian package as dpkg would lay them out, with the
# libraries its programs load.  The machine is, under software emulation,
# a PC (amd64) whose MC146818 RTC starts at --rtc-base, or qemu's ARM
# "virt" board (arm64, armhf) whose PL031 RTC does; the guest may set its
# clocks freely, since they are not this machine's.  An ARM guest runs
# programs built for it (--vok, --helper, --busybox: that architecture's).
# --cpu gives the PC's CPU model: with an Intel one, Linux resets the
# MC146818's divider on every write, so that it begins its next second half
# a second after it; --rtc-kind says what the harness group must find the
# RTC doing, "keeps" (its phase) or "restarts".
#
# Exit status: 0 when every check passed, 77 when qemu cannot run here at all
# (ctest reports a skip), 1 otherwise.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

kernel= helper= work= groups= vok= package= busybox= cpu= rtc_kind=
rtc_base=2030-06-15T10:00:00
limit=150
machine=pc
arch=amd64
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
    --arch) arch=$2 ;;
    --busybox) busybox=$2 ;;
    --cpu) cpu=$2 ;;
    --rtc-kind) rtc_kind=$2 ;;
    *) echo "run-vm: unknown argument $1" >&2; exit 1 ;;
  esac
  shift 2
done
[ -n "$kernel" ] && [ -n "$helper" ] && [ -n "$work" ] && [ -n "$groups" ] || {
  echo "run-vm: --kernel, --helper, --work and --groups are needed" >&2
  exit 1
}

# The machine of each architecture: qemu, its options, the serial console,
# and the directory of the cross compiler's C library (for a guest's vok).
# Under emulation a PC's TSC ticks with the host while the guest may not
# run at all, so a guest the host starves while it calibrates the TSC
# keeps time on a wrong rate until the kernel's watchdog notices: seen
# gaining 7 s in its first 16, after the kernel had set the system clock
# from the RTC.  Its check that the 8254 timer ticks fails the same way
# ("IO-APIC + timer doesn't work!", a panic).  So the PCs keep time on the
# HPET or the ACPI PM timer, which count with the host, and skip that
# check.  The ARM boards' generic timer counts with the host already.
kernel_options=
case $arch in
  amd64)
    qemu_name=qemu-system-x86_64 qemu_package=qemu-system-x86 serial=ttyS0 triplet=
    machine_options=(-M "$machine" -device isa-debug-exit,iobase=0xf4,iosize=0x04)
    kernel_options="tsc=unstable no_timer_check"
    [ -z "$cpu" ] || machine_options+=(-cpu "$cpu")
    ;;
  arm64)
    qemu_name=qemu-system-aarch64 qemu_package=qemu-system-arm serial=ttyAMA0 triplet=aarch64-linux-gnu
    machine_options=(-M virt -cpu cortex-a57)
    ;;
  armhf)
    qemu_name=qemu-system-arm qemu_package=qemu-system-arm serial=ttyAMA0 triplet=arm-linux-gnueabihf
    machine_options=(-M virt,highmem=off)
    ;;
  *) echo "run-vm: no machine for architecture $arch" >&2; exit 1 ;;
esac
qemu=$(command -v "$qemu_name" || true)
if [ -z "$qemu" ] || ! "$qemu" -version >/dev/null 2>&1; then
  echo "SKIPPED: $qemu_name cannot run here (Debian package $qemu_package)"
  exit 77
fi
[ -s "$kernel" ] || { echo "run-vm: no kernel at $kernel (tests/vm/fetch-kernel.sh fetches it)" >&2; exit 1; }
[ -n "$busybox" ] || busybox=$(command -v busybox || true)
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
  if [ -n "$triplet" ]; then
    install_foreign_libraries "$1"
    return
  fi
  for library in $(ldd "$1" 2>/dev/null | grep -o '/[^ ]*' || true); do
    mkdir -p "$root$(dirname "$library")"
    cp -Ln "$library" "$root$library"
  done
}

# This machine's ldd cannot run a program of another architecture, so its
# loader and libraries are read from the program's headers and taken from
# the cross compiler's C library, which is the guest architecture's own
# (Debian repacks it): the loader where the program names it, the
# libraries in the multiarch directory that loader searches.
install_foreign_libraries() {
  local sysroot=/usr/$triplet/lib loader name
  loader=$(readelf -l "$1" 2>/dev/null | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')
  [ -n "$loader" ] || return 0
  mkdir -p "$root$(dirname "$loader")" "$root/lib/$triplet"
  cp -Ln "$sysroot/$(basename "$loader")" "$root$loader"
  for name in $(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    cp -Ln "$sysroot/$name" "$root/lib/$triplet/$name"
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
[ "$arch" = amd64 ] || machine="$arch virt"
echo "run-vm: booting a $machine with groups $groups (RTC from $rtc_base, at most $limit s)"
start=$(date +%s.%N)
set +e
timeout -k 5 "$limit" "$qemu" -accel tcg "${machine_options[@]}" -m 256M -smp 1 \
  -nographic -no-reboot -net none \
  -kernel "$kernel" -initrd "$work/initramfs.cpio" \
  -append "console=$serial $kernel_options quiet panic=-1 vm_groups=$groups vm_rtc_base=$base_epoch vm_arch=$arch${rtc_kind:+ vm_rtc_kind=$rtc_kind}" \
  -rtc "base=$rtc_base" \
  </dev/null >"$console" 2>&1
status=$?
set -e
elapsed=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')

# SeaBIOS and the kernel write escape codes and carriage returns.
markers=$(tr -d '\r' <"$console" | grep -aoE 'VM(BOOT|GROUP|CHECK|NOTE|DONE) .*' || true)
echo "$markers"
boot=$(sed -n 's/^VMBOOT //p' <<<"$markers")
echo "run-vm: qemu ended with status $status after $elapsed s (guest ready after ${boot:-?})"

verdict=0
# qemu ends with (status << 1) | 1 when the guest writes its status to the
# isa-debug-exit port, and with 0 when the guest stops any other way.  The
# ARM boards have no such port: their guests power off, and the markers
# alone give the verdict.
case $status in
  1) ;;
  3) verdict=1 ;;
  0) [ "$arch" != amd64 ] || { echo "run-vm: the guest stopped without reporting a verdict"; verdict=1; } ;;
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
