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
  run_at "$1" "$2" -d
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
  # The set puts the clock in phase with the RTC, which keeps true time's
  # phase: what is left is whole seconds and the milliseconds to which a
  # busy guest meets a second's edge, so "within a second" is 1 s and those.
  expect_near "$rate $3: the system clock is within 1 s of true time (residual error in s)" 0 "$residual" 1.1
}

# The boot: the system clock taken from the RTC at the start of its second.
# (The RTC is not true time once vok has set it.)  A boot sets the clock
# from the RTC and so throws away the drift since the last reference or
# adjustment, which the next -d still corrects for: the boot therefore comes
# just after a booking, as after a correction in the evening and a start the
# next morning.
boot() {
  $HELPER system-from-rtc 0
  booted=" after a boot that left the clock $($HELPER true-error $TRUE_MARK) s from true time"
}

# drift_run RATE TICK FREQUENCY FIRST SECOND THIRD PHASE1 PHASE2: the clock
# steered by adjtimex's tick (10000 is true) and frequency offset (65536 a
# ppm); -r FIRST seconds after -n, -d SECOND seconds after -r at PHASE1 into
# its second, and -d THIRD seconds later at PHASE2; the boot (BOOT) comes
# after-reference or after-correction (the first -d).
drift_run() {
  rate=$1 booted=
  reset_clocks
  rm -f "$CALIBRATION"
  start=$(utc 20300615120000)
  $HELPER true-mark $TRUE_MARK "$start"
  adjtimex -q -t "$2" -f "$3" >/dev/null
  # The RTC, which follows the host, agrees with the raw clock while the
  # system clock is steered away from both.
  expect_near "$rate: true time keeps pace with the RTC" 0 "$($HELPER true-edge $TRUE_MARK)" 0.05

  at=$((start + 2))
  run_at $at 0 -n @TIME@
  # The set waits for the RTC's second, which it takes along, and carries
  # the clock on by that wait: the calibration starts at the true second
  # the clock shows once it is set, the one typed or the next.
  begun=$(echo "$out" | sed -n 's/^Calibration started \(.*\)\.$/\1/p')
  expect "$rate: vok -n at the true time runs" "72|" "$code|$err"
  expect_between "$rate: vok -n at the true time starts the calibration then" "$at" \
    "$(stamp_epoch "$begun")" $((at + 1))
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
