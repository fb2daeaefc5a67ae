# The update monitor (-m) against the kernel's clock: another process of the
# guest sets the clock with busybox date -s while vok waits, and vok must
# notice within a quarter of a second and book what it saw.  Uses the
# helpers of calibration.sh.

uptime_now() { cut -d' ' -f1 /proc/uptime; }

# monitor_step WHAT NEW_TIME: runs vok -m in the background, sets the clock
# to NEW_TIME ("YYYY-MM-DD hh:mm:ss", local) once vok is watching, and
# leaves vok's results in $out, $err and $code.
monitor_step() {
  timeout 15 $VOK -m </dev/null >/tmp/monitor.out 2>/tmp/monitor.err &
  monitor=$!
  # vok watches from just after its waiting line; wait for the line (a busy
  # host can slow the guest's start of vok a lot), then a little more.
  tries=0
  until grep -q 'Waiting for update' /tmp/monitor.out 2>/dev/null || [ $tries -ge 100 ]; do
    usleep 50000
    tries=$((tries + 1))
  done
  usleep 100000
  started=$(uptime_now)
  date -s "$2" >/dev/null
  wait "$monitor"
  code=$?
  ended=$(uptime_now)
  out=$(cat /tmp/monitor.out)
  err=$(cat /tmp/monitor.err)
  expect_near "$1: vok -m notices date -s within a quarter of a second" 0.125 \
    "$(awk -v a="$started" -v b="$ended" 'BEGIN { print b - a }')" 0.125
}

group_monitor() {
  reset_clocks
  export TZ=CET-1CEST,M3.5.0,M10.5.0/3
  rm -f "$CALIBRATION"
  found=$(printf 'Waiting for update...  \bFound.')

  # No calibration yet: the update starts one at the new time.
  system_at 20300615110000
  monitor_step "no calibration" "2030-06-15 12:00:00"
  expect "no calibration: vok -m starts one at the time set" "72|$found

Calibration started 12:00:00 15/6/30.|" "$code|$out|$err"
  expect "no calibration: vok -m writes the start" \
    "$(calibration_record "$(clock_seconds 20300615120000)" 0 0)" "$(calibration_bytes)"

  # A week later the clock has gained 35 seconds, and is set right.
  system_at 20300622120035
  monitor_step "calibration in progress" "2030-06-22 12:00:00"
  expect "calibration in progress: vok -m takes the update as a reference" "72|$found

Calibration started 12:00:00 15/6/30.
Calibration ended   12:00:00 22/6/30.
System time was     12:00:35 22/6/30.

Calibration period was 7 days,
during which time the clock gained 35 seconds.

The clock gains 5.00 seconds a day.|" "$code|$out|$err"
  expect "calibration in progress: vok -m books 35 s gained over 604835 s" \
    "$(calibration_record "$(clock_seconds 20300622120000)" -35 604835)" "$(calibration_bytes)"

  rm -f "$CALIBRATION"
  unset TZ
}
