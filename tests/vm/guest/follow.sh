# Every set is one whole moment, and the RTC follows the system clock.
#
# Each set of either clock is decided as one moment before anything is
# written: a refusal leaves that clock exactly as it was, however the time
# and the date fall on either side of the RTC's range in UTC.  A set of the
# system clock takes the RTC along to the same moment, as closely as its
# chip allows, and -tt finds them so; -k and -s write nothing to the RTC.
# The RTC is read a second way, with busybox's hwclock, beside vm_helper's
# edge.  The helpers and the zone are those of edges.sh.

# The RTC as busybox's hwclock reads it ($1: -u for an RTC in UTC, -l for
# one in local time) and the system clock as date shows it, both in local
# time, to the minute.
hwclock_minute() { hwclock -r "$1" | awk '{ print $2, $3, substr($4, 1, 5), $5 }'; }
date_minute() { date '+%b %e %H:%M %Y' | awk '{ print $1, $2, $3, $4 }'; }

group_whole_moments() {
  # zone, the RTC's UTC stamp, the arguments of -t (+ for a blank), and what
  # must follow: "refused" and the reason of the year message (the RTC
  # unchanged), or the UTC stamp the RTC then holds.
  while read -r zone start arguments expected; do
    reset_clocks "$(utc "$start")" 0
    use_zone "$zone"
    rtc=$(edge_rtc_minus_monotonic)
    t0=$($HELPER monotonic)
    run -t $(echo "$arguments" | tr + ' ')
    case=$(printf '%s, RTC at %s UTC: vok -t %s' "$zone" "$start" "$(echo "$arguments" | tr + ' ')")
    case $expected in
      refused*)
        expect_run "$case is refused for its year" 255 \
          "vok: cannot set the RTC: ${expected#refused }"
        expect_near "$case leaves the RTC exactly as it was" "$rtc" "$(edge_rtc_minus_monotonic)" 0.01
        ;;
      *)
        expect "$case runs" "" "$err"
        expect_between "$case sets the whole moment" "$(utc "$expected")" "$($HELPER rtc)" \
          "$(carried "$t0" $(($(utc "$expected") + 2)))"
        ;;
    esac
    unset TZ
  done <<EOF
EST5 20300616120000 23:59:59+31/12/2069 refused "23:59:59" on "31/12/2069" is outside the years it can hold
EST5 20300616020000 0:00:00+31/12/2069 20691231050000
EST5 20691231120000 23:00 refused "23:00" on 31/12/2069 is outside the years it can hold (read as 23:00:00 on 31/12/2069)
EST5 20691231120000 0:00:00+1/1/2069 20690101050000
$summer_zone 20300616100400 0:00:00+1/1/1970 refused "0:00:00" on "1/1/1970" is outside the years it can hold
$summer_zone 19700101050000 0:30 refused "0:30" on 1/1/1970 is outside the years it can hold (read as 0:30:00 on 1/1/1970)
$summer_zone 19700101050000 1:00:00 19700101000000
$summer_zone 20300616100400 1:00:00+1/1/1970 19700101000000
EOF
}

