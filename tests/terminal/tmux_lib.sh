# Driving vok-sim in a real terminal: a private tmux server with one pane
# running an interactive bash, and helpers to type into it, wait for what
# it shows and read where its cursor is.  Sourced by the terminal tests.
#
#   term_start VOK_SIM     copies vok-sim into a fresh directory ($dir),
#                          starts the server and waits for the shell
#   term_type TEXT         types TEXT and Enter into the shell, once it waits
#                          for a line
#   term_run TEXT          types TEXT, then waits until the shell has run it
#   term_wait_screen RE    waits until the screen matches the regex RE
#   term_wait_done         waits until a program started with ./r has ended
#   term_clear             clears the screen, the cursor to the top left
#   term_end_by HOW ...    starts a program and ends it by a signal or a key
#   term_screen, term_row N, term_cursor
#
# Programs are started through $dir/r, which runs vok-sim with the given
# arguments, keeps its process id in $dir/pid and its exit status in
# $dir/code, and then tells the test.  The shell's prompt is empty, so that
# nothing but vok writes to the screen while a test looks at it.
set -euo pipefail

term_fail() {
  echo "FAIL: $*" >&2
  echo "--- screen:" >&2
  term_screen >&2 || true
  echo "--- cursor: $(term_cursor 2>/dev/null || true)" >&2
  if [ -s "$dir/pid" ]; then
    echo "--- the last vok-sim:" >&2
    ps -o pid,pgid,tpgid,stat,wchan:24,args -p "$(cat "$dir/pid")" >&2 || true
  fi
  exit 1
}

term_check() {  # term_check WHAT EXPECTED ACTUAL
  [ "$2" = "$3" ] || term_fail "$1: expected '$2', got '$3'"
}

term_stop() {
  tmux -L "$term_socket" kill-server 2>/dev/null || true
  # The pane's processes may still be writing as they end.
  rm -rf "$dir" 2>/dev/null || { sleep 0.3; rm -rf "$dir"; }
}

# Seconds since the epoch of a UTC moment "YYYY-MM-DD hh:mm:ss" in
# nanoseconds, less the host's clock now: the offset that makes a simulated
# clock show that moment half a second in.
term_offset_for() {
  local target now
  target=$(date -u -d "$1" +%s)
  now=$(date +%s%N)
  echo $((target * 1000000000 + 500000000 - now))
}

term_start() {
  dir=$(mktemp -d /tmp/vok-terminal.XXXXXX)
  term_socket="vok-terminal-$$-${RANDOM}"
  trap term_stop EXIT
  cp "$1" "$dir/vok-sim"
  cat > "$dir/r" <<EOF
#!/bin/sh
# Ctrl-C and kill %1 end vok-sim, and this script goes on to report it; a
# trap, not an ignored signal, since vok-sim would inherit that.
trap 'true' INT TERM
sh -c 'echo \$\$ > "$dir/pid"; exec "$dir/vok-sim" "\$@"' sh "\$@"
echo \$? > "$dir/code"
tmux -L "$term_socket" wait-for -S vok-done
EOF
  chmod +x "$dir/r"
  : > "$dir/state"
  tmux -L "$term_socket" -f /dev/null new-session -d -s vok -x 80 -y 24 \
    "cd '$dir' && exec env HOME='$dir' HISTFILE= PS1= PS2= PROMPT_COMMAND= \
      VOK_SIM_STATE='$dir/state' TZ=UTC bash --norc --noprofile -i"
  term_clear
}

# Keys sent while the shell is still running a command, before its line
# editor has taken the terminal, are echoed twice: once by the terminal in
# canonical mode and again by readline when it reads them.  So a line is
# typed only once the pane's terminal is out of canonical mode.
term_wait_editor() {
  local tty limit=$((SECONDS + 15))
  tty=$(tmux -L "$term_socket" display -p -t vok '#{pane_tty}')
  until stty -F "$tty" -a 2>/dev/null | grep -qE '(^| )-icanon( |$)'; do
    [ $SECONDS -lt $limit ] || term_fail "the shell never took the terminal"
    sleep 0.02
  done
}

term_type() {
  term_wait_editor
  tmux -L "$term_socket" send-keys -t vok -l "$1"
  tmux -L "$term_socket" send-keys -t vok Enter
}

