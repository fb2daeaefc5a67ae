# The calibration actions against the kernel's clock: a calibration started
# with -n, a week of a clock that gains 5 seconds a day (the guest steps the
# clock), a reference with -r, a correction with -d, the report of -v, a
# restart with -r alone, -d on a full tmpfs, and a link planted by another
# user under fs.protected_symlinks.  Each step checks the
# report, the calibration file's bytes and where the system clock stands
# afterwards.  Local time is
# central European summer time, so that ClockSeconds count local seconds.

CALIBRATION=/opt/vok/vok.dat

# The ClockSeconds of a local YYYYMMDDhhmmss: seconds since 1980-01-01.
clock_seconds() { echo $(($(utc "$1") - 315532800)); }

# The calibration file's bytes for three values, as od shows them.
calibration_record() {
  for value in "$@"; do
    printf '%02x%02x%02x%02x' $((value & 255)) $((value >> 8 & 255)) $((value >> 16 & 255)) \
      $((value >> 24 & 255))
  done
}

calibration_bytes() { od -An -tx1 -v "$CALIBRATION" 2>/dev/null | tr -d ' \n'; }

# Puts the system clock a twentieth of a second into a local second, so
# that a guest the host holds up still reads it in that second.
system_at() {
  system_set_at=$($HELPER monotonic)
  $HELPER set-system "$(local_epoch "$1").05"
}

# expect_system_between WHAT FROM TO: the system clock, local YYYYMMDDhhmmss,
# TO carried on by the time since the last system_at.
expect_system_between() {
  expect_between "$1" "$(local_epoch "$2")" "$(whole "$($HELPER now)")" \
    "$(carried "$system_set_at" "$(local_epoch "$3")")"
}

group_calibration() {
  reset_clocks
  export TZ=CET-1CEST,M3.5.0,M10.5.0/3
  rm -f "$CALIBRATION"

  system_at 20300615120000
  run -n
  expect "vok -n starts a calibration" \
    "72|Calibration started 12:00:00 15/6/30.|" "$code|$out|$err"
  expect "vok -n writes the start, no error, no period" \
    "$(calibration_record "$(clock_seconds 20300615120000)" 0 0)" "$(calibration_bytes)"

  # A week later the clock shows 12:00:35 when it is noon.
  system_at 20300622120035
  run -r 12:00
  expect "vok -r 12:00 reports the first reference" \
    "Calibration started 12:00:00 15/6/30.
Calibration ended   12:00:00 22/6/30.
System time was     12:00:35 22/6/30.

Calibration period was 7 days,
during which time the clock gained 35 seconds.

The clock gains 5.00 seconds a day." "$out"
  expect "vok -r 12:00 runs" "72|" "$code|$err"
  expect "vok -r 12:00 books 35 s gained over 604835 s" \
    "$(calibration_record "$(clock_seconds 20300622120000)" -35 604835)" "$(calibration_bytes)"
  expect_system_between "vok -r 12:00 sets the system clock to noon" 20300622120000 20300622120002

  # Another week: -d predicts the 35 seconds and takes them off.
  system_at 20300629120035
  run -d
  expect "vok -d reports the correction" \
    "Expected time: 12:00:00 29/6/30
Current  time: 12:00:35 29/6/30 (a gain of 35 seconds)

It was 7 days since the last adjustment
(which was at 12:00:00 22/6/30)." "$out"
  expect "vok -d runs" "72|" "$code|$err"
  expect "vok -d books the adjustment" \
    "$(calibration_record "$(clock_seconds 20300629120000)" -70 1209670)" "$(calibration_bytes)"
  expect_system_between "vok -d sets the system clock back by 35 s" 20300629120000 20300629120002

  system_at 20300629120005
  bytes=$(calibration_bytes)
  run -v
  expect "vok -v reports the calibration" \
    "Last reference or adjustment was at 12:00:00 29/6/30,
which was 5 seconds ago.

The clock gains 5.00 seconds a day.
(An overall gain of 1 minute and 10 seconds
 over 14 days.)" "$out"
  expect "vok -v leaves the file alone" "$bytes" "$(calibration_bytes)"

  system_at 20300629120005
  run -r
  expect "vok -r alone moves the reference to now" \
    "Reference set to 12:00:05 29/6/30.

Previous reference or adjustment was at 12:00:00 29/6/30,
which was 5 seconds ago." "$out"
  expect "vok -r alone keeps the sums" \
    "$(calibration_record "$(clock_seconds 20300629120005)" -70 1209670)" "$(calibration_bytes)"

  check_full_file_system
  check_protected_symlinks
  rm -f "$CALIBRATION"
  unset TZ
}

