# The Linux backend's clocks, checked with the real vok against the kernel.
#
# The RTC is read and set through vm_helper as the bare stored value (as if
# UTC); "edge" measures at the start of an RTC second and prints the RTC
# minus the system clock, then the RTC minus the monotonic clock, then the
# RTC's second itself.  A system clock that nobody set keeps "vm_helper
# wall" (system minus monotonic), and an RTC that nobody set keeps the
# second figure of "edge".

# expect_run WHAT CODE STDERR: the last run's exit code and standard error.
expect_run() {
  expect "$1" "$2|$3" "$code|$err"
}

edge_rtc_minus_system() { set -- $($HELPER edge); echo "$1"; }
edge_rtc_minus_monotonic() { set -- $($HELPER edge); echo "$2"; }

# The number in "The RTC time is ahead by N seconds.", negative for behind.
reported_offset() {
  echo "$out" | sed -n -e 's/^The RTC time is ahead by \([0-9.]*\) seconds\.$/\1/p' \
    -e 's/^The RTC time is behind by \([0-9.]*\) seconds\.$/-\1/p'
}

# The interrupts of the RTC so far: the MC146818's is named rtc0, the
# PL031's after its driver.
rtc_interrupts() { awk '$NF == "rtc0" || $NF == "rtc-pl031" { print $2 }' /proc/interrupts; }

group_read() {
  # Different days on the two clocks, so that neither can pass for the other.
  rtc=$(utc 20310701100405)
  reset_clocks "$rtc" $(($(utc 20300615150422) - rtc))

  t0=$(whole "$($HELPER now)")
  run -bb
  t1=$(whole "$($HELPER now)")
  expect_run "vok -bb runs" 90 ""
  expect_between "vok -bb shows the system clock" "$t0" "$(local_epoch "$out")" "$t1"

  r0=$($HELPER rtc)
  run -t -bb
  r1=$($HELPER rtc)
  expect_run "vok -t -bb runs" 60 ""
  expect_between "vok -t -bb shows the RTC" "$r0" "$(utc "$out")" "$r1"

  run
  case $out in
    "15:04:"[2-3][0-9]"  Saturday, 15 June, 2030") pass "vok shows the system's date and weekday" ;;
    *) fail "vok shows the system's date and weekday: got '$out'" ;;
  esac
  expect "vok ends with the system's time in 10-minute steps" 90 "$code"

  run -t
  case $out in
    "10:04:"[0-1][0-9]"  Tuesday, 1 July, 2031") pass "vok -t shows the RTC's date and weekday" ;;
    *) fail "vok -t shows the RTC's date and weekday: got '$out'" ;;
  esac
  expect "vok -t ends with the RTC's time in 10-minute steps" 60 "$code"
}

group_set_rtc() {
  reset_clocks
  wall=$($HELPER wall)
  t0=$($HELPER monotonic)
  run -t 12:00
  rtc=$($HELPER rtc)
  expect_run "vok -t 12:00 runs" 72 ""
  expect_between "vok -t 12:00 sets the RTC to 12:00:00 today" \
    "$(utc 20300615120000)" "$rtc" "$(carried "$t0" "$(utc 20300615120002)")"
  expect_near "vok -t 12:00 leaves the system clock alone" "$wall" "$($HELPER wall)" 0.01

  run -t 23:59:30 1/7/2031
  expect_run "vok -t 23:59:30 1/7/2031 runs" 143 ""
  case $(hwclock -r -u) in
    *"Jul  1 23:59:3"[0-2]" 2031"*) pass "hwclock reads back the RTC that vok -t set" ;;
    *) fail "hwclock reads back the RTC that vok -t set: got '$(hwclock -r -u)'" ;;
  esac

  # rtc_cmos takes nothing past 2069, rtc-pl031 nothing past 2106; the
  # refusal must reach the user.
  case $vm_arch in
    amd64) beyond=1/1/2075 ;;
    *) beyond=1/1/2107 ;;
  esac
  rtc=$(edge_rtc_minus_monotonic)
  run -t $beyond
  expect_run "vok -t $beyond reports the driver's refusal" 255 "vok: cannot set the RTC: \"$beyond\" is outside the years it can hold"
  expect_near "the refused RTC date changes nothing" "$rtc" "$(edge_rtc_minus_monotonic)" 0.05
}

