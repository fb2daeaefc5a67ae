#!/bin/bash
# The checks of the systemd guest (tests/vm/systemd-guest.sh), run by
# vok-guest.service once Debian 12 with systemd and chrony is up and the
# package is installed: systemd itself runs vok-drift.service, sandbox and
# conditions as the package ships them, in each of the cases where it must
# do nothing but say why in one line of the journal, in the one where it
# runs vok -q -d, and in a container of the guest's own, where systemd does
# not start it; then the package is removed, reinstalled and purged under
# the enabled and the disabled timer.  The package's own test runs first,
# where an RTC can be read.  What vok did to the clock is read from the
# kernel, as the system clock's offset from the monotonic clock, which
# only a step moves; what the service said,
# from the journal.  Each check prints "VMCHECK PASS|FAIL group: what" on
# the console, and the host reads the verdict from the last line, "VMDONE
# passed=N failed=N".
set -u
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
helper=/usr/local/bin/vm_helper
ntp_check=/usr/lib/vok/vok-ntp-check
calibration=/var/lib/vok/vok.dat
mark=/var/lib/vok/ntp-kept
passed=0 failed=0 group=setup
. /usr/local/lib/vok-guest/verdicts.sh

# The system clock less the monotonic clock, in seconds: a set moves it by
# the size of its step, and nothing else moves it (a slew moves both
# clocks).  vm_helper reads the two in one process, the system clock between
# two reads of the other: as date and then awk reading /proc/uptime, the
# start of awk, which a busy host stretched to tenths of a second, counted
# as a step (0.67 s seen under a chronyd that never set the clock).
clock_offset() { $helper wall; }

# expect_step WHAT LOW HIGH BEFORE AFTER: the offset moved by LOW to HIGH
# seconds.
expect_step() {
  local step
  step=$(awk -v a="$4" -v b="$5" 'BEGIN { printf "%.2f", b - a }')
  if awk -v s="$step" -v low="$2" -v high="$3" 'BEGIN { exit !(s >= low && s <= high) }'; then
    pass "$1 (a step of $step s)"
  else
    fail "$1: the clock stepped $step s, not $2 to $3 s"
  fi
}

# A run that leaves the clock alone moves it by no more than the readings'
# hundredths and the moments between them.
expect_no_step() { expect_step "$1" -0.5 0.5 "$2" "$3"; }

# The calibration of a clock that gains 5 seconds a day, last referenced
# at 10:00:00 UTC on 22 June 2030: 35 s gained over a week (the record's
# three little-endian numbers: the reference in seconds since 1980, the
# error, the period).  Two days and 20 seconds on, vok -d takes 10 s off:
# it corrects whole seconds, and two days alone come to 9.9994 s.
reference=$(($(date -u -d 2030-06-22T10:00:00 +%s) - 315532800))
record() {
  local value
  for value in "$@"; do
    printf "\\$(printf %03o $((value & 255)))\\$(printf %03o $((value >> 8 & 255)))"
    printf "\\$(printf %03o $((value >> 16 & 255)))\\$(printf %03o $((value >> 24 & 255)))"
  done
}
calibration_fields() { od -An -td4 -v "$calibration" | awk '{ $1 = $1; print }'; }

# Two days and 20 s after the reference, with the calibration as above and no NTP
# client: where vok -d would take 10 s off.
prepare() {
  systemctl stop chrony.service ntp-server.service systemd-timesyncd.service 2>/dev/null
  rm -f /run/systemd/timesync/synchronized "$mark"
  record "$reference" -35 604835 >"$calibration"
  date -u -s 2030-06-24T10:00:20 >/dev/null
  $helper ntp-sync off
  # The RTC nine days behind, where the kernel's eleven-minute copy (while
  # chrony kept the clock) cannot have put it.
  $helper set-rtc "$(date -u -d 2030-06-15T10:00:00 +%s)"
}

# The service's processes' lines in the journal, and systemd's of it.
service_lines() { journalctl -q -o cat _SYSTEMD_UNIT=vok-drift.service; }
systemd_lines() { journalctl -q -o cat _PID=1 UNIT=vok-drift.service; }