group_rtc_follows() {
  CALIBRATION=/opt/vok/vok.dat
  for adjtime in none LOCAL; do
    reset_clocks
    use_adjtime "$adjtime"
    use_zone "$summer_zone"
    scale=-u
    offset=0
    if [ "$adjtime" = LOCAL ]; then
      scale=-l
      offset=$(($(utc 20300615120000) - $(local_epoch 20300615120000)))
    fi
    rm -f "$CALIBRATION"
    # Each set starts with the system clock a third of a second out of
    # phase with the RTC, so that a set which wrote the RTC's whole second
    # alone would be seen.  Between -n and -r the clock is moved on 140 s
    # and the reference names 12:02:00, two minutes after the start: the
    # clock has gained 20 s and the time the checks after -n took (some
    # 6 s, more on a busy host), within the half of the correct time that
    # a clock may gain before vok refuses the sums.  -d eight seconds later
    # then has a correction to make: a seventh to a fifth of the clock time
    # since the reference, truncated, one second or more.
    for arguments in 12:30 1/7/2030 "12:00 15/6/2030" "-n 12:00" "-r 12:02:00" -d; do
      case $arguments in
        -r*) $HELPER set-system "$(awk -v n="$($HELPER now)" 'BEGIN { printf "%.6f", n + 140 }')" ;;
        -d) sleep 8 ;;
      esac
      $HELPER set-system "$(awk -v n="$($HELPER now)" 'BEGIN { printf "%.6f", n + 0.33 }')"
      before=$($HELPER wall)
      rtc=$(edge_rtc_minus_monotonic)
      run $arguments
      case="$adjtime: after vok $arguments"
      expect "$case the run ends well" "" "$err"
      check "$case the system clock was set" [ "$before" != "$($HELPER wall)" ]
      expect_rtc_follows "$case" "$rtc" "$offset"
      expect "$case hwclock reads the system clock's minute from the RTC" "$(date_minute)" \
        "$(hwclock_minute $scale)"
      # -tt reads the system clock as it meets the RTC's second; a guest the
      # host holds up right then reads it late, and a busy host did so three
      # times running.
      again_until_near 8 "$rtc_less_system" 0.015 reported_offset run -tt
      expect_near "$case vok -tt finds what is left between the two" "$rtc_less_system" "$(reported_offset)" 0.015
    done

    # -k and -s write nothing: the RTC keeps its reading and its phase.
    rtc=$(edge_rtc_minus_monotonic)
    for arguments in "-k 12:00" "-k 1/1/2031" -s; do
      run $arguments
      expect "$adjtime: vok $arguments runs" "" "$err"
      expect_near "$adjtime: vok $arguments leaves the RTC as it was" "$rtc" "$(edge_rtc_minus_monotonic)" 0.01
    done
  done
  use_adjtime none
  unset TZ

  # Another process holds the RTC for three seconds (the kernel lets one
  # process at a time open it): the system clock is set at once, and the RTC
  # is waited for and then follows, as for a second vok started beside a
  # first one.
  reset_clocks
  rtc=$(edge_rtc_minus_monotonic)
  sleep 3 </dev/rtc0 &
  holder=$!
  usleep 100000
  t0=$($HELPER monotonic)
  run 12:30
  waited=$(awk -v a="$t0" -v b="$($HELPER monotonic)" 'BEGIN { printf "%d\n", b - a }')
  expect_run "vok 12:30 with the RTC held elsewhere for 3 s runs" 75 ""
  expect_between "vok 12:30 with the RTC held elsewhere waits for it" 2 "$waited" 9
  expect_between "vok 12:30 with the RTC held elsewhere sets the system clock" "$(utc 20300615123000)" \
    "$(whole "$($HELPER now)")" "$(carried "$t0" "$(utc 20300615123001)")"
  wait $holder
  expect_rtc_follows "vok 12:30 with the RTC held elsewhere for 3 s:" "$rtc"

  # Held for longer than the wait, 10 s: the system clock stays set, and
  # vok says that the RTC was not.
  reset_clocks
  rtc=$(edge_rtc_minus_monotonic)
  sleep 13 </dev/rtc0 &
  holder=$!
  usleep 100000
  t0=$($HELPER monotonic)
  run 12:30
  expect_run "vok 12:30 with the RTC held elsewhere for 13 s says the RTC was not set" 255 \
    "vok: set the system clock, but not the RTC: still held by another process after 10 seconds"
  expect "vok 12:30 with the RTC held elsewhere for 13 s shows nothing" "" "$out"
  expect_between "vok 12:30 with the RTC held elsewhere for 13 s sets the system clock" "$(utc 20300615123000)" \
    "$(whole "$($HELPER now)")" "$(carried "$t0" "$(utc 20300615123001)")"
  wait $holder
  expect_near "vok 12:30 with the RTC held elsewhere for 13 s leaves the RTC as it was" "$rtc" \
    "$(edge_rtc_minus_monotonic)" 0.01
}
