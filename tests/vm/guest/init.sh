#!/bin/busybox sh
# The guest's init: mounts what the checks need, runs the check groups named
# on the kernel command line (vm_groups=a,b,...) and tells qemu the verdict.
#
# Every group is a shell function group_NAME in one of /checks/*.sh.  It
# starts from a known state (reset_clocks) and reports each check with pass
# or fail; the host reads the markers "VMCHECK PASS|FAIL group: what" and
# "VMDONE passed=N failed=N" on the console and the exit status of qemu.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
# The kernel's messages would land between the markers.
echo 1 >/proc/sys/kernel/printk

VOK=/opt/vok/vok
HELPER=/bin/vm_helper
# amd64 (a PC and its MC146818), arm64 or armhf (qemu's virt board and its
# PL031), from the kernel command line.
vm_arch=${vm_arch:-amd64}
passed=0
failed=0
group=init

# pass, fail, note, check and expect, which count and print the verdicts,
# are in verdicts.sh, which comes with the check groups below (and which
# the systemd guest shares).

# run [as-nobody|traced] ARGUMENT...: runs vok, bounded in time, with its
# standard output in $out, standard error in $err and exit code in $code.
# vok sees the exported variables (TZ) and those in $vok_env
# (VOK_RTC_NO_UIE=1).  Traced, each set of the system clock is logged in
# /tmp/sets (see vm_helper sets).
run() {
  user=
  if [ "$1" = as-nobody ]; then
    user="$HELPER as-user 65534"
    shift
  elif [ "$1" = traced ]; then
    user="$HELPER sets /tmp/sets"
    shift
  fi
  out=$(timeout 15 env $vok_env $user $VOK "$@" 2>/tmp/stderr </dev/null)
  code=$?
  err=$(cat /tmp/stderr)
}

# is_near EXPECTED ACTUAL TOLERANCE (decimal numbers)
is_near() {
  awk -v e="$1" -v a="$2" -v t="$3" 'BEGIN { d = a - e; if (d < 0) d = -d; exit !(a != "" && d <= t + 1e-9) }'
}

# expect_near WHAT EXPECTED ACTUAL TOLERANCE (decimal numbers)
expect_near() {
  if is_near "$2" "$3" "$4"; then
    pass "$1 ($3, expected $2 +- $4)"
  else
    fail "$1: expected $2 +- $4, got '$3'"
  fi
}

# expect_between WHAT LOW ACTUAL HIGH (whole numbers, bounds included)
expect_between() {
  case $3 in
    '' | *[!0-9-]*) fail "$1: expected a number from $2 to $4, got '$3'"; return ;;
  esac
  if [ "$2" -le "$3" ] && [ "$3" -le "$4" ]; then
    pass "$1"
  else
    fail "$1: expected $2 to $4, got $3"
  fi
}

whole() { echo "${1%%.*}"; }

# again_until_near TRIES EXPECTED TOLERANCE MEASURE COMMAND...: runs the
# command (a set-up and a run of vok) and then MEASURE, a command printing a
# number, again while that number lies further than TOLERANCE from EXPECTED,
# up to TRIES times in all.  A reading to the hundredth takes its moment
# from when the guest runs, and a busy host can hold the guest up right then,
# a few times running; a fault of vok's is there every time.  The checks
# that follow see the last run, and $near_measured holds what MEASURE printed
# for it: a MEASURE that reads a clock afresh (vm_helper edge) may be held
# up itself, and asked again would give another reading than the one that
# passed.
again_until_near() {
  tries=$1 near_expected=$2 near_tolerance=$3 measure=$4
  shift 4
  while :; do
    "$@"
    near_measured=$($measure)
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 0
    is_near "$near_expected" "$near_measured" "$near_tolerance" && return 0
  done
}

# carried T0 BOUND: BOUND (whole seconds) carried on by the whole seconds
# since the monotonic reading T0.  A clock set to a time given reads that
# time plus however long vok and the readings after it took: vok carries
# the time on by its waits for the RTC's second, and a busy host can
# stretch a run to seconds.  So a bound on where a set lands is taken from
# a mark made before the set, never fixed.
carried() { echo $(($2 + $(awk -v a="$1" -v b="$($HELPER monotonic)" 'BEGIN { printf "%d\n", b - a }'))); }