# run_service: systemd starts vok-drift.service and waits for it; $said is
# what its processes wrote to the journal, $systemd what systemd wrote of
# the run, $before and $after the clock's offset.  The journal is asked,
# not the unit: systemd forgets a service that ended and that nothing
# refers to.  The lines of this run are those after the ones before it.
run_service() {
  local said_before systemd_before tries=50
  said_before=$(service_lines | wc -l)
  systemd_before=$(systemd_lines | wc -l)
  before=$(clock_offset)
  systemctl start vok-drift.service
  after=$(clock_offset)
  # journald takes what a process wrote from its stream a little after the
  # process ended, later still on a busy host: up to 10 s for a first line,
  # and a second more for any after it.
  while [ "$(service_lines | wc -l)" -eq "$said_before" ] && [ $((tries -= 1)) -gt 0 ]; do
    sleep 0.2
  done
  sleep 1
  said=$(service_lines | tail -n +$((said_before + 1)))
  systemd=$(systemd_lines | tail -n +$((systemd_before + 1)))
  [ -z "$said" ] || while IFS= read -r line; do note "journal: $line"; done <<<"$said"
  while IFS= read -r line; do note "systemd: $line"; done <<<"$systemd"
}

# expect_skipped WHAT LINE: the service ran its conditions, did nothing but
# say LINE, and is not failed; the clock and the calibration are as they
# were.  LINE may be a shell pattern.
expect_skipped() {
  local record_before
  record_before=$(calibration_fields)
  run_service
  case $systemd in
    *"Skipped due to 'exec-condition'."*) pass "$1: the conditions skip the run" ;;
    *) fail "$1: systemd did not skip the run: $systemd" ;;
  esac
  expect "$1: the unit is not failed" inactive "$(systemctl is-failed vok-drift.service)"
  # shellcheck disable=SC2254 # the line is a pattern
  case $said in
    $2) pass "$1: one line in the journal: $said" ;;
    *) fail "$1: the journal has '$said', expected one line '$2'" ;;
  esac
  expect_no_step "$1: the clock is left alone" "$before" "$after"
  expect "$1: the calibration is left alone" "$record_before" "$(calibration_fields)"
}

# expect_mark WHAT: the check that held the run left its mark, a plain
# empty file of root's; expect_no_mark WHAT: it left none.
expect_mark() {
  expect "$1: the held run leaves its mark" "root 644 regular empty file" "$(stat -c '%U %a %F' "$mark" 2>&1)"
}
expect_no_mark() { expect "$1: no mark" absent "$(if [ -e "$mark" ]; then echo present; else echo absent; fi)"; }

group_chronyd() {
  # Not synchronised: the guest has no network, and chrony no server.
  prepare
  systemctl start chrony.service
  expect "chronyd runs" active "$(systemctl is-active chrony.service)"
  expect "chronyd keeps its files from other users" 700 "$(stat -c %a /run/chrony)"
  # Which is why the check of the clients runs with full privileges: in the
  # service's bounding set root cannot look into /run/chrony.
  systemd-run -q --wait -p CapabilityBoundingSet=CAP_SYS_TIME $ntp_check
  note "vok-ntp-check with only CAP_SYS_TIME in its bounding set: exit status $?"
  expect_skipped "chronyd, not synchronised" \
    "vok-drift: chronyd keeps the system clock (/run/chrony/chronyd.pid names a running process): no drift correction"
  expect_mark "chronyd, not synchronised"

  # Synchronised, to a second chronyd on the loopback that serves the
  # clock as it is and may not set it (-x).
  prepare
  systemd-run -q --unit=ntp-server chronyd -d -x -u root -f /usr/local/lib/vok-guest/server.conf
  cp /usr/local/lib/vok-guest/local.sources /etc/chrony/sources.d/
  systemctl start chrony.service
  if chronyc -n waitsync 60 0 0 1 >/dev/null; then
    pass "chronyd synchronises with the server on the loopback"
  else
    fail "chronyd did not synchronise: $(chronyc -n tracking | tr '\n' ' ')"
  fi
  note "the kernel's clock discipline: $(busybox adjtimex | awk '$1 == "status:"' | tr -s ' ')"
  expect_skipped "chronyd, synchronised" \
    "vok-drift: the kernel says NTP keeps the system clock (adjtimex status 0x[0-9a-f][0-9a-f][0-9a-f][0-9a-f], STA_UNSYNC clear): no drift correction"
  rm -f /etc/chrony/sources.d/local.sources
}

