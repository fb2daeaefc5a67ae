#!/usr/bin/env bash
# The update monitor in a real terminal (tmux): the spinner while it waits,
# the screen after "Found." when this script sets vok-sim's clock as another
# program would, after "Aborted." when a key ends the wait, keys typed before
# the call, and the terminal's settings and the calibration file after a
# key, a signal or a stop.  Every byte vok-sim writes to the terminal is
# also kept (pipe-pane), so that the spinner's writes can be checked one by
# one, not only the screen they leave.
#
# Usage: update_monitor_test.sh CASE VOK_SIM
set -euo pipefail
case_name=$1
source "$(dirname "$0")/tmux_lib.sh"
term_start "$2"

# Monday 10 March 2003, 10:20:30 on the system clock; a calibration started
# a week before, with no reference yet.
echo "system_offset_ns=$(term_offset_for '2003-03-10 10:20:30')" > "$dir/state"
epoch_1980=315532800
started=$(($(date -u -d '2003-03-03 10:20:30' +%s) - epoch_1980))

# The calibration record's bytes, three little-endian 32-bit values, as hex.
record_hex() {
  local value i out=""
  for value in "$@"; do
    value=$((value & 0xFFFFFFFF))
    for i in 0 1 2 3; do out+=$(printf '%02x ' $(((value >> (8 * i)) & 0xFF))); done
  done
  echo "${out% }"
}
file_hex() { od -An -v -tx1 "$1" | tr -s ' \n' ' ' | sed 's/^ //; s/ $//'; }

printf "$(record_hex "$started" 0 0 | sed 's/\([0-9a-f][0-9a-f]\) */\\x\1/g')" > "$dir/vok.dat"
[ "$(file_hex "$dir/vok.dat")" = "$(record_hex "$started" 0 0)" ] || term_fail "cannot write the calibration file"
cp "$dir/vok.dat" "$dir/vok.dat.before"
term_run "stty -a > stty.before"

spinner_row_re='^Waiting for update\.\.\. [|/\\-]$'

check_file_unchanged() {
  cmp -s "$dir/vok.dat.before" "$dir/vok.dat" || term_fail "the calibration file changed ($1)"
}


# Sets vok-sim's system clock SECONDS on, as another program would: the
# state file is rewritten whole and renamed into place.  The step is made
# between 0.6 and 0.85 s into a second of the simulated clock, so that the
# time read at the start of the window (at most a window, a quarter second,
# before) shows the same second.  Leaves in $stepped_from the simulated
# clock's seconds since the epoch just before the step.
step_clock() {
  local offset now fraction
  offset=$(sed -n 's/^system_offset_ns=//p' "$dir/state")
  while :; do
    now=$(($(date +%s%N) + offset))
    fraction=$((now % 1000000000))
    [ $fraction -ge 600000000 ] && [ $fraction -lt 850000000 ] && break
    sleep 0.01
  done
  echo "system_offset_ns=$((offset + $1 * 1000000000))" > "$dir/state.new"
  mv "$dir/state.new" "$dir/state"
  stepped_from=$((now / 1000000000))
}
timestamp() { date -u -d "@$1" '+%-H:%M:%S %-d/%-m/%y'; }

