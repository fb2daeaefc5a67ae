# The checks of the ARM guests' own: the years the PL031 holds, and on
# armhf, whose C library counts time in 32 bits unless asked for 64, the
# system clock at and after 2038-01-19 03:14:07 UTC.  The guests' busybox
# counts in 32 bits (its date shows 1970 after that second, its hwclock
# 1969 for an RTC in 2099), so the clocks are read with vok, vm_helper and
# the kernel's own count of the RTC, /sys/class/rtc/rtc0/since_epoch.
# Uses the helpers of calibration.sh, clocks.sh and monitor.sh.

rtc_since_epoch() { cat /sys/class/rtc/rtc0/since_epoch; }

# The PL031 counts seconds since 1970 in 32 bits: it holds 1970-01-01
# 00:00:00 to 2106-02-07 06:28:15 UTC, rtc-pl031 refuses what lies outside,
# and the count, once full, starts again at 1970.
group_pl031_range() {
  reset_clocks
  t0=$($HELPER monotonic)
  run -t 0:00:00 1/1/1970
  expect_run "vok -t 0:00:00 1/1/1970 runs" 0 ""
  expect_between "vok -t 0:00:00 1/1/1970 sets the PL031's first second" 0 "$(rtc_since_epoch)" "$(carried "$t0" 2)"
  run -t 23:59:59 31/12/1969
  expect_run "vok -t 23:59:59 31/12/1969 reports the driver's refusal" 255 \
    "vok: cannot set the RTC: \"23:59:59\" on \"31/12/1969\" is outside the years it can hold"

  reset_clocks
  t0=$($HELPER monotonic)
  run -t 0:00:00 1/1/2100
  expect_run "vok -t 0:00:00 1/1/2100 runs" 0 ""
  expect_between "vok -t 0:00:00 1/1/2100 sets the PL031 to 2100" \
    "$(utc 21000101000000)" "$(rtc_since_epoch)" "$(carried "$t0" "$(utc 21000101000002)")"
  run -t -bb
  expect_between "vok -t reads 2100 back" "$(utc 21000101000000)" "$(utc "$out")" \
    "$(carried "$t0" "$(utc 21000101000003)")"

  rtc=$(edge_rtc_minus_monotonic)
  # The moment is refused whole: a time past the last second on its last
  # day too, and the PL031 keeps what it had.
  for arguments in "0:00:00 8/2/2106" "0:00:00 1/1/2107" "6:28:16 7/2/2106"; do
    run -t $arguments
    expect_run "vok -t $arguments reports the driver's refusal" 255 \
      "vok: cannot set the RTC: \"${arguments% *}\" on \"${arguments#* }\" is outside the years it can hold"
  done
  expect_near "the refused sets leave the PL031 as it was" "$rtc" "$(edge_rtc_minus_monotonic)" 0.05

  # The PL031 wraps to 0 a second after its last one, which a host that
  # held the guest up past that second shows: the set is made again then,
  # up to three times in all; a fault of vok's shows every time.
  for attempt in 1 2 3; do
    set_rtc_after_edge "$(utc 20300615000000)"
    run -t 6:28:15 7/2/2106
    t0=$($HELPER monotonic)
    last=$(rtc_since_epoch)
    [ "$last" != 0 ] && break
  done
  expect_run "vok -t 6:28:15 7/2/2106 runs" 38 ""
  expect "vok -t 6:28:15 7/2/2106 sets the PL031's last second" 4294967295 "$last"
  # (A guest held up by a busy host meets a later edge than the first: the
  # bound is carried on from just after the set.)
  set -- $($HELPER edge)
  expect_between "the PL031's count starts again at 1970" 0 "$3" "$(carried "$t0" 2)"
  run -t -bb
  expect_between "vok -t shows the PL031 back in 1970" 0 "$(utc "$out")" 10
}

