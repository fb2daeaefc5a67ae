# The Linux backend at its edges: where a set lands to the hundredth, the
# RTC's midnight and the ends of its range, comparisons far apart and across
# midnight, summer time with an RTC kept in local time, an RTC whose
# contents are nonsense and an adjtime file that cannot be read.
#
# Sets of the system clock are measured where they happen: "run traced"
# logs where each of vok's sets of the system clock (one step, as
# clock_adjtime's ADJ_SETOFFSET) put it, and the system-minus-monotonic
# clock on both sides of it (see vm_helper sets).

summer_zone=CET-1CEST,M3.5.0,M10.5.0/3

# Where vok's last set of the system clock landed, and how far it moved the
# clock, from the trace of the last traced run.
landed() { tail -n 1 /tmp/sets | awk '{ print $1 }'; }
moved() { tail -n 1 /tmp/sets | awk '{ printf "%.6f\n", $3 - $2 }'; }
sets_made() { wc -l </tmp/sets | tr -d ' '; }
# The RTC minus the system clock once vok's last set was made, for an RTC
# that keeps $rtc_at (see set_rtc_after_edge).
rtc_minus_system_set() { tail -n 1 /tmp/sets | awk -v r="$rtc_at" '{ printf "%.6f\n", r - $3 }'; }

# What is left of a move of $1 seconds after the nearest whole number of
# days, -43200 to 43200: 0 when the move kept the time of day.
past_whole_days() {
  awk -v d="$1" 'BEGIN { n = d / 86400; n = n < 0 ? int(n - 0.5) : int(n + 0.5); printf "%.6f\n", d - n * 86400 }'
}

# Sets the RTC to EPOCH just after one of its seconds has begun, so that
# most of a second passes before it shows EPOCH + 1 (half a second for a
# chip that restarts half a second after a write).  What the RTC then
# keeps, the RTC minus the monotonic clock at its edges, follows from the
# chip's kind without another edge: $rtc_at.
set_rtc_after_edge() {
  # A chip that keeps its phase must be written within the second the edge
  # began, or it keeps a phase a whole second off what is worked out here:
  # a guest that the host held up that long sets it again after the next
  # edge.
  for try in 1 2 3 4 5; do
    set -- "$1" $($HELPER edge)
    written=$($HELPER set-rtc-stamped "$1")
    in_time=$(awk -v e="$3" -v s="$4" -v m="$written" 'BEGIN { print (m - (s - e) < 0.9) ? 1 : 0 }')
    [ "$in_time" = 1 ] && break
  done
  rtc_at=$(rtc_after_write "$1" "$written" "$3")
}

use_adjtime() {
  rm -rf /etc/adjtime
  [ "$1" = none ] || printf '0.0 0 0.0\n0\n%s\n' "$1" >/etc/adjtime
}

use_zone() {
  if [ "$1" = UTC ]; then unset TZ; else export TZ="$1"; fi
}

# Plain sets of the system clock as root, each one step: a time lands at
# the time given and ten hundredths as the command was given, on the same
# day, and a date keeps the time of day; the RTC follows both as closely as
# its chip allows.  The system clock is set a third of a second out of the
# RTC's phase, which it keeps: it is not moved into the RTC's phase.
group_edge_sets() {
  # zone, the RTC's UTC stamp (the system clock level with it), the local
  # stamp at which vok 12:34:56 must land
  while read -r zone start target; do
    reset_clocks "$(utc "$start")" 0
    use_zone "$zone"
    $HELPER system-from-rtc 0.33
    rtc=$(edge_rtc_minus_monotonic)
    # A reading to the hundredth takes its moment from when the guest runs
    # vok; a busy host can hold it up right then.
    again_until_near 5 -0.005 0.012 "landing_error $(local_epoch "$target")" run traced 12:34:56
    expect_run "$zone: vok 12:34:56 runs" 75 ""
    expect "$zone: vok 12:34:56 sets the system clock once" 1 "$(sets_made)"
    expect_near "$zone: vok 12:34:56 lands at 12:34:56.10 as the command was given" -0.005 \
      "$(landing_error "$(local_epoch "$target")")" 0.012
    expect_rtc_follows "$zone: after vok 12:34:56" "$rtc"

    rtc=$(edge_rtc_minus_monotonic)
    run traced 1/7/2031
    expect_run "$zone: vok 1/7/2031 runs" 75 ""
    expect "$zone: vok 1/7/2031 sets the system clock once" 1 "$(sets_made)"
    expect_near "$zone: vok 1/7/2031 keeps the time of day" \
      "$(($(local_epoch 20310701123456) - $(local_epoch "$target")))" "$(moved)" 0.001
    expect_rtc_follows "$zone: after vok 1/7/2031" "$rtc"
  done <<EOF
UTC 20300615100405 20300615123456
$summer_zone 20300615100405 20300615123456
$summer_zone 20301231230405 20310101123456
EOF
  unset TZ
}