# The calibration file on a tmpfs with no byte free, vok beside it.  The
# record still fits in place, so -d books its adjustment there and the
# kernel's clock moves by exactly what it booked; a file that cannot be
# booked at all (a damaged one) is refused before the clock is touched.
check_full_file_system() {
  full=/tmp/full
  mkdir -p $full
  mount -t tmpfs -o size=$(($(stat -c %s $VOK) / 1024 + 64))k tmpfs $full
  cp $VOK $full/vok
  cp "$CALIBRATION" $full/vok.dat
  dd if=/dev/zero of=$full/filler bs=4k 2>/dev/null
  dd if=/dev/zero of=$full/filler2 bs=1 2>/dev/null
  expect "the tmpfs is full" 0 "$(df $full | awk 'NR == 2 { print $4 }')"
  saved_vok=$VOK
  VOK=$full/vok

  # A week after the restart the clock gains its 35 seconds.
  system_at 20300706120040
  before=$($HELPER wall)
  run -dq
  after=$($HELPER wall)
  expect "vok -d on a full tmpfs books in place" "72|" "$code|$err"
  expect "vok -d on a full tmpfs books the adjustment" \
    "$(calibration_record "$(clock_seconds 20300706120005)" -105 1814505)" \
    "$(od -An -tx1 -v $full/vok.dat | tr -d ' \n')"
  # -d moves the clock by the seconds it books and nothing else: the
  # fraction it ran on with stays.
  expect_near "vok -d on a full tmpfs moves the kernel's clock by exactly the 35 s it booked" -35 \
    "$(awk -v a="$after" -v b="$before" 'BEGIN { printf "%.6f", a - b }')" 0.002

  rm $full/filler2
  head -c 5 "$CALIBRATION" >$full/vok.dat
  dd if=/dev/zero of=$full/filler2 bs=1 2>/dev/null
  for arguments in -d "-r 12:00"; do
    system_at 20300713120040
    before=$($HELPER wall)
    run $arguments
    after=$($HELPER wall)
    expect "vok $arguments on a full tmpfs refuses a damaged file" \
      "255|vok: $full/vok.dat: damaged calibration file: 5 bytes, 12 expected" "$code|$err"
    expect_near "vok $arguments on a full tmpfs leaves the kernel's clock as it was" 0 \
      "$(awk -v a="$after" -v b="$before" 'BEGIN { printf "%.3f", a - b }')" 0.05
  done
  VOK=$saved_vok
  umount $full
}

# vok in a sticky directory that everyone may write, as /tmp is, and a link
# vok.dat that another user planted there, pointing at a file of root's:
# with fs.protected_symlinks (this guest's own setting, never the host's)
# the kernel refuses to follow it for root, and vok, which lets the kernel
# follow it, is refused too and leaves the file alone.  A link of root's
# own there is followed as before.
check_protected_symlinks() {
  shared=/tmp/shared
  mkdir -p $shared /tmp/victim
  chmod 1777 $shared
  cp $VOK $shared/vok
  echo "root's own file" >/tmp/victim/chosen
  saved_vok=$VOK
  VOK=$shared/vok
  saved_setting=$(cat /proc/sys/fs/protected_symlinks)
  echo 1 >/proc/sys/fs/protected_symlinks
  $HELPER as-user 65534 /bin/ln -s /tmp/victim/chosen $shared/vok.dat
  check "the planted link belongs to uid 65534" test "$(stat -c %u $shared/vok.dat)" = 65534
  system_at 20300720120000
  for arguments in -n "-n 12:00" "-r 12:00" -d; do
    before=$($HELPER wall)
    run $arguments
    after=$($HELPER wall)
    case $arguments in
      -d) expect "vok -d through the planted link finds no calibration" \
        "72|Calibration has not been started.|" "$code|$out|$err" ;;
      *) expect "vok $arguments through the planted link is refused" \
        "255||Unable to create calibration file $shared/vok.dat!" "$code|$out|$err" ;;
    esac
    expect "vok $arguments leaves the link's target alone" "root's own file" "$(cat /tmp/victim/chosen)"
    check "vok $arguments leaves the planted link" test -L $shared/vok.dat
    expect_near "vok $arguments leaves the kernel's clock as it was" 0 \
      "$(awk -v a="$after" -v b="$before" 'BEGIN { printf "%.3f", a - b }')" 0.05
  done
  rm $shared/vok.dat
  ln -s /tmp/victim/own.dat $shared/vok.dat
  run -n
  expect "vok -n through root's own link starts a calibration" "72|" "$code|$err"
  check "vok -n writes through root's own link" test -s /tmp/victim/own.dat -a -L $shared/vok.dat
  echo "$saved_setting" >/proc/sys/fs/protected_symlinks
  VOK=$saved_vok
  rm -rf $shared /tmp/victim
}
