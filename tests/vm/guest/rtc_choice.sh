# Which RTC vok uses: the one /dev/rtc names, else /dev/rtc0.  The boards
# of qemu give a guest one RTC, so the second RTC here is a second device
# node of the same clock, /dev/rtc1, which the unprivileged user may read
# while /dev/rtc0 stays root's: whether a run as that user can read the RTC
# tells which node vok opened.

group_rtc_choice() {
  reset_clocks
  device=$(cat /sys/class/rtc/rtc0/dev)
  mknod -m 644 /dev/rtc1 c "${device%:*}" "${device#*:}"
  chmod 600 /dev/rtc0
  rtc=$(edge_rtc_minus_monotonic)

  run as-nobody -t -bb
  expect_run "no /dev/rtc: vok -t opens /dev/rtc0" 255 "vok: cannot read the RTC: Permission denied"

  ln -s rtc1 /dev/rtc
  r0=$($HELPER rtc)
  run as-nobody -t -bb
  r1=$($HELPER rtc)
  expect_run "/dev/rtc -> rtc1: vok -t -bb runs" 60 ""
  expect_between "/dev/rtc -> rtc1: vok -t -bb reads the RTC through the link" "$r0" "$(utc "$out")" "$r1"
  t0=$($HELPER monotonic)
  run -t 12:00
  expect_run "/dev/rtc -> rtc1: vok -t 12:00 runs" 72 ""
  expect_between "/dev/rtc -> rtc1: vok -t 12:00 sets the RTC through the link" \
    "$(utc 20300615120000)" "$($HELPER rtc)" "$(carried "$t0" "$(utc 20300615120002)")"

  # The RTC the link names is gone: vok says so and never falls back on
  # /dev/rtc0, which is there and would be the wrong clock.
  reset_clocks
  rtc=$(edge_rtc_minus_monotonic)
  rm /dev/rtc1
  for options in -t -tt "-t 12:00"; do
    run $options
    expect_run "/dev/rtc -> a missing rtc1: vok $options says so" 255 \
      "vok: cannot read /dev/rtc: No such file or directory"
  done
  # A minor number that no RTC has: a node without a driver.
  mknod -m 600 /dev/rtc7 c "${device%:*}" 7
  ln -sfn rtc7 /dev/rtc
  run -t 12:00
  expect_run "/dev/rtc -> an rtc7 without a driver: vok -t 12:00 says so" 255 \
    "vok: cannot read /dev/rtc: No such device or address"
  expect_near "a missing linked RTC: /dev/rtc0 is left as it was" "$rtc" "$(edge_rtc_minus_monotonic)" 0.01

  # A /dev/rtc that is a node of its own, without a driver (the old
  # character device of a static /dev), is no choice: /dev/rtc0 is used.
  rm /dev/rtc
  mknod -m 600 /dev/rtc c "${device%:*}" 7
  r0=$($HELPER rtc)
  run -t -bb
  r1=$($HELPER rtc)
  expect_run "/dev/rtc a node without a driver: vok -t -bb runs" 60 ""
  expect_between "/dev/rtc a node without a driver: vok -t -bb reads /dev/rtc0" "$r0" "$(utc "$out")" "$r1"
  rm -f /dev/rtc /dev/rtc7
}