# s_after_rtc_set EPOCH: vok -s, traced, with the system clock set to EPOCH
# and the RTC then to the UTC stamp $stored, just after one of its edges.
s_after_rtc_set() {
  $HELPER set-system "$1"
  set_rtc_after_edge "$(utc "$stored")"
  run traced -s
}

# Midnight, the RTC's and the system clock's: the clocks end on the day the
# user asked for.
group_edge_midnight() {
  # adjtime, zone, the RTC's stored stamp one second before local midnight,
  # and the RTC minus the system clock that -s must leave
  while read -r adjtime zone stored after_s; do
    case=$adjtime/$zone
    use_adjtime "$adjtime"
    use_zone "$zone"
    again_until_near 5 "$after_s" 0.02 rtc_minus_system_set s_after_rtc_set "$(utc 20310203040506)"
    expect_run "$case: vok -s at the RTC's midnight runs" 0 ""
    # The second met is midnight's, or one of the two after it where a busy
    # machine left the edge before them in doubt.
    case $out in
      " 0:00:0"[0-2]"  Sunday, 16 June, 2030") pass "$case: vok -s meets the RTC at midnight" ;;
      *) fail "$case: vok -s meets the RTC at midnight: got '$out'" ;;
    esac
    expect_near "$case: vok -s sets the system clock to the RTC's new day" \
      "$after_s" "$(rtc_minus_system_set)" 0.02

    $HELPER set-system "$(utc 20310203040506)"
    set_rtc_after_edge "$(utc "$stored")"
    run -k 12:00
    expect_run "$case: vok -k 12:00 at the RTC's midnight runs" 72 ""
    expect "$case: vok -k 12:00 keeps the system's date" "12:00:00  Monday, 3 February, 2031" "$out"
    expect_near "$case: vok -k 12:00 at the RTC's midnight leaves it on its new day" \
      "$rtc_at" "$(edge_rtc_minus_monotonic)" 0.02

    # Just after an edge, as the last measurement left it.
    $HELPER set-rtc "$(utc "$stored")"
    t0=$($HELPER monotonic)
    run -t 23:59:59 31/12/2030
    expect_run "$case: vok -t 23:59:59 31/12/2030 at the RTC's midnight runs" 143 ""
    run -t -bb
    expect_between "$case: vok -t 23:59:59 31/12/2030 at the RTC's midnight sets that day" \
      "$(local_epoch 20301231235959)" "$(local_epoch "$out")" "$(carried "$t0" "$(local_epoch 20310101000001)")"
  done <<EOF
none UTC 20300615235959 -0.10
none $summer_zone 20300615215959 -0.10
LOCAL $summer_zone 20300615235959 7199.90
EOF

  # A date set a tenth of a second before the system clock's midnight lands
  # on the date given, at the time of day the clock had when it was set, or,
  # where that came after midnight, the day after it at that time of day.
  for zone in UTC "$summer_zone"; do
    use_adjtime none
    use_zone "$zone"
    $HELPER set-system "$(local_epoch 20300615235959).9"
    run traced 1/7/2031
    expect "$zone: vok 1/7/2031 at 23:59:59.9 sets the system clock once" 1 "$(sets_made)"
    expect_near "$zone: vok 1/7/2031 at 23:59:59.9 keeps the time of day" 0 "$(past_whole_days "$(moved)")" 0.001
    expect_between "$zone: vok 1/7/2031 at 23:59:59.9 lands on 1 July 2031, or just after its midnight" \
      "$(local_epoch 20310701000000)" "$(whole "$(landed)")" "$(local_epoch 20310702000000)"
  done
  unset TZ
}

