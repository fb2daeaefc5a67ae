# Values a clock on the real kernel cannot take, refused in vok's words and
# leaving the clocks as they were; and local times that occur twice, taken
# with the UTC offset in force when the clock is set.  The helpers and the
# zone are those of edges.sh.
group_edge_refusals() {
  # rtc_cmos holds 1970 to 2069; the driver refuses the rest.  West of UTC
  # the evening of 31/12/2069 is already 2070 in UTC, which a UTC RTC cannot
  # hold either: at 2:00 UTC it is 21:00 the day before in EST5.
  reset_clocks "$(utc 20300616020000)" 0
  rtc=$(edge_rtc_minus_monotonic)
  for date in 1/1/2070 31/12/2079 31/12/1969 1/1/1900; do
    run -t "$date"
    expect_run "vok -t $date is refused" 255 "vok: cannot set the RTC: \"$date\" is outside the years it can hold"
  done
  export TZ=EST5
  run -t 31/12/2069
  expect_run "EST5, 21:00: vok -t 31/12/2069 is refused" 255 \
    "vok: cannot set the RTC: \"31/12/2069\" is outside the years it can hold"
  unset TZ
  expect_near "the refused dates leave the RTC as it was" "$rtc" "$(edge_rtc_minus_monotonic)" 0.01

  # A local-time RTC that shows 2:30 on 31/3/2030, a time that the change to
  # summer time leaves out: neither -s nor -k may set the system clock to it.
  use_adjtime LOCAL
  export TZ=$summer_zone
  $HELPER set-system "$(utc 20300331005900)"
  set_rtc_after_edge "$(utc 20300331023000)"
  wall=$($HELPER wall)
  run -s
  # The second met is 2:30:01, or one of the two after it where a busy
  # machine left the edge before them in doubt.
  case "$code|$err" in
    "255|vok: cannot set the system clock: 2:30:0"[1-3]" on 31/3/2030 does not occur in the local time zone")
      pass "vok -s with the local RTC in the gap is refused" ;;
    *) fail "vok -s with the local RTC in the gap is refused: got '$code|$err'" ;;
  esac
  expect_near "the refused -s leaves the system clock as it was" "$wall" "$($HELPER wall)" 0.01

  $HELPER set-system "$(utc 20300331003000)"
  wall=$($HELPER wall)
  rtc=$(edge_rtc_minus_monotonic)
  run -k 2:30
  expect_run "vok -k 2:30 in the gap is refused" 255 \
    "vok: cannot set the system clock: \"2:30\" on 31/3/2030 does not occur in the local time zone (read as 2:30:00 on 31/3/2030)"
  expect_near "the refused -k leaves the system clock as it was" "$wall" "$($HELPER wall)" 0.01
  expect_near "the refused -k leaves the RTC as it was" "$rtc" "$(edge_rtc_minus_monotonic)" 0.02

  # The RTC itself set to a time of the gap, its date kept: refused too.
  set_rtc_after_edge "$(utc 20300331010000)"
  rtc=$(edge_rtc_minus_monotonic)
  run -t 2:30
  expect_run "vok -t 2:30 with the local RTC on 31/3/2030 is refused" 255 \
    "vok: cannot set the RTC: \"2:30\" on 31/3/2030 does not occur in the local time zone (read as 2:30:00 on 31/3/2030)"
  expect_near "the refused -t 2:30 leaves the RTC as it was" "$rtc" "$(edge_rtc_minus_monotonic)" 0.02
  use_adjtime none
  unset TZ
}

# An RTC kept in local time that shows 2:40 on 27/10/2030, in the hour that
# comes twice in $summer_zone: first with UTC+2 (from 0:00 to 1:00 UTC),
# then with UTC+1.
# k_250_from EPOCH: vok -k 2:50, traced, with the system clock set to EPOCH.
k_250_from() {
  $HELPER set-system "$1"
  run traced -k 2:50
}

group_edge_folds() {
  # the system clock in UTC, in the first or the second pass of the repeated
  # hour; the RTC's local stamp; what edge must then find after -s
  reset_clocks
  use_adjtime LOCAL
  export TZ=$summer_zone
  while read -r system stored after_s; do
    again_until_near 5 "$after_s" 0.02 rtc_minus_system_set s_after_rtc_set "$(utc "$system")"
    expect_run "system $system: vok -s with the RTC at 2:40 in the repeated hour runs" 16 ""
    expect_near "system $system: vok -s takes 2:40 with the offset in force" \
      "$after_s" "$(rtc_minus_system_set)" 0.02
  done <<EOF
20301027003000 20301027024000 7199.90
20301027013000 20301027024000 3599.90
EOF

  # the system clock in UTC, in the first or the second pass; where vok -k
  # 2:50 must land, in UTC
  # -s left the RTC alone, and -k writes nothing to it: $rtc_at holds.
  while read -r system target; do
    again_until_near 5 -0.005 0.012 "landing_error $(utc "$target")" k_250_from "$(utc "$system")"
    expect_run "system $system: vok -k 2:50 in the repeated hour runs" 17 ""
    expect_near "system $system: vok -k 2:50 lands with the offset in force, as the command was given" -0.005 \
      "$(landing_error "$(utc "$target")")" 0.012
    rtc=$(edge_rtc_minus_monotonic)
    expect_near "system $system: vok -k 2:50 leaves the local RTC as it was" "$rtc_at" "$rtc" 0.01
    rtc_at=$rtc
  done <<EOF
20301027003000 20301027005000
20301027013000 20301027015000
EOF

  use_adjtime none
  unset TZ
}