group_set_system() {
  rtc=$(utc 20300615100405)
  reset_clocks "$rtc" $(($(utc 20310203040506) - rtc))
  run -s
  expect_run "vok -s runs" 60 ""
  case $out in
    "10:04:"[0-1][0-9]"  Saturday, 15 June, 2030") pass "vok -s shows the clock it set" ;;
    *) fail "vok -s shows the clock it set: got '$out'" ;;
  esac
  # The DOS set service puts the hundredths at 10, so the system clock
  # starts a tenth of a second ahead of the RTC second it was set from.
  expect_near "vok -s sets the system clock from the RTC, date and time" \
    -0.10 "$(edge_rtc_minus_system)" 0.05
}

group_keep_rtc() {
  reset_clocks
  rtc=$(edge_rtc_minus_monotonic)
  t0=$($HELPER monotonic)
  run -k 12:00
  expect_run "vok -k 12:00 runs" 72 ""
  now=$($HELPER now)
  expect_between "vok -k 12:00 sets the system clock" \
    "$(utc 20300615120000)" "$(whole "$now")" "$(carried "$t0" "$(utc 20300615120003)")"
  expect_near "vok -k 12:00 leaves the RTC as it was" "$rtc" "$(edge_rtc_minus_monotonic)" 0.05

  t0=$($HELPER monotonic)
  run -k 23:00 1/7/2031
  expect_run "vok -k 23:00 1/7/2031 runs" 138 ""
  expect_between "vok -k 23:00 1/7/2031 sets the system date and time" \
    "$(utc 20310701230000)" "$(whole "$($HELPER now)")" "$(carried "$t0" "$(utc 20310701230003)")"
  expect_near "vok -k with a date leaves the RTC as it was" "$rtc" "$(edge_rtc_minus_monotonic)" 0.05
}

group_compare() {
  reset_clocks "$(utc 20300615100405)" -1.25
  wall=$($HELPER wall)
  rtc=$(edge_rtc_minus_monotonic)
  again_until_near 8 1.25 0.02 reported_offset run -tt
  expect_run "vok -tt runs" 60 ""
  case $out in
    "RTC time:    10:04:"[0-1][0-9]*"System time: 10:04:"*) pass "vok -tt shows both times" ;;
    *) fail "vok -tt shows both times: got '$out'" ;;
  esac
  expect_near "vok -tt finds the RTC 1.25 s ahead" 1.25 "$(reported_offset)" 0.02
  expect_near "vok -tt leaves the system clock alone" "$wall" "$($HELPER wall)" 0.01
  expect_near "vok -tt leaves the RTC alone" "$rtc" "$(edge_rtc_minus_monotonic)" 0.01

  $HELPER system-from-rtc 1.25
  again_until_near 8 -1.25 0.02 reported_offset run -tt
  expect_near "vok -tt finds the RTC 1.25 s behind" -1.25 "$(reported_offset)" 0.02
}

# The update interrupt when the RTC has one, short sleeps when it has none
# (VOK_RTC_NO_UIE=1 makes vok act so), and a bound on the wait either way.
# On the PL031 the kernel makes the update interrupt of the alarm, and
# qemu's PL031 raises its alarm whole seconds after it was set rather than
# when the count changes: vok, reading every millisecond besides, sees the
# new second first and lets the device go before the interrupt comes, so
# the interrupts are counted on the PCs alone.
# vok -tt, with the system clock read on either side of it.
timed_tt() {
  started=$($HELPER now)
  run -tt
  ended=$($HELPER now)
}

