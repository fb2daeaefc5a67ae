# The calibration as a user runs it, on a kernel clock that really drifts.
# adjtimex steers the guest's system clock (the tick, and the frequency
# offset), here only, inside the virtual machine; true time is the raw
# monotonic clock from a known moment (vm_helper true-mark).  A run starts
# the calibration at the true time (-n), takes a reference at the true time
# (-r), corrects with -d, lets the system clock be set from the RTC as a
# boot does, and corrects with -d again.  After each -d the system clock is
# within a second of true time, and the file holds what the sums of the
# readings vok reported say.  Each -d runs at a set moment within its true
# second, since the part of a second that a reading drops and the
# truncated correction decide where in that second the clock lands.
#
# Local time is UTC (TZ unset), so ClockSeconds are epoch seconds less the
# 315532800 before 1980.

TRUE_MARK=/tmp/true-mark

# The epoch second of a timestamp as vok prints it, "12:00:35 15/6/30".
stamp_epoch() {
  utc "$(echo "$1" | awk -F'[: /]' '{ printf "20%02d%02d%02d%02d%02d%02d", $6, $5, $4, $1, $2, $3 }')"
}

# run_at SECOND FRACTION ARGUMENT...: vok started when true time is
# SECOND + FRACTION, @TIME@ standing for SECOND as hh:mm:ss; the system
# clock at its start in $started.
run_at() {
  at=$1 phase=$2
  shift 2
  out=$(timeout 300 $HELPER at-true $TRUE_MARK "$at" "$phase" $VOK "$@" 2>/tmp/stderr </dev/null)
  code=$?
  err=$(cat /tmp/stderr)
  started=$(cat $TRUE_MARK.exec 2>/dev/null)
}

# expect_reading WHAT SECONDS: vok's reading of the system clock is the
# second the clock showed when vok started, or the next.
expect_reading() {
  shown=$(whole "$started")
  expect_between "$1" "$shown" "$2" $((shown + 1))
}

expect_record() { expect "$1" "$(calibration_record "$2" "$3" "$4")" "$(calibration_bytes)"; }

# correct_at SECOND FRACTION WHAT: one -d, checked against the sums; the
# residual error goes into the name of the check.
correct_at() {
  wall_before=$($HELPER wall)
  run_at "$1" "$2" -d
  wall_after=$($HELPER wall)
  residual=$($HELPER true-error $TRUE_MARK)
  expect "$rate $3: vok -d runs" "72|" "$code|$err"
  current=$(echo "$out" | sed -n 's/^Current  time: \(.*\) (a .*/\1/p')
  if [ -n "$current" ]; then
    now=$(($(stamp_epoch "$current") - 315532800))
    expected=$(($(stamp_epoch "$(echo "$out" | sed -n 's/^Expected time: //p')") - 315532800))
  else
    # No adjustment: the report names neither reading, so the sums are
    # taken at the second the clock showed.
    now=$(($(whole "$started") - 315532800))
    expected=$now
    expect "$rate $3: vok -d finds nothing to correct" "Current time is correct - no adjustment made." \
      "$(echo "$out" | head -n 1)"
  fi
  expect_reading "$rate $3: vok -d reads the drifting clock" $((now + 315532800))
  expect "$rate $3: vok -d corrects by error x elapsed / period" \
    $((error * (now - reference) / period)) $((expected - now))
  if [ "$expected" -ne "$now" ]; then
    error=$((error + expected - now))
    period=$((period + now - reference))
    reference=$expected
  fi
  expect_record "$rate $3: vok -d books the adjustment" $reference $error $period
  # The clock moves by exactly the seconds booked, less what it drifted in
  # the moment -d took.
  expect_near "$rate $3: vok -d moves the clock by exactly what it books" "$((expected - now))" \
    "$(awk -v a="$wall_after" -v b="$wall_before" 'BEGIN { printf "%.6f\n", a - b }')" 0.02
  # What is left is what a correction in whole seconds leaves, and the
  # whole seconds that readings of a drifting clock book, beside what a boot
  # left: the part of a second by which the RTC it set the clock from stood
  # from true time, which vok's follow leaves where the chip keeps its phase.
  expect_near "$rate $3: the system clock is within 1 s of true time (residual error in s)" 0 "$residual" \
    "$(awk -v b="$boot_error" 'BEGIN { if (b < 0) b = -b; print 1.1 + b }')"
}

# The boot: the system clock taken from the RTC at the start of its second.
# (The RTC is not true time once vok has set it.)  A boot sets the clock
# from the RTC and so throws away the drift since the last reference or
# adjustment, which the next -d still corrects for: the boot therefore comes
# just after a booking, as after a correction in the evening and a start the
# next morning.
boot() {
  $HELPER system-from-rtc 0
  boot_error=$($HELPER true-error $TRUE_MARK)
  booted=" after a boot that left the clock $boot_error s from true time"
}

