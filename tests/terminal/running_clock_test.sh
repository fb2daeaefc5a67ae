#!/usr/bin/env bash
# The running clock in a real terminal (tmux): what it shows, where it leaves
# the cursor, that the key that ends it never reaches the shell, and that the
# terminal's settings afterwards are the ones it had before, whether a key or
# a signal ended the clock.
#
# Usage: running_clock_test.sh CASE VOK_SIM
set -euo pipefail
case_name=$1
source "$(dirname "$0")/tmux_lib.sh"
term_start "$2"

# Tuesday 9 October 2001, 9:05:03 on the system clock; the RTC at 12:05:03.
echo "system_offset_ns=$(term_offset_for '2001-10-09 09:05:03')" > "$dir/state"
echo "rtc_offset_ns=$(term_offset_for '2001-10-09 12:05:03')" >> "$dir/state"
system_reading='^ 9:0[56]:[0-5][0-9]$'
rtc_reading='^12:0[56]:[0-5][0-9]$'
term_run "stty -a > stty.before"

# Waits for the clock on row ROW to show a reading matching RE, then for the
# next second, so that the clock is seen to follow its source.
wait_for_running_clock() {
  local row=$1 reading=$2 first
  term_wait_screen "$reading" 10
  first=$(term_row "$row")
  [[ $first =~ $reading ]] || term_fail "no reading on row $row"
  term_check "cursor after the reading" "8,$row" "$(term_cursor)"
  local limit=$((SECONDS + 4))
  while [ "$(term_row "$row")" = "$first" ]; do
    [ $SECONDS -lt $limit ] || term_fail "the clock stayed at '$first'"
    sleep 0.05
  done
  [[ $(term_row "$row") =~ $reading ]] || term_fail "row $row shows '$(term_row "$row")'"
}

term_clear

# Starts RUNNER's running clock, ends it with KEY (a character typed as
# itself when it is é), and checks that the clock took it and the shell got
# none of it.
end_clock_with_key() {
  local runner=$1 key=$2 what=$3
  term_clear
  term_type "$runner -cq"
  term_wait_screen "$system_reading" 10
  if [ "$key" = é ]; then
    tmux -L "$term_socket" send-keys -t vok -l "$key"
  else
    tmux -L "$term_socket" send-keys -t vok "$key"
  fi
  term_wait_done
  term_check "$what" 54 "$(cat "$dir/code")"
  check_shell_got_nothing
}
case $case_name in
quiet)
  # The command is on row 0, so the cursor stands at column 0 of row 1;
  # the clock shows on row 2 and, after the key, leaves no trace.
  term_type "./r -cq"
  wait_for_running_clock 2 "$system_reading"
  tmux -L "$term_socket" send-keys -t vok x
  term_wait_done
  term_check "exit code" 54 "$(cat "$dir/code")"
  term_check "cursor after the key" "0,1" "$(term_cursor)"
  term_check "row 0" "./r -cq" "$(term_row 0)"
  term_check "rows below the command" "" "$(term_screen | sed -n '2,$p' | tr -d '\n')"
  check_shell_got_nothing
  check_settings_as_before "quiet"
  ;;
plain)
  # Without -q the leading empty line comes first (standard output is the
  # terminal), the clock on row 2; the last reading stays and the cursor
  # goes to the start of the row below it.
  term_type "./r -c"
  wait_for_running_clock 2 "$system_reading"
  tmux -L "$term_socket" send-keys -t vok Space
  term_wait_done
  term_check "exit code" 54 "$(cat "$dir/code")"
  term_check "cursor after the key" "0,3" "$(term_cursor)"
  term_check "row 1" "" "$(term_row 1)"
  [[ $(term_row 2) =~ $system_reading ]] || term_fail "the last reading did not stay: '$(term_row 2)'"
  check_shell_got_nothing
  # With -t the clock is the RTC's, and the exit code too.
  term_clear
  term_type "./r -tc"
  wait_for_running_clock 2 "$rtc_reading"
  tmux -L "$term_socket" send-keys -t vok Enter
  term_wait_done
  term_check "exit code from the RTC" 72 "$(cat "$dir/code")"
  check_shell_got_nothing
  check_settings_as_before "plain"
  ;;
keys)
  # Keys of one byte, of an escape sequence and of a UTF-8 character; the
  # Escape key alone; Ctrl-S, which would otherwise stop the output.
  for key in Up Right F1 F5 F12 Escape C-s Enter BSpace é; do
    end_clock_with_key ./r "$key" "exit code after $key"
  done
  # Several keys at once are all taken.
  term_clear
  term_type "./r -cq"
  term_wait_screen "$system_reading" 10
  tmux -L "$term_socket" send-keys -t vok Up Down a b c
  term_wait_done
  check_shell_got_nothing
  check_settings_as_before "keys"
  ;;