# Waits for the spinner on row ROW and watches it for a while: the line
# reads "Waiting for update... " and the spinner character, with the cursor
# just after it, and the character turns through | / - \ in that order.
watch_spinner() {
  local row=$1 line seen="" last="" limit=$((SECONDS + 5))
  term_wait_screen "$spinner_row_re" 10
  while [ ${#seen} -lt 6 ]; do
    [ $SECONDS -lt $limit ] || term_fail "the spinner turned only through '$seen'"
    line=$(term_row "$row")
    [[ $line =~ $spinner_row_re ]] || term_fail "row $row reads '$line'"
    if [ "${line: -1}" != "$last" ]; then
      last=${line: -1}
      seen+=$last
    fi
    sleep 0.03
  done
  term_check "cursor while waiting" "23,$row" "$(term_cursor)"
  # The first character seen may be any; from there on the order holds.
  local cycle='|/-\|/-\|/-\'
  [[ $cycle == *"$seen"* ]] || term_fail "the spinner turned as '$seen'"
}

# The bytes between the waiting line and the ending: one spinner write per
# window, each a backspace and the next character of | / - \, starting at |,
# never the same character twice running.
check_spinner_writes() {
  local raw=$1 ending=$2 writes cycle=""
  writes=${raw#*Waiting for update...  }
  writes=${writes%%"$ending"*}
  for _ in $(seq 1 100); do cycle+=$'\b|\b/\b-\b\\'; done
  [ ${#writes} -ge 8 ] || term_fail "fewer than four spinner writes: $(printf '%s' "$writes" | od -c)"
  [[ $cycle == "$writes"* ]] || term_fail "the spinner writes are $(printf '%s' "$writes" | od -c)"
}

# The read and write system calls vok-sim has made so far.
system_calls() { awk '/^sysc[rw]:/ { n += $2 } END { print n }' "/proc/$(cat "$dir/pid")/io"; }

# Between two turns of its spinner vok-sim sleeps until the tick count
# reaches the next window's: it makes a few dozen reads and writes a second
# (the state file, the terminal), where a wait that ended at once would make
# them by the ten thousand.
check_sleeps_between_windows() {
  local before after
  before=$(system_calls)
  sleep 1
  after=$(system_calls)
  echo "system calls in a second of waiting: $((after - before))"
  [ $((after - before)) -le 1000 ] || term_fail "$((after - before)) reads and writes in a second of waiting"
}

term_clear
case $case_name in
found)
  # The command on row 0, the leading empty line, the wait on row 2.  The
  # step books a first reference: "Found.", the empty line, the report.
  start_recording
  term_type "./r -m"
  watch_spinner 2
  check_sleeps_between_windows
  step_clock 10
  term_wait_done
  term_check "exit code" $(((10 * 60 + 20) / 10)) "$(cat "$dir/code")"
  system_time=$(timestamp "$stepped_from")
  correct_time=$(timestamp $((stepped_from + 10)))
  term_check "row 2" "Waiting for update... Found." "$(term_row 2)"
  term_check "row 3" "" "$(term_row 3)"
  term_check "row 4" "Calibration started 10:20:30 3/3/03." "$(term_row 4)"
  term_check "row 5" "Calibration ended   $correct_time." "$(term_row 5)"
  term_check "row 6" "System time was     $system_time." "$(term_row 6)"
  term_check "row 9" "during which time the clock lost 10 seconds." "$(term_row 9)"
  term_check "row 11" "The clock loses 1.43 seconds a day." "$(term_row 11)"
  term_check "cursor after the report" "0,12" "$(term_cursor)"
  raw=$(recorded_after "The clock loses")
  check_spinner_writes "$raw" $'\bFound.'
  [[ $raw == *$'\bFound.\r\n\r\nCalibration started '* ]] || term_fail "the ending is $(printf '%s' "${raw#*Found}" | od -c | head -3)"
  clock=$((stepped_from - epoch_1980))
  term_check "calibration file" "$(record_hex $((clock + 10)) 10 $((clock - started)))" "$(file_hex "$dir/vok.dat")"
  check_shell_got_nothing
  check_settings_as_before "found"
  ;;
quiet)
  # With -q neither the leading empty line nor the one after "Found." nor
  # the report; the waiting line and the spinner still show, and the
  # reference is still booked.
  start_recording
  term_type "./r -mq"
  watch_spinner 1
  step_clock -1
  term_wait_done
  term_check "exit code" 62 "$(cat "$dir/code")"
  term_check "row 1" "Waiting for update... Found." "$(term_row 1)"
  term_check "cursor after the line" "0,2" "$(term_cursor)"
  term_check "rows below" "" "$(term_screen | sed -n '3,$p' | tr -d '\n')"
  raw=$(recorded_after $'\bFound.')
  check_spinner_writes "$raw" $'\bFound.'
  clock=$((stepped_from - epoch_1980))
  term_check "calibration file" "$(record_hex $((clock - 1)) -1 $((clock - started)))" "$(file_hex "$dir/vok.dat")"
  check_settings_as_before "quiet"
  ;;
abort)
  # A key ends the wait: "Aborted." one space after the dots, the cursor
  # on the row below, the calibration file as it was.
  start_recording
  term_type "./r -m"
  watch_spinner 2
  tmux -L "$term_socket" send-keys -t vok x
  term_wait_done
  term_check "exit code" 62 "$(cat "$dir/code")"
  term_check "row 2" "Waiting for update... Aborted." "$(term_row 2)"
  term_check "cursor after the key" "0,3" "$(term_cursor)"
  raw=$(recorded_after $'\bAborted.')
  check_spinner_writes "$raw" $'\bAborted.'
  [[ $raw == *$'\bAborted.\r\n'* ]] || term_fail "after Aborted.: $(printf '%s' "${raw#*Aborted.}" | od -c)"
  check_file_unchanged "a key"
  check_shell_got_nothing
  # Several keys at once, some of several bytes: the first ends the wait,
  # and the rest are all read and discarded.
  term_clear
  term_type "./r -mq"
  term_wait_screen "$spinner_row_re" 10
  tmux -L "$term_socket" send-keys -t vok Up a F5 b Enter c é
  term_wait_done
  term_check "row 1 after several keys" "Waiting for update... Aborted." "$(term_row 1)"
  check_file_unchanged "several keys"
  check_shell_got_nothing
  check_settings_as_before "abort"
  ;;
typeahead)
  # Keys typed before vok-sim runs (term_type_ahead).  No window runs, so no
  # spinner is ever written: "Aborted." comes right after the two spaces.
  for keys in "x" "x Enter" "a b Up c"; do
    term_clear
    start_recording
    term_type_ahead "$keys" "./r -mq"
    term_wait_done
    term_check "exit code after '$keys'" 62 "$(cat "$dir/code")"
    # The echo of the keys comes first, on the same row unless one was Enter.
    term_wait_screen 'Waiting for update\.\.\. Aborted\.$' 5
    raw=$(recorded_after $'\bAborted.')
    [[ $raw == *$'Waiting for update...  \bAborted.\r\n'* ]] ||
      term_fail "with '$keys' typed ahead: $(printf '%s' "${raw#*update...}" | od -c | head -3)"
    check_file_unchanged "typed ahead: $keys"
    check_shell_got_nothing
  done
  check_settings_as_before "typeahead"
  ;;
signals)
  # Each signal ends the wait as it would end any program (128 + its
  # number); the terminal's settings and the calibration file stay as they
  # were.
  for signal in INT TERM HUP QUIT; do
    term_end_by "$signal" "./r -m" "$spinner_row_re" $((128 + $(kill -l "$signal")))
    check_file_unchanged "SIG$signal"
  done
  term_end_by C-c "./r -m" "$spinner_row_re" 130
  check_file_unchanged "Ctrl-C"
  ;;
stop)
  # Ctrl-Z gives the shell its settings back while the monitor is stopped.
  # After fg the count is a second or more on, which is no update: the wait
  # goes on, and the step that follows is booked as it is.
  term_type "./r -m"
  term_wait_screen "$spinner_row_re" 10
  tmux -L "$term_socket" send-keys -t vok C-z
  check_settings_while_stopped
  sleep 1
  term_clear
  term_type "fg"
  term_wait_screen '^\./r -m$' 10
  sleep 1
  term_screen | grep -q 'Found' && term_fail "the stop was taken for an update"
  check_file_unchanged "Ctrl-Z and fg"
  step_clock 10
  term_wait_done
  term_check "exit code" 62 "$(cat "$dir/code")"
  term_wait_screen '^during which time the clock lost 10 seconds\.$' 5
  clock=$((stepped_from - epoch_1980))
  term_check "calibration file" "$(record_hex $((clock + 10)) 10 $((clock - started)))" "$(file_hex "$dir/vok.dat")"
  check_shell_got_nothing
  check_settings_as_before "Ctrl-Z and fg"
  ;;
sigstop)
  # SIGSTOP, which cannot be caught, then fg: the monitor takes its
  # settings back, so that one key without Enter gives up the wait, and the
  # stop is no update.
  term_type "./r -m"
  term_wait_screen "$spinner_row_re" 10
  # The whole job, as kill -STOP %1 would stop it: ./r waits for vok-sim.
  kill -STOP -- "-$(ps -o pgid= -p "$(cat "$dir/pid")" | tr -d ' ')"
  check_settings_while_stopped
  sleep 1
  term_clear
  term_type "fg"
  term_wait_screen '^\./r -m$' 10
  sleep 0.5
  term_screen | grep -q 'Found' && term_fail "the stop was taken for an update"
  tmux -L "$term_socket" send-keys -t vok x
  term_wait_done
  term_check "exit code after SIGSTOP and fg" 62 "$(cat "$dir/code")"
  term_wait_screen 'Aborted\.$' 5
  check_file_unchanged "SIGSTOP and fg"
  check_shell_got_nothing
  check_settings_as_before "SIGSTOP and fg"
  ;;
*)
  echo "unknown case $case_name" >&2
  exit 2
  ;;
esac
echo "ok: update monitor, $case_name"