# expect_rtc_set WHAT STAMP T0 T1: the RTC was set to STAMP (UTC seconds)
# at some moment between the monotonic readings T0 and T1, and counts on
# from there.  It keeps the phase of its second across a set, so its next
# edge comes within a second of the set, and at every later edge it shows
# STAMP plus the seconds since the set.  Measured at an edge, whenever that
# is: a guest held up by a busy host only meets a later edge, so the check
# holds under any load.  rtc_cmos reads the two-digit year 70 as 1970, so an
# RTC that has rolled over from 2069 shows 100 years less.  Leaves the
# RTC's reading minus the monotonic clock at the edge in $edge_offset and
# that edge's second in $edge_second.
expect_rtc_set() {
  set -- "$1" "$2" "$3" "$4" $($HELPER edge)
  edge_offset=$6 edge_second=$7
  if awk -v s="$2" -v a="$3" -v b="$4" -v o="$6" -v r="$7" 'BEGIN {
      if (r < s - 1000000) o += 3155760000
      exit !(o >= s - b - 0.01 && o <= s - a + 1.01) }'; then
    pass "$1"
  else
    fail "$1: set to $2 between monotonic $3 and $4, but the RTC shows $7 at an edge, $6 from the monotonic clock"
  fi
}

# The years rtc_cmos holds, 1970 to 2069 in this kernel, taken at both ends.
group_edge_rtc_range() {
  reset_clocks
  t0=$($HELPER monotonic)
  run -t 0:00:00 1/1/1970
  t1=$($HELPER monotonic)
  expect_run "vok -t 0:00:00 1/1/1970 runs" 0 ""
  expect_rtc_set "vok -t 0:00:00 1/1/1970 sets the RTC's first second" 0 "$t0" "$t1"

  set_rtc_after_edge "$(utc 20300615100405)"
  t0=$($HELPER monotonic)
  run -t 23:59:59 31/12/2069
  t1=$($HELPER monotonic)
  expect_run "vok -t 23:59:59 31/12/2069 runs" 143 ""
  expect_rtc_set "vok -t 23:59:59 31/12/2069 sets the RTC's last second" "$(utc 20691231235959)" "$t0" "$t1"
  # The hardware keeps two digits of the year, and the driver takes 70 for
  # 1970: the edge met above, within seconds of the set, is in 1970.
  expect_between "the RTC rolls over from 31/12/2069 as rtc_cmos reads it" 0 "$edge_second" 60
  t0=$($HELPER monotonic)
  run -t -bb
  t1=$($HELPER monotonic)
  # What the RTC showed while vok read it, from the edge's measurement.
  low=$(awk -v o="$edge_offset" -v t="$t0" 'BEGIN { v = o + t; printf "%d\n", v < 0 ? 0 : int(v) }')
  high=$(awk -v o="$edge_offset" -v t="$t1" 'BEGIN { printf "%d\n", int(o + t) }')
  expect_between "vok -t shows the RTC rolled over to 1970" "$low" "$(utc "$out")" "$high"
}

# Whether vok -tt's report read the RTC and the system clock on either side
# of local midnight: one reading in the morning, the other in the evening.
readings_cross_midnight() {
  echo "$out" | awk '/^RTC time:/ { r = $3 } /^System time:/ { s = $3 }
    END { split(r, a, ":"); split(s, b, ":"); exit !(r != "" && s != "" && (a[1] >= 12) != (b[1] >= 12)) }'
}