# drift_run RATE TICK FREQUENCY FIRST SECOND THIRD PHASE1 PHASE2: the clock
# steered by adjtimex's tick (10000 is true) and frequency offset (65536 a
# ppm); -r FIRST seconds after -n, -d SECOND seconds after -r at PHASE1 into
# its second, and -d THIRD seconds later at PHASE2; the boot (BOOT) comes
# after-reference or after-correction (the first -d).
drift_run() {
  rate=$1 booted= boot_error=0
  reset_clocks
  rm -f "$CALIBRATION"
  $HELPER true-mark $TRUE_MARK "$(utc 20300615120000)"
  adjtimex -q -t "$2" -f "$3" >/dev/null
  # The RTC, which follows the host, agrees with the raw clock while the
  # system clock is steered away from both.
  expect_near "$rate: true time keeps pace with the RTC" 0 "$($HELPER true-edge $TRUE_MARK)" 0.05

  # The first signal two seconds on, from wherever the mark and the check
  # left true time.
  at=$(($(whole "$($HELPER true-now $TRUE_MARK)") + 2))
  run_at $at 0 -n @TIME@
  # The calibration starts at the moment typed, however long the set and the
  # RTC's follow took.
  begun=$(echo "$out" | sed -n 's/^Calibration started \(.*\)\.$/\1/p')
  expect "$rate: vok -n at the true time runs" "72|" "$code|$err"
  expect "$rate: vok -n at the true time starts the calibration then" "$at" "$(stamp_epoch "$begun")"
  reference=$(($(stamp_epoch "$begun") - 315532800)) error=0 period=0
  expect_record "$rate: vok -n writes the true time" $reference 0 0

  at=$((at + $4))
  run_at $at 0 -r @TIME@
  clock=$(($(stamp_epoch "$(echo "$out" | sed -n 's/^System time was     \(.*\)\.$/\1/p')") - 315532800))
  expect "$rate: vok -r at the true time runs" "72|" "$code|$err"
  expect_reading "$rate: vok -r reads the drifting clock" $((clock + 315532800))
  error=$((at - 315532800 - clock)) period=$((clock - reference)) reference=$((at - 315532800))
  expect_record "$rate: vok -r books true time less the reading" $reference $error $period
  # Only a drift of a whole second or more can be booked.
  check "$rate: the clock drifted by $error s over $period s" test "$error" -ne 0

  [ "$9" = after-reference ] && boot
  at=$((at + $5))
  correct_at $at "$7" "first -d$booted"
  [ "$9" = after-correction ] && boot
  at=$((at + $6))
  correct_at $at "$8" "second -d$booted"
  adjtimex -q -t 10000 -f 0 >/dev/null
  rm -f "$CALIBRATION" $TRUE_MARK $TRUE_MARK.exec
}

# The tick at its limits: 10% fast, 5% slow, a minute and a half each.
group_drift_gain() { drift_run "+10%" 11000 0 25 25 20 0.9 0.7 after-correction; }
group_drift_loss() { drift_run "-5%" 9500 0 30 30 20 0.5 0.2 after-correction; }

# 1% fast by the tick, less 500 ppm by the frequency offset: a drift of a
# second takes almost two minutes, so this run takes four.  The first -d
# finds less than a second to correct and leaves the reference where it
# was, so the boot comes after the reference.
group_drift_near() { drift_run "+0.95%" 10100 -32768000 110 60 60 0.3 0.3 after-reference; }

# References at time signals on a clock that keeps time book no error,
# whatever the phase of the RTC's second against true time: -n on one
# signal and -r on the next two read the clock at the second typed.  The
# clock lands ten hundredths after the signal and keeps that.
group_signals() {
  for rtc_ahead in 0.11 0.31 -0.31; do
    reset_clocks
    rm -f "$CALIBRATION"
    $HELPER true-mark $TRUE_MARK "$(utc 20300615120000)" "$rtc_ahead"
    signal=$(($(whole "$($HELPER true-now $TRUE_MARK)") + 2))
    what="RTC $rtc_ahead s off true time"
    run_at $signal 0 -n @TIME@
    expect "$what: vok -n on the signal runs" "72|" "$code|$err"
    expect_record "$what: vok -n on the signal starts then" $((signal - 315532800)) 0 0
    # Carried on from the moment vok starts, which an emulated guest takes
    # a few hundredths to reach.
    expect_near "$what: vok -n lands ten hundredths after the signal" 0.06 "$($HELPER true-error $TRUE_MARK)" 0.05
    for later in 10 20; do
      run_at $((signal + later)) 0 -r @TIME@
      expect "$what: vok -r on the signal $later s later books no error" \
        "72|The current time is correct - no reference made." "$code|$(echo "$out" | head -n 1)"
      expect_record "$what: the record stays after the signal $later s later" $((signal - 315532800)) 0 0
    done
  done
  rm -f "$CALIBRATION" $TRUE_MARK $TRUE_MARK.exec
}