group_timesyncd() {
  prepare
  mkdir -p /run/systemd/timesync
  : >/run/systemd/timesync/synchronized
  expect_skipped "the marker of systemd-timesyncd" \
    "vok-drift: systemd-timesyncd keeps the system clock (/run/systemd/timesync/synchronized exists): no drift correction"
  expect_mark "the marker of systemd-timesyncd"
}

# The kernel's view of NTP: whether its discipline is unsynchronised.
kernel_unsynchronised() {
  busybox adjtimex | awk '$1 == "status:" { print (int($2 / 64) % 2 ? "yes" : "no") }'
}

# Debian 12's own systemd-timesyncd: running while it has reached no server
# (the guest has no network), synchronised to a server on the loopback,
# stopped, and the runs after it stopped.
group_timesyncd_itself() {
  local timesyncd_conf=/etc/systemd/timesyncd.conf.d tries
  prepare
  systemctl start systemd-timesyncd.service
  expect "systemd-timesyncd runs" active "$(systemctl is-active systemd-timesyncd.service)"
  sleep 2
  expect "systemd-timesyncd has not synchronised" "no marker, kernel unsynchronised yes" \
    "$([ -e /run/systemd/timesync/synchronized ] && echo marker || echo no marker), kernel unsynchronised $(kernel_unsynchronised)"
  note "timesyncd: $(timedatectl timesync-status 2>&1 | tr -s ' \n' ' ')"
  expect_skipped "systemd-timesyncd running, not synchronised" \
    "vok-drift: systemd-timesyncd keeps the system clock (process [0-9]*, systemd-timesyn, runs): no drift correction"
  expect_mark "systemd-timesyncd running, not synchronised"

  # Synchronised for real, to a chronyd on the loopback that serves the
  # clock as it is and may not set it (-x), on port 123, the only one that
  # timesyncd asks.
  prepare
  sed 's/^port .*/port 123/' /usr/local/lib/vok-guest/server.conf >/run/ntp-server-123.conf
  systemd-run -q --unit=ntp-server chronyd -d -x -u root -f /run/ntp-server-123.conf
  mkdir -p $timesyncd_conf
  printf '[Time]\nNTP=127.0.0.1\nFallbackNTP=\n' >$timesyncd_conf/vok-guest.conf
  systemctl start systemd-timesyncd.service
  tries=120
  while [ ! -e /run/systemd/timesync/synchronized ] && [ $((tries -= 1)) -gt 0 ]; do sleep 0.5; done
  if [ -e /run/systemd/timesync/synchronized ]; then
    pass "systemd-timesyncd synchronises with the server on the loopback"
  else
    fail "systemd-timesyncd did not synchronise: $(timedatectl timesync-status 2>&1 | tr -s ' \n' ' ')"
  fi
  expect "systemd-timesyncd clears the kernel's STA_UNSYNC" no "$(kernel_unsynchronised)"
  expect_skipped "systemd-timesyncd synchronised" \
    "vok-drift: the kernel says NTP keeps the system clock (adjtimex status 0x[0-9a-f][0-9a-f][0-9a-f][0-9a-f], STA_UNSYNC clear): no drift correction"
  expect_mark "systemd-timesyncd synchronised"

  # Stopped: systemd takes its runtime directory, the marker in it too, but
  # the kernel believes in its discipline for hours yet (until its maximum
  # error, growing by 0.5 ms a second, reaches 16 s: about nine hours).
  systemctl stop systemd-timesyncd.service ntp-server.service
  rm -rf $timesyncd_conf
  expect "systemd-timesyncd stopped: its runtime directory is gone" absent \
    "$([ -e /run/systemd/timesync ] && echo present || echo absent)"
  expect_skipped "systemd-timesyncd stopped, the kernel still synchronised" \
    "vok-drift: the kernel says NTP keeps the system clock (adjtimex status 0x[0-9a-f][0-9a-f][0-9a-f][0-9a-f], STA_UNSYNC clear): no drift correction"

  # Nine hours on, as the kernel would mark it itself: the run goes ahead,
  # and starts a new interval from the clock as it stands, since timesyncd
  # kept the clock since the last correction.
  $helper ntp-sync off
  local now_seconds
  now_seconds=$(($(date -u +%s) - 315532800))
  run_service
  case $systemd in
    *"Finished vok-drift.service"*) pass "after timesyncd: the run succeeds" ;;
    *) fail "after timesyncd: systemd did not finish the run: $systemd" ;;
  esac
  expect "after timesyncd: the run says why it starts anew" \
    "vok-drift: NTP kept the system clock since the last run: a new interval starts here (vok -q -r)" "$said"
  expect_no_step "after timesyncd: the clock is left alone" "$before" "$after"
  set -- $(calibration_fields)
  expect "after timesyncd: the error and the period are kept" "-35 604835" "$2 $3"
  if [ "$1" -ge "$now_seconds" ] && [ "$1" -le $((now_seconds + 30)) ]; then
    pass "after timesyncd: the new interval starts at the clock as it stands ($(($1 - now_seconds)) s after the run began)"
  else
    fail "after timesyncd: the interval starts at $1, not at the run's $now_seconds"
  fi
  expect_no_mark "after timesyncd: the run took the mark away"

  # The run after that corrects again: two days and 20 s on, 10 s off.
  date -u -s "@$(($(date -u +%s) + 172820))" >/dev/null
  run_service
  expect "the next run corrects, quietly" "" "$said"
  expect_step "the next run takes the 10 s gained off" -12 -9 "$before" "$after"
  set -- $(calibration_fields)
  expect "the next run books the 10 s" "-45" "$2"
}

