# How vok waits on the real kernel: asleep between the moments it has to
# act, and never on a descriptor it did not mean, with the RTC's update
# interrupt and without it.  Processor time, not elapsed time, is what the
# checks bound, so a busy host cannot make them fail: a guest held up uses
# no processor time meanwhile.

# pty_cpu STREAMS WAIT_TEXT SECONDS ARGUMENT...: vok on a pseudo-terminal
# (vm_helper pty-cpu), its standard input and output /dev/null (null) or
# the terminal (tty); leaves
# the processor seconds it used over SECONDS after WAIT_TEXT in $used, its
# exit status after a key in $code and what it wrote in $out.
pty_cpu() {
  input=$1 wait_text=$2 seconds=$3
  shift 3
  mount_pseudo_terminals
  env $vok_env $HELPER pty-cpu "$input" "$wait_text" "$seconds" $VOK "$@" >/tmp/pty.out 2>&1
  used=$(sed -n 1p /tmp/pty.out)
  code=$(sed -n 2p /tmp/pty.out)
  out=$(sed -n '3,$p' /tmp/pty.out | tr -d '\r')
}

# The distinct times of day a running clock showed.
times_shown() { sed -n 3,\$p /tmp/pty.out | tr '\r' '\n' | grep -o '[0-9]*:[0-9][0-9]:[0-9][0-9]' | sort -u | wc -l; }

group_waits() {
  reset_clocks
  # The running clock wakes once a second: over 3 s it uses a small part
  # of the processor.  One whose deadline lay in the past would spin.
  pty_cpu tty ':' 3 -c
  expect_between "vok -c sleeps between its seconds: milliseconds of processor time over 3 s" 0 \
    "$(awk -v u="$used" 'BEGIN { print (u < 0 ? -1 : int(u * 1000)) }')" 600
  expect "vok -c ends on the key" 60 "$code"

  # The RTC's running clock, with the update interrupt and without it, and
  # with its standard input and output at /dev/null (always readable): it
  # shows each new second and ends on the key, so it waits on nothing but
  # the RTC, its terminal and the clock.
  for vok_env in "" VOK_RTC_NO_UIE=1; do
    what=${vok_env:-with the interrupt}
    for input in null tty; do
      pty_cpu "$input" ':' 3 -tc
      expect "$what, streams $input: vok -tc ends on the key" 60 "$code"
      expect_between "$what, streams $input: vok -tc shows the RTC's new seconds" 3 "$(times_shown)" 5
      expect_between "$what, streams $input: vok -tc sleeps between its reads: milliseconds over 3 s" 0 \
        "$(awk -v u="$used" 'BEGIN { print (u < 0 ? -1 : int(u * 1000)) }')" 1500
    done
  done
  vok_env=

  # -tt meets the RTC's next second by sleeping a millisecond between its
  # reads, not by reading it as fast as it can: over three runs, which
  # wait half a second each as a rule, it goes to sleep hundreds of times,
  # and a busy host only makes each sleep longer.  (Its share of the
  # processor says less: a guest held up by the host is charged for it.)
  for vok_env in "" VOK_RTC_NO_UIE=1; do
    sleeps=0 codes=
    for run in 1 2 3; do
      set -- $(env $vok_env $HELPER cpu-use $VOK -tt)
      codes="$codes$3 "
      sleeps=$((sleeps + ${4:-0}))
    done
    expect "${vok_env:-with the interrupt}: vok -tt ends well" "60 60 60 " "$codes"
    expect_between "${vok_env:-with the interrupt}: vok -tt sleeps while it meets the RTC's second: sleeps in 3 runs" \
      50 "$sleeps" 100000
  done
  vok_env=
}

# However little memory it has, the real vok ends as a failure ends: the
# message and 255, never an abort.  Every limit of its address space, a
# page apart, from where the C library first loads to where the display
# line comes.
group_edge_memory() {
  reset_clocks
  kib=1024 loader=0 short=0 finished=0
  while [ $kib -le 16384 ]; do
    out=$( (ulimit -v $kib && exec $VOK) 2>/tmp/stderr </dev/null)
    code=$?
    err=$(cat /tmp/stderr)
    if [ "$code" = 60 ] && [ -z "$err" ] && [ -n "$out" ]; then
      finished=$kib
      break
    fi
    if [ "$code" = 127 ] && [ -z "$out" ] && [ -n "$err" ] && [ "${err#vok: }" = "$err" ]; then
      loader=$((loader + 1))
    elif [ "$code" = 255 ] && [ "$err" = "vok: cannot run: out of memory" ]; then
      short=$((short + 1))
    else
      fail "vok under a limit of $kib KiB: exit $code, output '$out', error '$err'"
    fi
    kib=$((kib + 4))
  done
  check "vok shows the time once it has memory enough" test "$finished" -gt 0
  check "some limits let vok run short of memory: $short of them" test "$short" -gt 0
}