group_update_interrupt() {
  reset_clocks "$(utc 20300615100405)" -1.25
  before=$(rtc_interrupts)
  run -tt
  [ "$vm_arch" != amd64 ] ||
    check "vok -tt waits on the RTC's update interrupt" test "$(rtc_interrupts)" -gt "$before"

  vok_env=VOK_RTC_NO_UIE=1
  before=$(rtc_interrupts)
  # One second met on a quiet machine; up to three where a busy one left
  # the edges before the last in doubt.  The time is taken around the whole
  # run, the start of env and vok included, which a busy host can stretch
  # by tenths of a second (3.33 s seen at a load of 20): a run whose reading
  # or whose time is off is made again, up to eight times in all, and a vok
  # that waits too long is late every time.
  for attempt in 1 2 3 4 5 6 7 8; do
    timed_tt
    waited=$(awk -v a="$started" -v b="$ended" 'BEGIN { print b - a }')
    is_near 1.25 "$(reported_offset)" 0.02 && is_near 1.5 "$waited" 1.6 && break
  done
  [ "$vm_arch" != amd64 ] ||
    expect "VOK_RTC_NO_UIE=1: vok -tt leaves the update interrupt off" "$before" "$(rtc_interrupts)"
  expect_near "VOK_RTC_NO_UIE=1: polling finds the RTC 1.25 s ahead" 1.25 "$(reported_offset)" 0.02
  expect_near "VOK_RTC_NO_UIE=1: the wait takes at most three seconds" 1.5 "$waited" 1.6

  # A stopped RTC must not hold vok for ever, with or without the interrupt.
  # Only the MC146818 can be stopped.
  [ "$vm_arch" = amd64 ] || { vok_env=; return; }
  # The time taken includes the start of timeout, env and vok, which a busy
  # host can stretch by some tenths of a second: a run over the bound is made
  # again, up to three times in all, and a vok that waits too long is late
  # every time.
  for vok_env in "" VOK_RTC_NO_UIE=1; do
    for attempt in 1 2 3; do
      $HELPER rtc-halt on
      started=$($HELPER now)
      run -tt
      ended=$($HELPER now)
      $HELPER rtc-halt off
      is_near 1.6 "$(awk -v a="$started" -v b="$ended" 'BEGIN { print b - a }')" 0.3 && break
    done
    expect_run "${vok_env:-with the interrupt}: a stopped RTC is reported" 255 \
      "vok: cannot read the RTC: its seconds did not change for 1.5 seconds"
    expect_near "${vok_env:-with the interrupt}: vok gives up on a stopped RTC after 1.5 s" 1.6 \
      "$(awk -v a="$started" -v b="$ended" 'BEGIN { print b - a }')" 0.3
  done
  vok_env=
}

# The RTC in UTC (no /etc/adjtime, or UTC on its third line) and in local
# time (LOCAL), under a zone that is not UTC: central European time, given
# as a POSIX rule so that the guest needs no zone files.
group_local_time() {
  zone=CET-1CEST,M3.5.0,M10.5.0/3
  for adjtime in none UTC; do
    reset_clocks "$(utc 20300615100405)" 0
    [ "$adjtime" = none ] || printf '0.0 0 0.0\n0\n%s\n' "$adjtime" >/etc/adjtime
    export TZ=$zone
    r0=$($HELPER rtc)
    run -t -bb
    r1=$($HELPER rtc)
    expect_between "RTC in UTC ($adjtime): vok -t -bb shows it in local summer time" \
      "$r0" "$(local_epoch "$out")" "$r1"
    t0=$(whole "$($HELPER now)")
    run -bb
    t1=$(whole "$($HELPER now)")
    expect_between "RTC in UTC ($adjtime): vok -bb shows the system clock in local time" \
      "$t0" "$(local_epoch "$out")" "$t1"
    t0=$($HELPER monotonic)
    run -t 12:00
    expect_between "RTC in UTC ($adjtime): vok -t 12:00 stores 10:00 UTC" \
      "$(utc 20300615100000)" "$($HELPER rtc)" "$(carried "$t0" "$(utc 20300615100002)")"
  done

  # LOCAL: the RTC holds the wall-clock numbers themselves.
  reset_clocks "$(utc 20300615100405)" -7200
  printf '0.0 0 0.0\n0\nLOCAL\n' >/etc/adjtime
  export TZ=$zone
  r0=$($HELPER rtc)
  run -t -bb
  r1=$($HELPER rtc)
  expect_between "RTC in local time: vok -t -bb shows it as it stands" "$r0" "$(utc "$out")" "$r1"
  again_until_near 8 0 0.02 reported_offset run -tt
  expect_near "RTC in local time: vok -tt finds it level with the system clock" 0 "$(reported_offset)" 0.02
  t0=$($HELPER monotonic)
  run -t 12:00
  expect_between "RTC in local time: vok -t 12:00 stores 12:00" \
    "$(utc 20300615120000)" "$($HELPER rtc)" "$(carried "$t0" "$(utc 20300615120002)")"
  run -s
  expect_near "RTC in local time: vok -s sets the system clock two hours behind it (summer)" \
    7199.90 "$(edge_rtc_minus_system)" 0.05

  $HELPER set-rtc "$(utc 20310110100405)"
  run -s
  expect_near "RTC in local time: vok -s sets the system clock one hour behind it (winter)" \
    3599.90 "$(edge_rtc_minus_system)" 0.05
  t0=$($HELPER monotonic)
  run -k 12:00
  expect_between "RTC in local time: vok -k 12:00 sets the system clock to 11:00 UTC" \
    "$(utc 20310110110000)" "$(whole "$($HELPER now)")" "$(carried "$t0" "$(utc 20310110110003)")"
  unset TZ
  rm -f /etc/adjtime
}

