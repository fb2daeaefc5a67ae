# What scripts/bench measures of sets on a real kernel: how long a set of the
# system clock that the RTC follows takes, and how often vok sleeps in it,
# one note a set ("set SECONDS WAKE-UPS STATUS ARGUMENTS"), over sets begun
# at fractions of a second spread across the second; then as many runs of
# -s and of -tt ("sync ..." and "compare ..."), and of -ct ("running ...").  Each run begins at its own
# moment in the RTC's second too, as a user's would: run back to back, each
# would begin just after the edge that ended the one before.  Not a check
# group of the suite: scripts/bench boots it.

# Waits for the RTC's next edge and then the Ith of N fractions of a
# second, taken in a stride that keeps them apart from the system clock's.
after_rtc_edge() {
  $HELPER edge >/dev/null
  usleep $(($1 * 7 % $2 * 1000000 / $2))
}

group_bench_sets() {
  reset_clocks
  count=${vm_bench_sets:-20}
  i=0
  while [ "$i" -lt "$count" ]; do
    case $((i % 2)) in
      0) arguments=12:30 ;;
      1) arguments=1/7/2030 ;;
    esac
    fraction=$(awk -v i="$i" -v n="$count" 'BEGIN { printf "%.3f", i / n }')
    after_rtc_edge "$i" "$count"
    $HELPER set-system "$(awk -v n="$($HELPER now)" -v f="$fraction" 'BEGIN { printf "%.6f", int(n) + 1 + f }')"
    note "set $($HELPER rusage $VOK $arguments) $arguments"
    i=$((i + 1))
  done
  pass "$count sets measured"
  # -s and -tt each meet one of the RTC's seconds: how long that takes and
  # how often vok wakes in it, the same fields as a set's.
  i=0
  while [ "$i" -lt "$count" ]; do
    after_rtc_edge "$i" "$count"
    note "sync $($HELPER rusage $VOK -s) -s"
    after_rtc_edge "$((i + 3))" "$count"
    note "compare $($HELPER rusage $VOK -tt) -tt"
    i=$((i + 1))
  done
  pass "$count runs of -s and of -tt measured"
  # The RTC's running clock, -ct, on a pseudo-terminal for 5 s from its
  # first line: how often it wakes, with the update interrupt and without
  # (VOK_RTC_NO_UIE=1), "running SLEEPS SECONDS STATUS ENVIRONMENT".
  mount_pseudo_terminals
  for vok_env in interrupt VOK_RTC_NO_UIE=1; do
    for run in 1 2 3; do
      if [ "$vok_env" = interrupt ]; then
        note "running $($HELPER pty-sleeps ':' 5 $VOK -ct) $vok_env"
      else
        note "running $(env "$vok_env" $HELPER pty-sleeps ':' 5 $VOK -ct) $vok_env"
      fi
    done
  done
  pass "runs of -ct measured"
}

# How soon vok shows a set made by another process (date -s, as vm_helper
# pty-set makes it): "Found." of -m and the new time of -c, one note a set
# ("after-set OPTION SECONDS HELD", HELD the part of SECONDS the host held
# the guest up), each from 11:00 with no calibration file.
group_bench_after_set() {
  reset_clocks
  export TZ=UTC
  count=${vm_bench_sets:-20}
  i=0
  while [ "$i" -lt "$count" ]; do
    pty_set_from_eleven 'Waiting for update' "$(local_epoch 20300615120000).5" 'Found.' -m
    note "after-set -m $delay $held"
    pty_set_from_eleven '11:00:0' "$(local_epoch 20300615120000).5" '12:00:00' -c
    note "after-set -c $delay $held"
    i=$((i + 1))
  done
  rm -f "$CALIBRATION"
  unset TZ
  pass "$count sets of each measured"
}