group_kernel() {
  prepare
  $helper ntp-sync on
  expect_skipped "the kernel synchronised" \
    "vok-drift: the kernel says NTP keeps the system clock (adjtimex status 0x0001, STA_UNSYNC clear): no drift correction"
}

# No client and nothing in the way: the service runs vok -q -d, which says
# nothing, takes the 10 s off and books them, and sets the RTC with the
# system clock (the kernel's /sys/class/rtc/rtc0/since_epoch, in UTC).
# hwclock's lines of /etc/adjtime stay as hwclock wrote them.
group_correction() {
  prepare
  local adjtime='1.250000 1907748000 0.000000
1907748000
UTC'
  printf '%s\n' "$adjtime" >/etc/adjtime
  note "the RTC before: $(cat /sys/class/rtc/rtc0/since_epoch), the system clock $(date +%s)"
  run_service
  case $systemd in
    *"Finished vok-drift.service"*) pass "no NTP client: the run succeeds" ;;
    *) fail "no NTP client: systemd did not finish the run: $systemd" ;;
  esac
  expect "the unit is not failed" inactive "$(systemctl is-failed vok-drift.service)"
  expect "vok -q -d says nothing" "" "$said"
  expect_no_mark "no NTP client"
  # vok -d corrects whole seconds, and its set lands in phase with the RTC's
  # second: the step is the 10 s, less the part of a second that vok's
  # reading dropped, and the RTC's phase against the clock's, each under a
  # second.
  expect_step "vok -q -d takes the 10 s gained off" -12 -9 "$before" "$after"
  local rtc system
  rtc=$(cat /sys/class/rtc/rtc0/since_epoch)
  system=$(date +%s)
  if [ $((system - rtc)) -ge -2 ] && [ $((system - rtc)) -le 2 ]; then
    pass "vok -q -d sets the RTC with the system clock ($((system - rtc)) s apart)"
  else
    fail "the RTC is $((system - rtc)) s from the system clock after vok -q -d"
  fi
  expect "vok -q -d leaves /etc/adjtime alone" "$adjtime" "$(cat /etc/adjtime)"
  rm /etc/adjtime
  set -- $(calibration_fields)
  expect "the correction is booked as an error of 10 s more" -45 "$2"
  if [ "$3" -ge 777655 ] && [ "$3" -le 777720 ]; then
    pass "the correction is booked over the two days since the reference ($3 s)"
  else
    fail "the calibration's period is $3 s, expected two days more than 604835 s"
  fi
}