# How close vok meets the start of an RTC second, with the update interrupt
# and without (VOK_RTC_NO_UIE=1): -s sets the system clock to the RTC's new
# second and 10 hundredths as soon as it sees that second begin, so the
# system clock then runs 0.10 s ahead of the RTC less the time vok took to
# see the edge.  The RTC minus the system clock at a later edge, plus 0.10,
# is that delay.  Each is measured five times and noted on the console; a
# host that holds the guest up only makes a run later, so the earliest of
# the five is what vok itself can do, and must lie within 20 ms.
group_edge_meet() {
  for environment in "" VOK_RTC_NO_UIE=1; do
    figures=
    for attempt in 1 2 3 4 5; do
      reset_clocks "$(utc 20300615100405)" 3.5
      vok_env=$environment
      run -s
      figures="$figures $(awk -v d="$(edge_rtc_minus_system)" 'BEGIN { printf "%.4f\n", d + 0.10 }')"
    done
    what="${environment:-update interrupt}: vok -s sees the RTC's second begin"
    note "$what, late by (s):$figures"
    earliest=$(echo $figures | tr ' ' '\n' | sort -n | head -n 1)
    expect_near "$what, at the earliest within 20 ms" 0.0075 "$earliest" 0.0125
  done
  vok_env=
}

# Run as uid 65534: the kernel refuses every set and vok says so.
group_unprivileged() {
  reset_clocks
  wall=$($HELPER wall)
  rtc=$(edge_rtc_minus_monotonic)
  run as-nobody 12:00
  expect_run "unprivileged: vok 12:00 reports the refusal" 255 \
    "vok: cannot set the system clock: Operation not permitted"
  expect_near "unprivileged: the refused set leaves the system clock" "$wall" "$($HELPER wall)" 0.01
  expect_near "unprivileged: the refused set leaves the RTC" "$rtc" "$(edge_rtc_minus_monotonic)" 0.01

  t0=$(whole "$($HELPER now)")
  run as-nobody -bb
  t1=$(whole "$($HELPER now)")
  expect_run "unprivileged: vok -bb runs" 60 ""
  expect_between "unprivileged: vok -bb reads the system clock" "$t0" "$(local_epoch "$out")" "$t1"

  # The device node is root's alone, as udev leaves it.
  run as-nobody -t
  expect_run "unprivileged: vok -t reports the closed device" 255 "vok: cannot read the RTC: Permission denied"

  chmod 644 /dev/rtc0
  r0=$($HELPER rtc)
  run as-nobody -t -bb
  r1=$($HELPER rtc)
  expect_between "unprivileged, readable device: vok -t -bb reads the RTC" "$r0" "$(utc "$out")" "$r1"
  run as-nobody -t 12:00
  expect_run "unprivileged, readable device: vok -t 12:00 reports the refusal" 255 \
    "vok: cannot set the RTC: Permission denied"
  expect_near "unprivileged: the refused RTC set leaves the RTC" "$rtc" "$(edge_rtc_minus_monotonic)" 0.05
  chmod 600 /dev/rtc0
}

group_no_rtc() {
  reset_clocks
  device=$(cat /sys/class/rtc/rtc0/dev)
  r0=$($HELPER rtc)
  mv /dev/rtc0 /dev/rtc
  run -t -bb
  expect_run "only /dev/rtc: vok -t -bb runs" 60 ""
  expect_between "only /dev/rtc: vok -t -bb finds the RTC there" "$r0" "$(utc "$out")" $((r0 + 3))
  rm /dev/rtc
  run -t
  expect_run "no RTC device: vok -t says so" 255 "vok: cannot read the RTC: no RTC device (tried /dev/rtc and /dev/rtc0)"
  run -bb
  expect_run "no RTC device: vok -bb still reads the system clock" 60 ""
  mknod -m 600 /dev/rtc0 c "${device%:*}" "${device#*:}"
}
