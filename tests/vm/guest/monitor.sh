# The update monitor (-m) against the kernel's clock: another process of the
# guest sets the clock with busybox date -s while vok waits, and vok must
# notice within a quarter of a second and book what it saw.  Uses the
# helpers of calibration.sh.

uptime_now() { cut -d' ' -f1 /proc/uptime; }

# Waits, up to 12 s, for the waiting line of the vok -m writing
# /tmp/monitor.out: -s before -m meets up to three of the RTC's seconds on a
# busy host, which also slows the start of vok, and a set made before the
# line would be one vok never sees.  The file is removed before each vok
# starts: the shell's redirection truncates it only once the background
# child runs, and a line left by the run before would pass for vok's.
await_waiting_line() {
  tries=0
  until grep -q 'Waiting for update' /tmp/monitor.out 2>/dev/null || [ $tries -ge 240 ]; do
    usleep 50000
    tries=$((tries + 1))
  done
}

# monitor_step WHAT SYSTEM NEW_TIME: sets the system clock to SYSTEM (local
# YYYYMMDDhhmmss), runs vok -m in the background, sets the clock to NEW_TIME
# ("YYYY-MM-DD hh:mm:ss", local) once vok is watching, and leaves vok's
# results in $out, $err and $code.  A host that holds the guest up can let
# the clock pass a whole second before the set, which changes what vok
# books, or hold the guest between the set and vok's report; the step is
# then made again, from the calibration file as it was, up to three times
# in all.  A fault of vok's shows every time.
monitor_step() {
  rm -f /tmp/monitor.calibration
  [ ! -f "$CALIBRATION" ] || cp "$CALIBRATION" /tmp/monitor.calibration
  for attempt in 1 2 3; do
    if [ -f /tmp/monitor.calibration ]; then cp /tmp/monitor.calibration "$CALIBRATION"; else rm -f "$CALIBRATION"; fi
    system_at "$2"
    rm -f /tmp/monitor.out
    timeout 15 $VOK -m </dev/null >/tmp/monitor.out 2>/tmp/monitor.err &
    monitor=$!
    # vok watches from just after its waiting line; wait for the line (a
    # busy host can slow the guest's start of vok a lot), then a little
    # more.
    await_waiting_line
    usleep 100000
    before=$(date +%s)
    started=$(uptime_now)
    date -s "$3" >/dev/null
    wait "$monitor"
    code=$?
    ended=$(uptime_now)
    noticed=$(awk -v a="$started" -v b="$ended" 'BEGIN { print b - a }')
    [ "$before" = "$(local_epoch "$2")" ] && is_near 0.125 "$noticed" 0.125 && break
  done
  rm -f /tmp/monitor.calibration
  out=$(cat /tmp/monitor.out)
  err=$(cat /tmp/monitor.err)
  expect_near "$1: vok -m notices date -s within a quarter of a second" 0.125 "$noticed" 0.125
}

# The voluntary context switches of process $1: each is the process going
# to sleep, so each one after the first is a wake-up.
wakeups() { awk '$1 == "voluntary_ctxt_switches:" { print $2 }' "/proc/$1/status"; }

# monitor_sleeps: vok -m without a terminal (as under cron) sleeps until a
# set: over two seconds of waiting it wakes at most once.  A monitor that
# looked at the clock every few milliseconds, or once a window, would wake
# hundreds or tens of times.  The set that follows still ends it.
monitor_sleeps() {
  rm -f /tmp/monitor.out
  $VOK -m </dev/null >/tmp/monitor.out 2>/tmp/monitor.err &
  monitor=$!
  await_waiting_line
  usleep 200000
  first=$(wakeups "$monitor")
  sleep 2
  last=$(wakeups "$monitor")
  expect_between "vok -m without a terminal sleeps: wake-ups over 2 s of waiting" 0 "$((last - first))" 1
  date -s "2030-06-15 12:00:00" >/dev/null
  tries=0
  while kill -0 "$monitor" 2>/dev/null && [ $tries -lt 100 ]; do
    usleep 50000
    tries=$((tries + 1))
  done
  kill "$monitor" 2>/dev/null
  wait "$monitor"
  expect "vok -m without a terminal ends on the set" "72|$(printf 'Waiting for update...  \bFound.')" \
    "$?|$(head -n 1 /tmp/monitor.out)"
}