# What a write does to the RTC's second, measured once (vm_helper rtc-kind)
# and kept: "keeps 0" for a chip that keeps the phase of its second (the
# MC146818 of a PC with an AMD CPU, whose divider Linux leaves alone, and
# the PL031), "restarts DELAY" for one that begins a new second DELAY after
# a write (the MC146818 of a PC with an Intel CPU, 0.5 s).
# (Kept in the shell, not a file: the 32-bit busybox of armhf cannot stat a
# file once the clock has passed 2038 and read it.)  The harness group
# measures it; a boot without that group measures it at each use.
rtc_kind() { if [ -n "${vm_rtc_measured:-}" ]; then echo "$vm_rtc_measured"; else $HELPER rtc-kind; fi; }
# A host that holds the guest up through the writes leaves the kind
# unknown; it is measured again then, up to three times in all.
measure_rtc_kind() {
  for attempt in 1 2 3; do
    vm_rtc_measured=$($HELPER rtc-kind)
    case $vm_rtc_measured in unknown*) ;; *) return 0 ;; esac
  done
}
rtc_restarts() { case $(rtc_kind) in restarts*) return 0 ;; *) return 1 ;; esac; }

# The RTC minus the monotonic clock that an RTC set to EPOCH at the
# monotonic moment WRITTEN keeps, for a chip that restarts; BEFORE is what
# it kept before, which a chip that keeps its phase moves by whole seconds
# only.
rtc_after_write() {
  epoch=$1 written=$2 before=$3
  if rtc_restarts; then
    set -- $(rtc_kind)
    awk -v n="$epoch" -v w="$written" -v d="$2" 'BEGIN { printf "%.6f\n", n + 1 - w - d }'
  else
    awk -v n="$epoch" -v w="$written" -v b="$before" 'BEGIN {
      f = (b + w) - int(b + w); if (f < 0) f += 1
      printf "%.6f\n", n - w + f }'
  fi
}

# apart_from_whole X: X less the nearest whole number.
apart_from_whole() { awk -v x="$1" 'BEGIN { n = x < 0 ? int(x - 0.5) : int(x + 0.5); printf "%.6f\n", x - n }'; }

# expect_rtc_follows WHAT BEFORE [OFFSET]: after a set of the system clock,
# the RTC as close as its chip allows.  BEFORE is the RTC minus the
# monotonic clock before the set.  A chip that restarts ends level with the
# system clock (less OFFSET, for an RTC kept in local time) to the
# hundredth; one that keeps its phase keeps its edges where they were and
# takes the second nearest the system clock's.  Leaves the RTC minus the
# system clock at its edge in $rtc_less_system.
expect_rtc_follows() {
  set -- "$1" "$2" "${3:-0}" $($HELPER edge)
  rtc_less_system=$(awk -v r="$4" -v o="$3" 'BEGIN { printf "%.6f\n", r - o }')
  if rtc_restarts; then
    expect_near "$1 the RTC is level with the system clock" 0 "$rtc_less_system" 0.01
  else
    expect_near "$1 the RTC keeps the phase of its second" 0 "$(apart_from_whole "$(awk -v a="$2" -v b="$5" 'BEGIN { print b - a }')")" 0.01
    expect_near "$1 the RTC takes the second nearest the system clock's" 0 "$rtc_less_system" 0.505
  fi
}

# Where the last traced run's set of the system clock (see vm_helper sets)
# put the clock, less where a time given as EPOCH and ten hundredths puts
# it when carried on from the moment the command was given, as the process
# started: 0, within half the kernel's tick (vok takes the start from the
# kernel's count) or a little less (where vok began within that tick and
# counts from then).
landing_error() {
  awk -v w="$(tail -n 1 /tmp/sets | awk '{ print $3 }')" -v x="$(cat /tmp/sets.exec)" -v e="$1" \
    'BEGIN { printf "%.6f\n", w + x - (e + 0.10) }'
}

# The start of every group: RTC at RTC_EPOCH (stored as it is), system clock
# SYSTEM_DELTA seconds from it, RTC kept in UTC, no time zone.
reset_clocks() {
  rm -f /etc/adjtime
  unset TZ
  vok_env=
  $HELPER set-rtc "${1:-$(utc 20300615100405)}"
  $HELPER system-from-rtc "${2:-0}"
}

utc() { $HELPER utc-epoch "$1"; }
local_epoch() { $HELPER local-epoch "$1"; }

for file in /checks/*.sh; do
  . "$file"
done

echo "VMBOOT $(cut -d' ' -f1 /proc/uptime) s"
for group in $(echo "$vm_groups" | tr , ' '); do
  echo "VMGROUP $group at $(cut -d' ' -f1 /proc/uptime) s"
  if command -v "group_$group" >/dev/null; then
    "group_$group"
  else
    fail "no such check group"
  fi
done
group=end
echo "VMDONE passed=$passed failed=$failed uptime=$(cut -d' ' -f1 /proc/uptime) s"
if [ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]; then
  $HELPER exit 0
else
  $HELPER exit 1
fi
