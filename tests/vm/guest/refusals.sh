# Values the real kernel's clocks cannot take are refused with vok's message
# and change nothing; a local time shown twice keeps the offset in force.
# The zone is a POSIX rule, so that the guest needs no tzdata: in 2030
# summer time begins on 31 March at 01:00 UTC and ends on 27 October at
# 01:00 UTC.

group_refusals() {
  zone=CET-1CEST,M3.5.0,M10.5.0/3

  # 01:50 CET on the day summer time begins: 02:00 to 02:59 do not occur.
  reset_clocks "$(utc 20300331005000)" 0
  export TZ=$zone
  wall=$($HELPER wall)
  run 2:30
  expect_run "vok 2:30 in the gap is refused" 255 \
    "vok: cannot set the system clock: \"2:30\" on 31/3/2030 does not occur in the local time zone (read as 2:30:00 on 31/3/2030)"
  expect_near "the refused set leaves the system clock alone" "$wall" "$($HELPER wall)" 0.01
  rtc=$(edge_rtc_minus_monotonic)
  run -t 2:30
  expect_run "vok -t 2:30 in the gap is refused" 255 \
    "vok: cannot set the RTC: \"2:30\" on 31/3/2030 does not occur in the local time zone (read as 2:30:00 on 31/3/2030)"
  expect_near "the refused RTC set leaves the RTC alone" "$rtc" "$(edge_rtc_minus_monotonic)" 0.05

  # 02:10 on the day summer time ends, first in summer time, then in winter
  # time: a set to 02:10:30 moves the clock 30 seconds, never an hour.
  for pass in 00 01; do
    reset_clocks "$(utc 20301027${pass}1000)" 0
    export TZ=$zone
    t0=$($HELPER monotonic)
    run 2:10:30
    now=$(whole "$($HELPER now)")
    expect_run "vok 2:10:30 in the repeated hour ($pass:10 UTC) runs" 13 ""
    expect_between "vok 2:10:30 at $pass:10 UTC moves the clock 30 seconds" \
      "$(utc 20301027${pass}1030)" "$now" "$(carried "$t0" "$(utc 20301027${pass}1032)")"
    t0=$($HELPER monotonic)
    run -t 2:40
    expect_between "vok -t 2:40 at $pass:10 UTC keeps the RTC's offset" \
      "$(utc 20301027${pass}4000)" "$($HELPER rtc)" "$(carried "$t0" "$(utc 20301027${pass}4002)")"
  done

  # rtc_cmos holds nothing past 2069, and the kernel nothing before 1970;
  # far years reach the driver exactly, not wrapped into ones it holds.
  reset_clocks
  for date in 1/1/2075 1/1/2070 31/12/1969 1/1/2600 1/1/220; do
    rtc=$(edge_rtc_minus_monotonic)
    run -t "$date"
    expect_run "vok -t $date is refused for its year" 255 \
      "vok: cannot set the RTC: \"$date\" is outside the years it can hold"
    expect_near "the refused RTC year $date changes nothing" "$rtc" "$(edge_rtc_minus_monotonic)" 0.05
  done
  # Given with a time, the refused year leaves the RTC's time alone too.
  rtc=$(edge_rtc_minus_monotonic)
  run -t 12:00 1/1/2075
  expect_run "vok -t 12:00 1/1/2075 is refused for its year" 255 \
    "vok: cannot set the RTC: \"12:00\" on \"1/1/2075\" is outside the years it can hold (read as 12:00:00 on 1/1/2075)"
  expect_near "the refused RTC year with a time changes nothing" "$rtc" "$(edge_rtc_minus_monotonic)" 0.05
  run -t 31/12/2069
  expect_run "vok -t 31/12/2069, the driver's last year, runs" 60 ""
  case $(hwclock -r -u) in
    *"Dec 31 10:0"[4-5]*" 2069"*) pass "the RTC holds 31 December 2069" ;;
    *) fail "the RTC holds 31 December 2069: got '$(hwclock -r -u)'" ;;
  esac
  run 25:00
  expect_run "vok 25:00 is refused" 255 "vok: cannot set the system clock: \"25:00\" is not a time of day (read as 25:00:00)"
}