group_monitor() {
  reset_clocks
  export TZ=CET-1CEST,M3.5.0,M10.5.0/3
  rm -f "$CALIBRATION"
  found=$(printf 'Waiting for update...  \bFound.')

  # No calibration yet: the update starts one at the new time.
  monitor_step "no calibration" 20300615110000 "2030-06-15 12:00:00"
  expect "no calibration: vok -m starts one at the time set" "72|$found

Calibration started 12:00:00 15/6/30.|" "$code|$out|$err"
  expect "no calibration: vok -m writes the start" \
    "$(calibration_record "$(clock_seconds 20300615120000)" 0 0)" "$(calibration_bytes)"

  # A week later the clock has gained 35 seconds, and is set right.
  monitor_step "calibration in progress" 20300622120035 "2030-06-22 12:00:00"
  expect "calibration in progress: vok -m takes the update as a reference" "72|$found

Calibration started 12:00:00 15/6/30.
Calibration ended   12:00:00 22/6/30.
System time was     12:00:35 22/6/30.

Calibration period was 7 days,
during which time the clock gained 35 seconds.

The clock gains 5.00 seconds a day.|" "$code|$out|$err"
  expect "calibration in progress: vok -m books 35 s gained over 604835 s" \
    "$(calibration_record "$(clock_seconds 20300622120000)" -35 604835)" "$(calibration_bytes)"

  # A week back, the set would lie before the last reference, which is
  # refused; the set starts a new calibration instead.
  rm -f "$CALIBRATION"
  system_at 20300615110000
  monitor_sleeps

  # A set of the date alone keeps the time of day, and so the tick count, as
  # it was: another vok that sets only the date ends the wait all the same.
  rm -f "$CALIBRATION"
  system_at 20300615110000
  rm -f /tmp/monitor.out
  timeout 15 $VOK -m </dev/null >/tmp/monitor.out 2>/tmp/monitor.err &
  monitor=$!
  await_waiting_line
  usleep 100000
  $VOK -k 16/6/2030 >/dev/null 2>&1
  wait "$monitor"
  code=$?
  case $code$(cat /tmp/monitor.out) in
    "66$found"*"Calibration started 11:00:0"?" 16/6/30.") pass "vok -k 16/6/2030 ends a waiting vok -m" ;;
    *) fail "vok -k 16/6/2030 ends a waiting vok -m: got $code '$(cat /tmp/monitor.out)'" ;;
  esac

  # -s reads the RTC, the monitor lets the device go while it waits, and
  # -tt, after it, opens the device afresh and compares.
  rm -f "$CALIBRATION"
  system_at 20300615110000
  rm -f /tmp/monitor.out
  timeout 15 $VOK -s -m -tt </dev/null >/tmp/monitor.out 2>/tmp/monitor.err &
  monitor=$!
  await_waiting_line
  usleep 100000
  date -s "2030-06-15 12:00:00" >/dev/null
  wait "$monitor"
  code=$?
  case $(cat /tmp/monitor.out) in
    *"Found."*"The RTC time is "*) pass "vok -s -m -tt compares the clocks after the update" ;;
    *) fail "vok -s -m -tt compares the clocks after the update: got '$(cat /tmp/monitor.out)'" ;;
  esac
  expect "vok -s -m -tt ends well" "|" "$(cat /tmp/monitor.err)|$( [ "$code" -ne 255 ] || echo 255)"

  rm -f "$CALIBRATION"
  unset TZ
}

# Pseudo-terminals need devpts, which init does not mount.
mount_pseudo_terminals() {
  [ -e /dev/pts/ptmx ] && return
  mkdir -p /dev/pts
  mount -t devpts -o ptmxmode=0666 devpts /dev/pts
}

# pty_set WAIT_TEXT SECONDS SEEN_TEXT ARGUMENT...: vok on a pseudo-terminal
# (vm_helper pty-set); once it has written WAIT_TEXT the system clock is
# set to SECONDS since the epoch, as date -s sets it.  Leaves the seconds
# from the set to SEEN_TEXT in $delay (-1: never), the part of them vok
# itself took, without the time the host held the guest up, in $late (-1:
# never), the RTC devices vok held just before the set in $rtc_fds, and
# $code and $out.
pty_set() {
  wait_text=$1 seconds=$2 seen_text=$3
  shift 3
  mount_pseudo_terminals
  $HELPER pty-set "$wait_text" "$seconds" "$seen_text" $VOK "$@" >/tmp/pty.out 2>&1
  delay=$(sed -n 1p /tmp/pty.out)
  held=$(sed -n 2p /tmp/pty.out)
  # Anything but a number is a failure, which expect_near would not see.
  case $delay in
    '' | *[!0-9.-]*) delay=-1 ;;
  esac
  case $held in
    '' | *[!0-9.]*) held=0 ;;
  esac
  late=$(awk -v d="$delay" -v h="$held" 'BEGIN { if (d < 0) print -1; else printf "%.6f\n", d - h }')
  rtc_fds=$(sed -n 3p /tmp/pty.out)
  code=$(sed -n 4p /tmp/pty.out)
  out=$(sed -n '5,$p' /tmp/pty.out | tr -d '\r')
}

# monitor_waits_through WHAT: vok -m, started on a clock just before a
# change of the tick count that nobody makes, must still be waiting 2.5 s
# later with the calibration file as it was.
monitor_waits_through() {
  bytes=$(calibration_bytes)
  rm -f /tmp/monitor.out
  timeout 15 $VOK -m </dev/null >/tmp/monitor.out 2>/tmp/monitor.err &
  monitor=$!
  sleep 2
  usleep 500000
  kill "$monitor"
  wait "$monitor"
  code=$?
  expect "$1: vok -m is still waiting" "143|Waiting for update...  |" \
    "$code|$(cat /tmp/monitor.out)|$(cat /tmp/monitor.err)"
  expect "$1: vok -m books nothing" "$bytes" "$(calibration_bytes)"
}

