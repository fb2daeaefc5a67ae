#!/usr/bin/env bash
# Boots Debian 12 with systemd, chrony, systemd-timesyncd and the built
# package under qemu, and runs tests/vm/systemd/checks.sh in it: systemd
# runs vok-drift.service as the package ships it, where an NTP client keeps
# the clock and where none does, after a client stopped, where the service
# could not set the clock, in a container
# (systemd-nspawn, inside the guest), and through removals,
# reinstalls and purges of the package; and the package's own tests
# (debian/tests) run there too, where an RTC can be read.
#
#   systemd-guest.sh --kernel FILE --helper FILE --package DEB --work DIR [--timeout SECONDS]
#
# The root is a Debian 12 system made by mmdebstrap and kept in the cache
# (tests/doc/debian_root.sh), with the package installed into a copy of it
# for each boot.  The whole root is the guest's initramfs, so that the
# kernel of the other boots (tests/vm/fetch-kernel.sh), which has what
# systemd needs built in, boots it without modules: systemd is its init.
# The guest is a PC under software emulation whose clocks it may set
# freely; none of its units ever runs on this machine.
#
# Exit status: 0 when every check passed, 77 when qemu or the root cannot be
# had here (ctest reports a skip), 1 otherwise.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

kernel= helper= package= work=
limit=300
while [ $# -gt 0 ]; do
  case $1 in
    --kernel) kernel=$2 ;;
    --helper) helper=$2 ;;
    --package) package=$2 ;;
    --work) work=$2 ;;
    --timeout) limit=$2 ;;
    *) echo "systemd-guest: unknown argument $1" >&2; exit 1 ;;
  esac
  shift 2
done
[ -n "$kernel" ] && [ -n "$helper" ] && [ -n "$package" ] && [ -n "$work" ] || {
  echo "systemd-guest: --kernel, --helper, --package and --work are needed" >&2
  exit 1
}
if ! qemu-system-x86_64 -version >/dev/null 2>&1; then
  echo "SKIPPED: qemu-system-x86_64 cannot run here (Debian package qemu-system-x86)"
  exit 77
fi
[ -s "$kernel" ] || { echo "systemd-guest: no kernel at $kernel (tests/vm/fetch-kernel.sh fetches it)" >&2; exit 1; }
[ -s "$package" ] || { echo "systemd-guest: no package at $package" >&2; exit 1; }

tarball=$("$here/../doc/debian_root.sh" bookworm-systemd-keepers bookworm \
  systemd,systemd-sysv,systemd-container,dbus,chrony,busybox,bash-completion "$here/systemd/root") || exit $?

rm -rf "$work"
root="$work/root"
mkdir -p "$root"
tar -xf "$tarball" -C "$root"
cp "$package" "$root/root/vok.deb"
unshare --mount --fork sh -c 'mount -t proc proc "$1/proc" && exec chroot "$1" dpkg -i /root/vok.deb' sh "$root" \
  >"$work/install.log" 2>&1 || {
  cat "$work/install.log" >&2
  echo "systemd-guest: the package does not install in the Debian 12 root" >&2
  exit 1
}
# Debian 12's own time keeper beside chrony, which apt would not allow:
# each provides time-daemon, which the other conflicts with.
unshare --mount --fork sh -c 'mount -t proc proc "$1/proc" &&
  exec chroot "$1" sh -c "dpkg -i --force-conflicts /root/systemd-timesyncd_*.deb && rm /root/systemd-timesyncd_*.deb"' \
  sh "$root" >>"$work/install.log" 2>&1 || {
  cat "$work/install.log" >&2
  echo "systemd-guest: systemd-timesyncd does not install in the Debian 12 root" >&2
  exit 1
}
# The guest has no archive to reach, and its root is in memory.
rm -rf "$root"/var/lib/apt/lists/*
install -m 755 "$helper" "$root/usr/local/bin/vm_helper"
install -d "$root/usr/local/lib/vok-guest"
install -m 755 "$here/systemd/checks.sh" "$root/usr/local/lib/vok-guest/"
install -m 644 "$here/guest/verdicts.sh" "$root/usr/local/lib/vok-guest/"
install -m 644 "$here/systemd/server.conf" "$here/systemd/local.sources" "$root/usr/local/lib/vok-guest/"
install -m 644 "$here/systemd/vok-guest.service" "$here/systemd/container-check.service" "$root/etc/systemd/system/"
install -m 755 "$here/systemd/container-check.sh" "$root/usr/local/lib/vok-guest/"
install -m 755 "$here/../../debian/tests/installed-vok" "$here/../../debian/tests/drift-service" \
  "$root/usr/local/lib/vok-guest/"
# The checks start chrony and systemd-timesyncd themselves; a login prompt
# on the console, and the jobs of a long-lived machine, would only get in
# their way.
systemctl --root="$root" enable vok-guest.service >/dev/null 2>&1
systemctl --root="$root" disable chrony.service systemd-timesyncd.service >/dev/null 2>&1
systemctl --root="$root" mask serial-getty@ttyS0.service getty@tty1.service apt-daily.timer \
  apt-daily-upgrade.timer e2scrub_all.timer fstrim.timer >/dev/null 2>&1
echo vok-guest >"$root/etc/hostname"
ln -s /lib/systemd/systemd "$root/init"
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) >"$work/root.cpio"
rm -rf "$root"

console="$work/console.log"
echo "systemd-guest: booting Debian 12 with systemd (at most $limit s)"
start=$(date +%s.%N)
set +e
# As the other PCs: the guest keeps time on the HPET, not the TSC that
# counts on while a busy host holds the guest up (run-vm.sh).
timeout -k 5 "$limit" qemu-system-x86_64 -accel tcg -M pc -m 1536M -smp 1 -nographic -no-reboot -net none \
  -device isa-debug-exit,iobase=0xf4,iosize=0x04 -kernel "$kernel" -initrd "$work/root.cpio" \
  -append "console=ttyS0 tsc=unstable no_timer_check quiet systemd.show_status=false panic=-1" \
  -rtc base=2030-06-15T10:00:00 </dev/null >"$console" 2>&1
qemu_status=$?
set -e
rm -f "$work/root.cpio"
elapsed=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
markers=$(tr -d '\r' <"$console" | grep -aoE 'VM(BOOT|GROUP|CHECK|NOTE|DONE) .*' || true)
echo "$markers"
echo "systemd-guest: qemu ended with status $qemu_status after $elapsed s"
# The guest's verdict comes as (status << 1) | 1 through isa-debug-exit.
verdict=0
[ "$qemu_status" -eq 1 ] || verdict=1
grep -q '^VMDONE passed=[1-9][0-9]* failed=0 ' <<<"$markers" || verdict=1
if grep -q '^VMCHECK FAIL' <<<"$markers"; then verdict=1; fi
if [ "$verdict" -ne 0 ]; then
  echo "systemd-guest: FAILED; the console's end follows"
  tr -d '\r' <"$console" | tail -n 80
fi
exit $verdict