# The clock set back a week before the last reference, as a boot from an
# RTC that lost its time does, and no NTP client: the service runs vok -q
# -d, which sets no clock, books nothing and tells the journal why, and the
# run fails, where systemctl --failed shows it.
group_set_back() {
  prepare
  local record_before
  record_before=$(calibration_fields)
  date -u -s 2030-06-15T10:00:00 >/dev/null
  run_service
  expect "a clock set back: the unit failed" failed "$(systemctl is-failed vok-drift.service)"
  case $said in
    "vok: cannot correct for drift: the clock's reading 10:00:0"[0-9]" 15/6/30 lies before the last reference or adjustment at 10:00:00 22/6/30 (if the clock is right, vok -n starts afresh)")
      pass "a clock set back: the journal says why: $said" ;;
    *) fail "a clock set back: the journal has '$said'" ;;
  esac
  expect_no_step "a clock set back: the clock is left alone" "$before" "$after"
  expect "a clock set back: the calibration is left alone" "$record_before" "$(calibration_fields)"
  systemctl reset-failed vok-drift.service
}

# vok could not set the clock from where the service would run: a bounding
# set without CAP_SYS_TIME, or a user namespace of the service's own, as in
# a container.  Each as a drop-in, the way an administrator would.
group_no_clock() {
  local dropin=/run/systemd/system/vok-drift.service.d
  mkdir -p $dropin
  for case in "CapabilityBoundingSet=|no CAP_SYS_TIME" \
    "PrivateUsers=yes|CAP_SYS_TIME of a user namespace, as in a container"; do
    prepare
    printf '[Service]\n%s\n' "${case%%|*}" >$dropin/case.conf
    systemctl daemon-reload
    expect_skipped "${case%%|*}" "vok-drift: vok could not set the system clock here (${case#*|}): no drift correction"
    expect_no_mark "${case%%|*}: no NTP client kept the clock"
  done
  rm -rf $dropin
  systemctl daemon-reload
}

# In a container systemd does not start the service at all
# (ConditionVirtualization=!container): in the guest's own root, booted
# read-only by systemd-nspawn, with a calibration and no NTP client, where
# outside a container the service would run vok -q -d.
group_container() {
  prepare
  local container=/tmp/container result=/tmp/result status=0
  # The container's root is read-only: the mount point of its /result
  # comes from the guest's.
  mkdir -p $container $result /result
  rm -f $result/out
  mount --bind / $container
  # A journal of the container's own, not the guest's that the root holds.
  timeout 300 systemd-nspawn -q --register=no --console=pipe -D $container --read-only \
    --tmpfs=/var/log/journal --bind=$result:/result -b systemd.mask=vok-guest.service systemd.wants=container-check.service \
    >/tmp/nspawn.log 2>&1 || status=$?
  umount $container
  note "systemd-nspawn ended with status $status"
  if [ ! -s $result/out ]; then
    fail "the container said nothing: $(tail -n 5 /tmp/nspawn.log | tr '\n' ' ')"
    return
  fi
  while IFS= read -r line; do note "container: $line"; done <$result/out
  expect "the container is one" "virtualization: systemd-nspawn" "$(grep '^virtualization: ' $result/out)"
  if grep -q "^systemd: .*skipped because of an unmet condition check (ConditionVirtualization=!container)" $result/out; then
    pass "in a container systemd skips the service for its ConditionVirtualization="
  else
    fail "in a container systemd did not skip the service for its ConditionVirtualization="
  fi
  expect "in a container the service's programs never run" "" "$(grep '^service: ' $result/out)"
  expect "in a container the unit is not failed" "failed: inactive" "$(grep '^failed: ' $result/out)"
}

# expect_timer WHAT ENABLED ACTIVE: what systemctl says of the timer.
expect_timer() {
  local enabled
  enabled=$(systemctl is-enabled vok-drift.timer 2>/dev/null)
  expect "$1" "$2 $3" "${enabled:-not-found} $(systemctl is-active vok-drift.timer)"
}