term_step=0
term_run() {
  term_step=$((term_step + 1))
  term_type "$1; tmux -L $term_socket wait-for -S step-$term_step"
  timeout 15 tmux -L "$term_socket" wait-for "step-$term_step" || term_fail "the shell did not run: $1"
}

term_wait_done() {
  timeout 15 tmux -L "$term_socket" wait-for vok-done || term_fail "vok-sim did not end"
}

term_clear() { term_run "printf '\\033[H\\033[2J'"; }

term_screen() { tmux -L "$term_socket" capture-pane -p -t vok; }
term_row() { term_screen | sed -n "$(($1 + 1))p"; }
term_cursor() { tmux -L "$term_socket" display -p -t vok '#{cursor_x},#{cursor_y}'; }

term_wait_screen() {
  local limit=$((SECONDS + ${2:-10}))
  while ! term_screen | grep -Eq -- "$1"; do
    [ $SECONDS -lt $limit ] || term_fail "the screen never matched: $1"
    sleep 0.05
  done
}

# The row of the screen that matches RE, waiting for it.
term_wait_row() {
  term_wait_screen "$1" "${2:-10}"
  term_screen | grep -nE -- "$1" | head -1 | cut -d: -f1 | awk '{print $1 - 1}'
}

# From here on, what the terminal receives goes to $dir/raw as well.
start_recording() {
  : > "$dir/raw"
  tmux -L "$term_socket" pipe-pane -t vok "cat >> '$dir/raw'"
}
# What the terminal received since start_recording, once it holds TEXT.
recorded_after() {
  local limit=$((SECONDS + 5))
  until grep -qF -- "$1" "$dir/raw"; do
    [ $SECONDS -lt $limit ] || term_fail "the terminal never received '$1': $(od -c "$dir/raw" | tail -5)"
    sleep 0.05
  done
  cat "$dir/raw"
}

# Types COMMAND after a `sleep`, and KEYS (tmux key names, split at blanks)
# while the shell's sleep holds the terminal in its ordinary (canonical)
# mode, which echoes them and keeps them as an unfinished line.  They need
# no Enter: once vok-sim turns the line editing off they can be read, so
# they are waiting before vok-sim's first look at the keyboard.
term_type_ahead() {
  local limit=$((SECONDS + 10))
  term_type "sleep 2; $2"
  until [ "$(tmux -L "$term_socket" display -p -t vok '#{pane_current_command}')" = sleep ]; do
    [ $SECONDS -lt $limit ] || term_fail "the shell never ran sleep"
    sleep 0.02
  done
  # shellcheck disable=SC2086
  tmux -L "$term_socket" send-keys -t vok $1
}

# The shell runs a line it is given whole: a byte of a key left over in the
# terminal would come before it and spoil it.
check_shell_got_nothing() {
  term_run "echo shell-got-\$((6 * 7))"
  term_wait_screen '^shell-got-42$' 5
  term_screen | grep -q 'command not found' && term_fail "a key reached the shell"
  return 0
}

# Compares `stty -a` with the stty.before the test saved at its start.
check_settings_as_before() {
  term_run "stty -a > stty.after"
  diff "$dir/stty.before" "$dir/stty.after" >&2 || term_fail "the terminal's settings changed ($1)"
}

# After Ctrl-Z: once the shell says the job stopped, the terminal has the
# shell's settings again.
check_settings_while_stopped() {
  term_wait_screen 'Stopped' 10
  term_run "stty -a > stty.after"
  diff "$dir/stty.before" "$dir/stty.after" >&2 || term_fail "the settings while stopped are not the shell's"
}

# term_end_by HOW COMMAND SCREEN_RE STATUS: on a clear screen, types COMMAND
# (a ./r run), waits until the screen matches SCREEN_RE and ends the program
# HOW: a signal's name (INT, TERM, ...) sent with kill, or a key for tmux
# (C-c).  The run must end with STATUS and leave the shell nothing to read
# and its settings as they were.
term_end_by() {
  local how=$1 label
  term_clear
  term_type "$2"
  term_wait_screen "$3" 10
  case $how in
    C-*) label=$how; tmux -L "$term_socket" send-keys -t vok "$how" ;;
    *) label=SIG$how; kill -s "$how" "$(cat "$dir/pid")" ;;
  esac
  term_wait_done
  term_check "exit status after $label" "$4" "$(cat "$dir/code")"
  check_shell_got_nothing
  check_settings_as_before "$label"
}