interrupted)
  # Every other read of the terminal interrupted by a signal (EINTR, which
  # strace makes): each is read again, so that a key of several bytes is
  # still taken whole, none of it left to the shell, and the clock ends as
  # on any key.
  strace=/usr/bin/strace
  if ! [ -x $strace ] || ! $strace -qq -o /dev/null /bin/true 2>/dev/null; then
    echo "SKIPPED: needs a working $strace"
    exit 77
  fi
  # (The leak checker of a sanitizer build cannot run under a tracer.)
  sed "s|exec \"$dir/vok-sim\"|exec env ASAN_OPTIONS=detect_leaks=0 $strace -f -qq -o /dev/null -P /dev/tty -e trace=read -e inject=read:error=EINTR:when=1+2 \"$dir/vok-sim\"|" \
    "$dir/r" > "$dir/ri"
  chmod +x "$dir/ri"
  grep -q inject "$dir/ri" || term_fail "cannot make the traced runner"
  for key in Up F5 é x; do
    end_clock_with_key ./ri "$key" "exit code after $key, its reads interrupted"
  done
  check_settings_as_before "interrupted"
  ;;
typeahead)
  # Keys typed before vok-sim runs (term_type_ahead) end the clock before
  # its first reading: nothing like h:mm:ss ever reaches the terminal, and
  # the keys are taken, not left to the shell.
  for command in "./r -cq" "./r -c" "./r -tc"; do
    for keys in "x" "a b Up c"; do
      term_clear
      start_recording
      term_type_ahead "$keys" "$command"
      term_wait_done
      check_shell_got_nothing
      raw=$(recorded_after "shell-got-42")
      drawn=$(grep -aoE '[0-9]+:[0-5][0-9]:[0-5][0-9]' <<<"$raw" | head -1 || true)
      [ -z "$drawn" ] || term_fail "$command with '$keys' typed ahead drew the reading $drawn"
      case $command in
        *-t*) term_check "$command: exit code after '$keys'" 72 "$(cat "$dir/code")" ;;
        *) term_check "$command: exit code after '$keys'" 54 "$(cat "$dir/code")" ;;
      esac
    done
  done
  check_settings_as_before "typeahead"
  ;;
redirect)
  # Standard output to a file: the clock still shows, on the terminal, and
  # what the run printed before it is in the file while the clock runs.
  # No leading empty line, since standard output is not the terminal.
  term_type "./r -ttc > out.txt"
  term_wait_screen "$rtc_reading" 10
  [[ $(term_row 1) =~ $rtc_reading ]] || term_fail "the clock is not on row 1"
  grep -q '^The RTC time is ahead by ' "$dir/out.txt" || term_fail "standard output was not flushed: $(cat "$dir/out.txt")"
  tmux -L "$term_socket" send-keys -t vok q
  term_wait_done
  term_check "exit code" 72 "$(cat "$dir/code")"
  term_check "cursor after the key" "0,2" "$(term_cursor)"
  grep -q $'\r' "$dir/out.txt" && term_fail "the clock went to standard output"
  check_shell_got_nothing
  check_settings_as_before "redirect"
  ;;
signals)
  # Each signal ends the clock as it would end any program (128 + its
  # number) and leaves the terminal's settings as they were.
  for signal in INT TERM HUP QUIT; do
    term_end_by "$signal" "./r -cq" "$system_reading" $((128 + $(kill -l "$signal")))
  done
  # Ctrl-C at the keyboard.
  term_end_by C-c "./r -c" "$system_reading" 130
  # Ctrl-Z gives the shell its settings back while the clock is stopped;
  # after fg the clock runs on and a single key still ends it.
  term_clear
  term_type "./r -c"
  term_wait_screen "$system_reading" 10
  tmux -L "$term_socket" send-keys -t vok C-z
  check_settings_while_stopped
  term_clear
  term_type "fg"
  term_wait_screen "$system_reading" 10
  tmux -L "$term_socket" send-keys -t vok k
  term_wait_done
  term_check "exit code after fg" 54 "$(cat "$dir/code")"
  check_shell_got_nothing
  check_settings_as_before "Ctrl-Z and fg"
  # Killed while stopped: the shell has its settings already, and the clock
  # must not stop again trying to put them back from the background.
  term_clear
  term_type "./r -cq"
  term_wait_screen "$system_reading" 10
  tmux -L "$term_socket" send-keys -t vok C-z
  term_wait_screen 'Stopped' 10
  term_type "kill %1"
  term_wait_done
  term_check "exit status after kill %1" 143 "$(cat "$dir/code")"
  check_shell_got_nothing
  check_settings_as_before "Ctrl-Z and kill"
  ;;
sigstop)
  # SIGSTOP cannot be caught: the shell puts its own settings back when the
  # job stops, and after fg the clock must take its own again, so that a
  # single key without Enter ends it, unechoed.
  term_type "./r -c"
  wait_for_running_clock 2 "$system_reading"
  # The whole job, as kill -STOP %1 would stop it: ./r waits for vok-sim.
  kill -STOP -- "-$(ps -o pgid= -p "$(cat "$dir/pid")" | tr -d ' ')"
  check_settings_while_stopped
  term_clear
  term_type "fg"
  term_wait_screen "$system_reading" 10
  tmux -L "$term_socket" send-keys -t vok k
  term_wait_done
  term_check "exit code after SIGSTOP and fg" 54 "$(cat "$dir/code")"
  [[ $(term_screen) == *k* ]] && term_fail "the key was echoed"
  check_shell_got_nothing
  check_settings_as_before "SIGSTOP and fg"
  ;;
*)
  echo "unknown case $case_name" >&2
  exit 2
  ;;
esac
echo "ok: running clock, $case_name"