# package ARGUMENTS: dpkg ARGUMENTS.  An install or an upgrade says nothing
# about the units: its scripts never start the service, and start the
# timer only where it is enabled, so neither is reported as "a disabled or
# a static unit".
package() {
  local said
  said=$(dpkg "$@" 2>&1) || fail "dpkg $*: $(printf '%s\n' "$said" | tail -n 5)"
  printf '%s\n' "$said" >>/tmp/dpkg.log
  case "$1|$said" in
    -i\|*vok-drift*) fail "dpkg $* spoke of the units: $(printf '%s\n' "$said" | grep vok-drift | tr '\n' ' ')" ;;
  esac
}

# The package's scripts keep the timer as its owner left it, and never
# start the service: with a calibration and no NTP client, a run would take
# 10 s off the clock and write to the journal.
group_lifecycle() {
  prepare
  local lines offset
  lines=$(systemd_lines | wc -l)
  offset=$(clock_offset)
  systemctl enable --now vok-drift.timer 2>/dev/null
  expect_timer "enabled" enabled active
  package -i /root/vok.deb
  expect_timer "an enabled timer upgraded" enabled active
  package -r vok
  expect_timer "an enabled timer removed" not-found inactive
  package -i /root/vok.deb
  expect_timer "an enabled timer removed and installed again" enabled active
  systemctl disable --now vok-drift.timer 2>/dev/null
  package -i /root/vok.deb
  expect_timer "a disabled timer upgraded" disabled inactive
  package -r vok
  package -i /root/vok.deb
  expect_timer "a disabled timer removed and installed again" disabled inactive
  expect_no_step "no package operation ran the service" "$offset" "$(clock_offset)"
  expect "no package operation started the service" "$lines" "$(systemd_lines | wc -l)"
  systemctl enable --now vok-drift.timer 2>/dev/null
  package -P vok
  expect_timer "an enabled timer purged" not-found inactive
  if [ -e /var/lib/vok ] || [ -L /etc/systemd/system/timers.target.wants/vok-drift.timer ]; then
    fail "the purge left $(ls -d /var/lib/vok /etc/systemd/system/timers.target.wants/vok-drift.timer 2>/dev/null)"
  else
    pass "the purge took the calibration and the timer's enable link"
  fi
  package -i /root/vok.deb
  expect_timer "installed after a purge" disabled inactive
}

# The package's own test, which autopkgtest runs in a root without an RTC,
# here with one.
# package_test NAME: runs debian/tests/NAME as autopkgtest would, passes or
# fails on its status and notes its lines; its log is /tmp/NAME.log.
package_test() {
  local log=/tmp/$1.log
  if AUTOPKGTEST_TMP=$(mktemp -d) "/usr/local/lib/vok-guest/$1" >"$log" 2>&1; then
    pass "debian/tests/$1 passes"
  else
    fail "debian/tests/$1 failed"
  fi
  while IFS= read -r line; do note "$line"; done <"$log"
}

group_autopkgtest() {
  local log=/tmp/installed-vok.log
  package_test installed-vok
  grep -q '^ok: vok -tt compares the clocks' $log || fail "debian/tests/installed-vok did not read the RTC"
}

# The package's test of the service on a machine of its own, which
# autopkgtest runs only where the testbed is one (isolation-machine): this
# guest is.
group_isolation() {
  package_test drift-service
}

exec >/dev/ttyS0 2>&1
echo "VMBOOT $(cut -d' ' -f1 /proc/uptime) s"
note "units that failed at boot: $(systemctl --failed --plain --no-legend | awk '{ print $1 }' | tr '\n' ' ')"
# The package's test of the service goes last: it enables the timer, and
# systemd keeps the moment a persistent timer was started (its stamp) so
# that a later start after a missed noon makes the run up at once, which
# would be a run in the middle of the lifecycle's package operations.
for group in autopkgtest chronyd timesyncd timesyncd_itself kernel correction set_back no_clock container lifecycle isolation; do
  echo "VMGROUP $group at $(cut -d' ' -f1 /proc/uptime) s"
  "group_$group"
done
group=end
echo "VMDONE passed=$passed failed=$failed uptime=$(cut -d' ' -f1 /proc/uptime) s"
if [ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]; then $helper exit 0; else $helper exit 1; fi
