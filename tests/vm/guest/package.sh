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
  expect "$1: nothing else beside the program" "vok vok.dat" "$(ls -A /usr/lib/vok | tr '\n' ' ' | sed 's/ $//')"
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
