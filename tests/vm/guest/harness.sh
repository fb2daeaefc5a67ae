# The machine itself and the measuring tool the other groups rely on.
group_harness() {
  check "the kernel's $(cat /sys/class/rtc/rtc0/name) gives /dev/rtc0" test -c /dev/rtc0
  rtc=$($HELPER rtc)
  expect_between "the RTC started at qemu's -rtc base" "$vm_rtc_base" "$rtc" $((vm_rtc_base + 120))
  set -- $($HELPER edge)
  # The kernel takes only the RTC's whole second, so the two clocks may
  # differ by part of a second.
  expect_near "the kernel set the system clock from the RTC at boot" 0 "$1" 0.6

  reset_clocks "$(utc 20300615100405)" 0
  rtc=$($HELPER rtc)
  expect_between "vm_helper sets the RTC" "$(utc 20300615100405)" "$rtc" "$(utc 20300615100417)"
  # Each edge is known to within two milliseconds, and a busy host adds a
  # few more to the set: a host that held the guest up while it set the
  # clock leaves it late by the hold, so the set is made again while it is
  # out; a fault of the tool's is there every time.  The check is of the
  # reading that judged the last set: a host may hold up the reading of an
  # edge too, and a reading taken afresh (0.008218 s once, at a load of 20)
  # would judge the set by a hold of its own.
  again_until_near 5 0 0.008 edge_rtc_minus_system $HELPER system-from-rtc 0
  expect_near "vm_helper sets the system clock to the RTC's edge" 0 "$near_measured" 0.008
  again_until_near 5 1.25 0.008 edge_rtc_minus_system $HELPER system-from-rtc -1.25
  expect_near "vm_helper sets the system clock 1.25 s behind the RTC" 1.25 "$near_measured" 0.008

  # The RTC this machine was booted to have: one that keeps the phase of
  # its second across a write, or one that restarts it (an Intel PC's).
  measure_rtc_kind
  set -- $(rtc_kind)
  case $1 in
    restarts) note "the RTC restarts its second on a write, $2 s after it" ;;
    *) note "the RTC $1 the phase of its second across a write" ;;
  esac
  [ -z "${vm_rtc_kind:-}" ] || expect "the RTC $vm_rtc_kind its second across a write" "$vm_rtc_kind" "$1"
  if [ "$1" = restarts ]; then
    expect_near "the RTC begins its next second half a second after a write" 0.5 "$2" 0.02
  fi
}