# -tt with a UTC RTC under a zone that is not UTC: the report is the offset
# made, far apart and across local midnight.
group_edge_compare() {
  export TZ=$summer_zone
  # the RTC's UTC stamp two seconds before vok's reading, the system clock's
  # offset from the RTC, the report, and the RTC line aimed at when vok's
  # two readings are to lie on either side of local midnight
  while read -r start delta offset line; do
    early=0
    for attempt in 1 2 3 4 5 6 7 8 9 10 11 12; do
      reset_clocks $(($(utc "$start") - early)) "$delta"
      export TZ=$summer_zone
      run -tt
      [ "$line" = - ] || readings_cross_midnight && break
      # A guest held up past an RTC second meets the RTC a second or more
      # later than meant, which says nothing of vok: such a case is set up
      # again (more often on a host that runs every guest of the suite at
      # once), with the RTC set earlier or later by the seconds it was met
      # off the line aimed at.  Where the host also leaves the edges in
      # doubt, vok meets one to three of them, a different count each time,
      # so the aim can take several tries.
      early=$((early + $(echo "$out" | awk -v want="$line" '
        function seconds(t, f) { split(t, f, ":"); return f[1] * 3600 + f[2] * 60 + f[3] }
        NR == 1 { off = (seconds($3) - seconds(want) + 86400 + 43200) % 86400 - 43200 }
        END { print (off > -60 && off < 60 ? off : 0) }')))
    done
    expect_near "$start, system $delta s: vok -tt finds the offset" "$offset" "$(reported_offset)" 0.02
    [ "$line" = - ] || check "$start, system $delta s: vok -tt reads the two clocks across local midnight" \
      readings_cross_midnight
  done <<EOF
20300615100405 -400 400 -
20300615100405 400 -400 -
20300615215958 -1.25 1.25 0:00:00
20300615215958 -400 400 0:00:00
20300615215957 1.25 -1.25 23:59:59
20300615215957 400 -400 23:59:59
EOF
  unset TZ
}

# An RTC kept in local time on the days summer time begins and ends, in
# $summer_zone: on 31/3/2030 the local hour from 2:00 to 3:00 does not
# occur, on 27/10/2030 it comes twice (first with UTC+2, then with UTC+1).
group_edge_summer() {
  # A change that nobody applied to the RTC: after the spring change it
  # still counts in UTC+1, after the autumn change in UTC+2.
  while read -r stored delta offset; do
    reset_clocks "$(utc "$stored")" "$delta"
    use_adjtime LOCAL
    export TZ=$summer_zone
    again_until_near 8 "$offset" 0.02 reported_offset run -tt
    expect_near "RTC at $stored, system $delta s from it: vok -tt finds the hour nobody applied" \
      "$offset" "$(reported_offset)" 0.02
  done <<EOF
20300331030000 -3600 -3600.00
20301027040000 -7200 3600.00
EOF
  use_adjtime none
  unset TZ
}

# RTC contents that are no date and time: RTC_RD_TIME fails with EINVAL,
# every read of vok's says so, and a set of both time and date mends it.
group_edge_invalid() {
  # adjtime, zone, the RTC's stored stamp after vok -t 12:00:00 1/7/2031
  while read -r adjtime zone stored; do
    case=$adjtime/$zone
    reset_clocks
    use_adjtime "$adjtime"
    use_zone "$zone"
    wall=$($HELPER wall)
    # Halted, the MC146818 keeps what is written: 7A seconds, hour 25, day
    # 0, month 13.
    $HELPER rtc-halt on
    $HELPER cmos-write 0x00 0x7a 0x04 0x25 0x07 0x00 0x08 0x13
    expect "$case: the kernel refuses to read the nonsense" "vm_helper: RTC_RD_TIME: Invalid argument" \
      "$($HELPER rtc 2>&1)"
    for options in -t -tt -s; do
      run $options
      expect_run "$case: vok $options reports the RTC it cannot read" 255 "vok: cannot read the RTC: Invalid argument"
    done
    expect_near "$case: the failed -s leaves the system clock alone" "$wall" "$($HELPER wall)" 0.01
    # -k keeps the RTC by not touching it, so it needs no reading of it.
    run -k 12:00
    expect_run "$case: vok -k 12:00 sets the system clock without the RTC" 72 ""
    t0=$($HELPER monotonic)
    run -t 12:00:00 1/7/2031
    expect_run "$case: vok -t 12:00:00 1/7/2031 sets the RTC right again" 72 ""
    $HELPER rtc-halt off
    expect_between "$case: the RTC holds 1/7/2031 12:00:00 again" \
      "$(utc "$stored")" "$($HELPER rtc)" "$(carried "$t0" $(($(utc "$stored") + 2)))"
  done <<EOF
none UTC 20310701120000
none $summer_zone 20310701100000
LOCAL $summer_zone 20310701120000
EOF
  use_adjtime none
  unset TZ

  # A time alone has no date to go with it: the system clock's stands in.
  reset_clocks "$(utc 20300615100405)" $((86400 * 3))
  $HELPER rtc-halt on
  $HELPER cmos-write 0x07 0x00 0x08 0x13
  t0=$($HELPER monotonic)
  run -t 12:00:00
  expect_run "vok -t 12:00:00 sets an RTC that holds nonsense" 72 ""
  $HELPER rtc-halt off
  expect_between "the RTC takes the system clock's date with the time given" \
    "$(utc 20300618120000)" "$($HELPER rtc)" "$(carried "$t0" "$(utc 20300618120002)")"
}

# An adjtime file that vok cannot read is reported, never guessed at.
group_edge_adjtime() {
  reset_clocks
  rtc=$(edge_rtc_minus_monotonic)
  mkdir /etc/adjtime
  for options in -t -tt "-t 12:00"; do
    run $options
    expect_run "adjtime a directory: vok $options says so" 255 "vok: cannot read /etc/adjtime: Is a directory"
  done
  # -s reads the RTC before it sets anything: nothing is set.
  wall=$($HELPER wall)
  run -s
  expect_run "adjtime a directory: vok -s says so" 255 "vok: cannot read /etc/adjtime: Is a directory"
  expect_near "adjtime a directory: -s leaves the system clock as it was" "$wall" "$($HELPER wall)" 0.01
  run -bb
  expect_run "adjtime a directory: vok -bb, which needs no RTC, runs" 60 ""
  # -k keeps the RTC by not touching it, so it needs no timescale; a plain
  # set, which the RTC follows, sets the system clock and says why the RTC
  # could not follow.
  run -k 12:00
  expect_run "adjtime a directory: vok -k 12:00 sets the system clock alone" 72 ""
  t0=$($HELPER monotonic)
  run 12:30
  expect_run "adjtime a directory: vok 12:30 sets the system clock and says why not the RTC" 255 \
    "vok: set the system clock, but not the RTC: cannot read /etc/adjtime: Is a directory"
  expect_between "adjtime a directory: vok 12:30 sets the system clock" "$(utc 20300615123000)" \
    "$(whole "$($HELPER now)")" "$(carried "$t0" "$(utc 20300615123001)")"
  expect_near "adjtime a directory: the RTC is left as it was" "$rtc" "$(edge_rtc_minus_monotonic)" 0.01

  rmdir /etc/adjtime

  # A FIFO, which no writer feeds, and a device: refused without a read,
  # never waited on.
  mkfifo /etc/adjtime
  for options in -t -tt "-t 12:00"; do
    run $options
    expect_run "adjtime a FIFO: vok $options says so at once" 255 \
      "vok: cannot read /etc/adjtime: it is not a regular file"
  done
  rm /etc/adjtime
  ln -s /dev/zero /etc/adjtime
  run -t
  expect_run "adjtime a device: vok -t says so" 255 "vok: cannot read /etc/adjtime: it is not a regular file"
  rm /etc/adjtime

  # A third line that is neither UTC nor LOCAL: one line of warning, and
  # the RTC read as UTC (10:04 UTC is 12:04 in central European summer).
  printf '0.0 0 0.0\n0\nlocal\n' >/etc/adjtime
  export TZ=CET-1CEST,M3.5.0,M10.5.0/3
  run -t
  expect_run "adjtime's third line local in lower case: a warning, and the RTC read as UTC" 72 \
    'vok: /etc/adjtime: its third line, "local", is neither UTC nor LOCAL: the RTC is taken to keep UTC'
  # Both streams on one pipe: the warning is told once the run is done,
  # after the time it printed, however standard output was buffered.
  both=$(timeout 15 env $vok_env $VOK -t 2>&1 </dev/null)
  expect "adjtime's warning on one pipe with the output: the time, then the warning" \
    'a time|vok: /etc/adjtime: its third line, "local", is neither UTC nor LOCAL: the RTC is taken to keep UTC|2' \
    "$(echo "$both" | head -n 1 | sed 's/^[0-9]*:[0-9][0-9]:[0-9][0-9]  [A-Z].*/a time/')|$(echo "$both" | sed -n 2p)|$(echo "$both" | wc -l)"
  unset TZ
  rm /etc/adjtime

  printf '0.0 0 0.0\n0\nLOCAL\n' >/etc/adjtime
  chmod 600 /etc/adjtime
  chmod 644 /dev/rtc0
  for options in -t -tt -s; do
    run as-nobody $options
    expect_run "adjtime unreadable by the user: vok $options says so" 255 \
      "vok: cannot read /etc/adjtime: Permission denied"
  done
  run as-nobody -k 12:00
  expect_run "adjtime unreadable by the user: vok -k 12:00 needs only the privilege to set the clock" 255 \
    "vok: cannot set the system clock: Operation not permitted"
  chmod 600 /dev/rtc0
  rm -f /etc/adjtime
}