# pty_set_from_eleven WAIT_TEXT SECONDS SEEN_TEXT ARGUMENT...: pty_set from
# 11:00 with no calibration file.
pty_set_from_eleven() {
  rm -f "$CALIBRATION"
  system_at 20300615110000
  pty_set "$@"
}

# pty_set_promptly WAIT_TEXT SECONDS SEEN_TEXT ARGUMENT...:
# pty_set_from_eleven, tried again up to twice while vok's own part of the
# delay is over a tenth of a second.  A set is seen at once or at vok's
# next second, half a second after it; how soon "at once" is depends on
# the host: quiet, 0.2 to 5 ms on an armhf guest; beside a load up to
# 29 ms, 16 ms of them the host holding the guest up; in CI five delays
# over 10 ms in a row.  So the checks here tell the two apart, and
# scripts/bench (after_set) measures how soon.
pty_set_promptly() {
  for attempt in 1 2 3; do
    pty_set_from_eleven "$@"
    note "vok $*: seen $delay s after the set, $held s of it held up by the host"
    awk -v l="$late" 'BEGIN { exit !(l >= 0 && l <= 0.1) }' && return
  done
}

group_clock_events() {
  reset_clocks
  export TZ=CET-1CEST,M3.5.0,M10.5.0/3
  rm -f "$CALIBRATION"

  # The monitor wakes on the kernel's word that the clock was set.
  pty_set_promptly 'Waiting for update' "$(local_epoch 20300615120000).5" 'Found.' -m
  expect_near "vok -m sees the set at once" 0.05 "$late" 0.05
  expect "vok -m holds no RTC device while it waits" 0 "$rtc_fds"
  expect "vok -m starts a calibration at the time set" "72" "$code"
  case $out in
    *"Calibration started 12:00:00 15/6/30."*) pass "vok -m reports the start" ;;
    *) fail "vok -m reports the start: got '$out'" ;;
  esac

  # The running clock shows a set at once, not at its next second.
  pty_set_promptly '11:00:0' "$(local_epoch 20300615120000).5" '12:00:00' -c
  expect_near "vok -c shows the time set at once" 0.05 "$late" 0.05
  expect "vok -c holds no RTC device" 0 "$rtc_fds"
  expect "vok -c ends on the key with the time set" 72 "$code"

  # -s reads the RTC; the running clock that follows lets the device go.
  pty_set_promptly ':0' "$(local_epoch 20300615123000).5" '12:30:00' -sc
  expect "vok -sc holds no RTC device while the clock runs" 0 "$rtc_fds"
  expect_near "vok -sc shows the time set at once" 0.05 "$late" 0.05
  # The RTC's own running clock keeps the device while it runs.
  pty_set ':0' "$(local_epoch 20300615123000).5" ':0' -tc
  expect "vok -tc holds the RTC device while it runs" 1 "$rtc_fds"

  # Another process holds the RTC device (it opens only once): -t waits for
  # it 10 s and then says so, and -m and -c, which need no RTC, work as
  # before.
  sleep 60 </dev/rtc0 &
  holder=$!
  tries=0
  until [ "$(readlink "/proc/$holder/fd/0" 2>/dev/null)" = /dev/rtc0 ] || [ $tries -ge 100 ]; do
    usleep 20000
    tries=$((tries + 1))
  done
  run -t
  expect_run "RTC held by another process: vok -t says so" 255 \
    "vok: cannot read the RTC: still held by another process after 10 seconds"
  pty_set_promptly 'Waiting for update' "$(local_epoch 20300615120000).5" 'Found.' -m
  expect_near "RTC held by another process: vok -m sees the set at once" 0.05 "$late" 0.05
  expect "RTC held by another process: vok -m ends with the calibration started" 72 "$code"
  pty_set_promptly '11:00:0' "$(local_epoch 20300615120000).5" '12:00:00' -c
  expect_near "RTC held by another process: vok -c shows the time set at once" 0.05 "$late" 0.05
  expect "RTC held by another process: vok -c ends on the key" 72 "$code"
  kill "$holder"
  wait "$holder" 2>/dev/null

  # Midnight and both changes of summer time make the count jump, and
  # nobody set the clock: no update.  Each clock starts 0.8 s before.
  system_at 20300615110000
  run -n
  system_at 20300615235959
  monitor_waits_through "local midnight"
  $HELPER set-system "$(utc 20300331005959).2"
  monitor_waits_through "01:59:59 CET to 03:00 CEST"
  $HELPER set-system "$(utc 20301027005959).2"
  monitor_waits_through "02:59:59 CEST to 02:00 CET"

  rm -f "$CALIBRATION"
  unset TZ
}