group_year_2038() {
  reset_clocks
  export TZ=UTC0
  rm -f "$CALIBRATION"
  last=$(utc 20380119031407)
  expect "03:14:07 UTC on 19 January 2038 is the last second of a 32-bit time_t" 2147483647 "$last"

  # vok reads the system clock on both sides of that second.
  $HELPER set-system "$((last - 2)).2"
  run -bb
  expect_between "vok -bb at 03:14:05 reads it" $((last - 2)) "$(utc "$out")" $((last - 1))
  sleep 3
  run
  case $out in
    " 3:14:0"[8-9]"  Tuesday, 19 January, 2038") pass "vok after 03:14:07 shows 19 January 2038" ;;
    *) fail "vok after 03:14:07 shows 19 January 2038: got '$out'" ;;
  esac
  expect "vok after 03:14:07 ends with the time in 10-minute steps" 19 "$code"
  run -bb
  expect_between "vok -bb after 03:14:07 reads it" $((last + 1)) "$(utc "$out")" $((last + 3))

  # The running clock counts through that second, and shows a set to 2040
  # at once.
  $HELPER set-system "$((last - 1)).5"
  pty_set ' 3:14:09' "$(utc 20400101120000).5" '12:00:00' -c
  case $out in
    *" 3:14:07"*" 3:14:08"*" 3:14:09"*) pass "vok -c counts 3:14:07, 3:14:08, 3:14:09" ;;
    *) fail "vok -c counts 3:14:07, 3:14:08, 3:14:09: got '$out'" ;;
  esac
  # Within a tenth of a second: the running clock's next second, which a
  # missed set would wait for, is up to a whole second away.
  expect_near "vok -c shows the set to 2040 within 0.1 s" 0.05 "$late" 0.05
  expect "vok -c ends on the key at 12:00 in 2040" 72 "$code"

  # The update monitor lets the second pass, and sees a set after it.
  $HELPER set-system "$((last - 1)).2"
  monitor_waits_through "03:14:06.2 to 03:14:08.7"
  $HELPER set-system "$((last + 1)).2"
  pty_set 'Waiting for update' "$(utc 20380119040000).5" 'Found.' -m
  expect_near "vok -m after 03:14:07 sees the set within 0.1 s" 0.05 "$late" 0.05
  case $out in
    *"Calibration started 4:00:00 19/1/38."*) pass "vok -m after 03:14:07 starts a calibration at 4:00:00" ;;
    *) fail "vok -m after 03:14:07 starts a calibration at 4:00:00: got '$out'" ;;
  esac
  expect "vok -m books the start in 2038" \
    "$(calibration_record "$(clock_seconds 20380119040000)" 0 0)" "$(calibration_bytes)"
  rm -f "$CALIBRATION"

  # Sets of both clocks to 2040 and 2099, read back by the kernel.
  for year in 2040 2099; do
    target=$(utc "${year}0101120000")
    rtc=$(edge_rtc_minus_monotonic)
    t0=$($HELPER monotonic)
    run 12:00:00 1/1/$year
    now=$($HELPER now)
    expect_run "vok 12:00:00 1/1/$year runs" 72 ""
    # Read once vok has ended: the set lands at 12:00:00.10 as the command
    # was given, carried on by the time the run took since.
    expect_between "vok 12:00:00 1/1/$year sets the system clock to 12:00:00 and on" "$target" \
      "$(whole "$now")" "$(carried "$t0" $((target + 1)))"
    expect_rtc_follows "vok 12:00:00 1/1/$year: the PL031" "$rtc"
    run -bb
    expect_between "vok -bb reads 1/1/$year" "$target" "$(utc "$out")" "$(carried "$t0" $((target + 1)))"
    t0=$($HELPER monotonic)
    run -t 12:00:00 1/1/$year
    expect_run "vok -t 12:00:00 1/1/$year runs" 72 ""
    expect_between "vok -t 12:00:00 1/1/$year sets the RTC" "$target" "$(rtc_since_epoch)" \
      "$(carried "$t0" $((target + 2)))"
    run -t -bb
    expect_between "vok -t -bb reads the RTC's 1/1/$year" "$target" "$(utc "$out")" \
      "$(carried "$t0" $((target + 2)))"
  done

  # The RTC itself past that second, read by vok.
  set_rtc_after_edge "$((last - 1))"
  run -t -bb
  expect_between "vok -t -bb reads the RTC at 03:14:06" $((last - 1)) "$(utc "$out")" "$last"
  sleep 2
  run -t -bb
  expect_between "vok -t -bb reads the RTC after 03:14:07" $((last + 1)) "$(utc "$out")" $((last + 2))
  expect_between "the kernel's count of the RTC agrees" $((last + 1)) "$(rtc_since_epoch)" $((last + 3))
  unset TZ
}
