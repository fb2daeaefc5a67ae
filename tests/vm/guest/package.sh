# The Debian package's files, laid into the guest's root by run-vm.sh
# --package: the real vok run as /usr/bin/vok, a link to /usr/lib/vok/vok.
# /proc/self/exe names the program itself, so its calibration file is
# /usr/lib/vok/vok.dat, a link into /var/lib/vok: the link dangles until -n
# creates the file it names, and every rewrite goes to that file and leaves
# the link a link.  Local time is central European summer time, as in the
# calibration group, whose helpers these checks use.

# expect_links WHAT: the package's two links are as it shipped them.
expect_links() {
  expect "$1: /usr/bin/vok links to the program" ../lib/vok/vok "$(readlink /usr/bin/vok)"
  expect "$1: /usr/lib/vok/vok.dat links into /var/lib/vok" /var/lib/vok/vok.dat "$(readlink /usr/lib/vok/vok.dat)"
  expect "$1: nothing else beside the program but the unit's condition" "vok vok-ntp-check vok.dat" \
    "$(ls -A /usr/lib/vok | tr '\n' ' ' | sed 's/ $//')"
}

group_package() {
  if [ ! -L /usr/bin/vok ]; then
    fail "no package in this guest (run-vm.sh --package)"
    return
  fi
  reset_clocks
  export TZ=CET-1CEST,M3.5.0,M10.5.0/3
  saved_vok=$VOK saved_calibration=$CALIBRATION
  VOK=/usr/bin/vok
  CALIBRATION=/var/lib/vok/vok.dat
  check "the package made /var/lib/vok" test -d /var/lib/vok
  check "no calibration before -n" test ! -e "$CALIBRATION"
  expect_links "as shipped"

  # The dangling link counts as no calibration.
  system_at 20300615115000
  run -v
  expect "vok -v through the dangling link" "71|Calibration has not been started.|" "$code|$out|$err"
  run -d
  expect "vok -d through the dangling link" "71|Calibration has not been started.|" "$code|$out|$err"

  system_at 20300615120000
  run -n
  expect "vok -n starts a calibration" "72|Calibration started 12:00:00 15/6/30.|" "$code|$out|$err"
  check "vok -n creates /var/lib/vok/vok.dat, a plain file" test -f "$CALIBRATION" -a ! -L "$CALIBRATION"
  expect "vok -n writes the start" \
    "$(calibration_record "$(clock_seconds 20300615120000)" 0 0)" "$(calibration_bytes)"
  check "vok -n puts nothing beside /usr/bin/vok" test ! -e /usr/bin/vok.dat
  expect_links "after -n"

  # A week of a clock that gains 5 seconds a day, then a reference.
  system_at 20300622120035
  run -r 12:00
  expect "vok -r 12:00 through the link" "72|The clock gains 5.00 seconds a day.|" \
    "$code|$(echo "$out" | tail -n 1)|$err"
  expect "vok -r 12:00 rewrites /var/lib/vok/vok.dat" \
    "$(calibration_record "$(clock_seconds 20300622120000)" -35 604835)" "$(calibration_bytes)"
  expect_links "after -r 12:00"

  system_at 20300622120005
  run -v
  expect "vok -v through the link" "Last reference or adjustment was at 12:00:00 22/6/30,
which was 5 seconds ago.

The clock gains 5.00 seconds a day.
(An overall gain of 35 seconds
 over 7 days.)" "$out"
  expect_links "after -v"

  # The drift-correction service's commands, as the packaged unit names
  # them, run one after the other as systemd would run them (this guest has
  # no systemd; the systemd guest runs the unit itself): first the
  # conditions, whether vok could set the clock here and whether the kernel
  # says that NTP keeps the clock, then vok -q -d.  A week after the
  # reference the clock has gained 35 s.
  unit=/lib/systemd/system/vok-drift.service
  conditions=$(sed -n 's/^ExecCondition=//p' "$unit" | tr '\n' '|')
  # The command as systemd runs it: its quotes are a shell's, and $$ is $.
  start=$(sed -n 's/^ExecStart=//p' "$unit" | sed 's/\$\$/$/g')
  condition=/usr/lib/vok/vok-ntp-check
  mark=/var/lib/vok/ntp-kept
  expect "the unit's conditions" "$condition --may-set-clock|+$condition --mark $mark|" "$conditions"
  case $start in
    "/bin/sh -c '"*"' vok-drift $mark /usr/bin/vok") pass "the unit's command runs /usr/bin/vok, minding $mark" ;;
    *) fail "the unit's command: $start" ;;
  esac
  expect "the unit takes the mark away after a run" "/bin/rm -f $mark" "$(sed -n 's/^ExecStartPost=//p' "$unit")"
  out=$($condition --may-set-clock 2>/tmp/stderr)
  code=$?
  expect "the guest's root may set the clock: the first condition passes, silently" "0||" "$code|$out|$(cat /tmp/stderr)"
  system_at 20300629120035
  $HELPER ntp-sync on
  out=$($condition 2>/tmp/stderr)
  code=$?
  expect "NTP keeps the clock: the condition skips the correction, with one line" \
    "254|vok-drift: the kernel says NTP keeps the system clock (adjtimex status 0x0001, STA_UNSYNC clear): no drift correction|" \
    "$code|$out|$(cat /tmp/stderr)"
  expect_system_between "the condition leaves the clock alone" 20300629120035 20300629120037
  $HELPER ntp-sync off
  out=$($condition 2>/tmp/stderr)
  code=$?
  expect "no NTP: the condition lets the correction run, silently" "0||" "$code|$out|$(cat /tmp/stderr)"
  out=$(eval "timeout 15 $start" 2>/tmp/stderr)
  code=$?
  err=$(cat /tmp/stderr)
  expect "the unit's command corrects the clock, quietly, with a time-of-day status" "72||" "$code|$out|$err"
  expect_system_between "the unit's command took the 35 s gain off" 20300629120000 20300629120002
  expect "the unit's command books the adjustment" \
    "$(calibration_record "$(clock_seconds 20300629120000)" -70 1209670)" "$(calibration_bytes)"

  # NTP keeps the clock: the unit's condition leaves its mark, and the
  # command's next run takes the clock as it stands for a new interval
  # (vok -q -r) instead of correcting across the time NTP kept it.
  system_at 20300630120005
  $HELPER ntp-sync on
  out=$($condition --mark $mark 2>/tmp/stderr)
  code=$?
  expect "NTP keeps the clock: the held condition leaves its mark" "254|$mark|" "$code|$(ls $mark)|$(cat /tmp/stderr)"
  $HELPER ntp-sync off
  out=$(eval "timeout 15 $start" 2>/tmp/stderr)
  code=$?
  expect "after a held run the unit's command starts a new interval, and says so" \
    "72|vok-drift: NTP kept the system clock since the last run: a new interval starts here (vok -q -r)|" \
    "$code|$out|$(cat /tmp/stderr)"
  expect_system_between "the new interval leaves the clock alone" 20300630120005 20300630120007
  record=$(calibration_bytes)
  expect "the new interval keeps the error and the period" "$(calibration_record -70 1209670)" "${record#????????}"
  expect_between "the new interval starts at the clock as it stands" "$(clock_seconds 20300630120005)" \
    "$(od -An -td4 -N4 "$CALIBRATION" | tr -d " ")" "$(clock_seconds 20300630120100)"
  $(sed -n 's/^ExecStartPost=//p' "$unit")
  check "the run after takes the mark away" test ! -e $mark

  # vok names the file as it found it: the link beside the program.
  printf 'abc' >"$CALIBRATION"
  run -v
  expect "vok reads /usr/lib/vok/vok.dat" \
    "255|vok: /usr/lib/vok/vok.dat: damaged calibration file: 3 bytes, 12 expected" "$code|$err"

  rm -f "$CALIBRATION"
  VOK=$saved_vok
  CALIBRATION=$saved_calibration
  unset TZ
}
