#!/usr/bin/env bash
# The calibration file under faults.  Each calibration action that writes
# the file (-n, -r, -r with a time, -d) is run by vok-sim (never vok: no
# real clock is touched) through each fault below, and the table printed at
# the end says what the file held afterwards:
#
#   old   the old record, byte for byte
#   new   the record the action books, complete
#
# Anything else fails the test, and so does an action that could not
# complete without saying so (a message on standard error and exit code
# 255), one that says it failed after all, or one that leaves a temporary
# file behind when it was not killed.
#
# Faults: killed by SIGKILL on entry to each system call from the first one
# that touches the file to the exit (strace -e inject); no space left (a
# full tmpfs); a read-only file system; a directory, a file, or both that
# the user may not write (run as an unprivileged user); vok.dat that is a
# directory or a symbolic link; vok.dat of 0 to 11 bytes; two and twenty
# writers at once, whose reports must add up to the record left, so that
# no update is lost.
#
# usage: fault_matrix.sh <vok-sim>
# It needs strace and a private mount namespace: as root it makes one with
# unshare -m, otherwise with a user namespace (unshare -r -m).
set -uo pipefail

if [ $# -ne 1 ] || [ ! -x "$1" ]; then
  echo "usage: $0 <vok-sim>" >&2
  exit 2
fi
vok_sim=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
command -v strace >/dev/null || { echo "fault matrix: strace is not installed" >&2; exit 1; }

# Into a mount namespace of our own, so that the tmpfs mounts vanish with us.
if [ "${VOK_FAULT_NAMESPACE:-}" != 1 ]; then
  export VOK_FAULT_NAMESPACE=1
  if [ "$(id -u)" -eq 0 ]; then
    export VOK_FAULT_REAL_ROOT=1
    exec unshare -m --propagation private bash "$0" "$@"
  fi
  export VOK_FAULT_REAL_ROOT=0
  exec unshare -r -m --propagation private bash "$0" "$@"
fi

export TZ=UTC
work=$(mktemp -d "${TMPDIR:-/tmp}/vok-fault.XXXXXX")
chmod 755 "$work"
trap 'umount -R -l "$work"/case.*/prog 2>/dev/null; rm -rf "$work"' EXIT
cp "$vok_sim" "$work/vok-sim"
chmod 755 "$work/vok-sim"

epoch_of_1980=315532800
clock_epoch=$(date -u -d '2026-12-22 12:00:35' +%s)  # where the system clock stands
R0=$(($(date -u -d '2026-12-15 12:00:00' +%s) - epoch_of_1980))
E0=-35      # a clock that gained 35 s
P0=604835   # over a week: it gains 5 s a day
RT=$(($(date -u -d '2026-12-22 12:00:00' +%s) - epoch_of_1980))  # "-r 12:00:00"

actions=(n r rt d)
declare -A arguments=([n]="-n" [r]="-r" [rt]="-r 12:00:00" [d]="-d")
faults=()
declare -A fault_names cells
failures=()

# ---------------------------------------------------------------- records

record_bytes() {  # R E P: the 12 bytes, least significant first
  local value escapes=""
  for value in "$@"; do
    value=$((value & 0xFFFFFFFF))
    escapes+=$(printf '\\x%02x' $((value & 255)) $((value >> 8 & 255)) $((value >> 16 & 255)) $((value >> 24 & 255)))
  done
  printf '%b' "$escapes"
}

read_record() {  # file: prints R E P
  od -An -v -t d4 --endian=little "$1" | tr -s ' \n' '  '
}

seconds_of_stamp() {  # "H:MM:SS D/M/YY", as the reports print a moment
  local time=${1% *} date=${1#* }
  local day=${date%%/*} rest=${date#*/}
  local month=${rest%%/*} year=${rest#*/}
  echo $(($(date -u -d "20$year-$month-$day $time" +%s) - epoch_of_1980))
}

# ---------------------------------------------------------------- one case

# A fresh directory: prog/ holds vok-sim and vok.dat with the old record,
# state is the simulated clocks, at 12:00:35 on 22 December 2026.
new_case() {
  case_dir=$(mktemp -d "$work/case.XXXXXX")
  chmod 755 "$case_dir"
  prog="$case_dir/prog"
  mkdir -p "$prog"
  state="$case_dir/state"
  offset_ns=$((clock_epoch * 1000000000 - $(date +%s%N)))
  echo "system_offset_ns=$offset_ns" >"$state"
  record_bytes "$R0" "$E0" "$P0" >"$case_dir/old"
}

place_program() {  # in prog/, which may be a file system of its own
  ln "$work/vok-sim" "$prog/vok-sim" 2>/dev/null || cp "$work/vok-sim" "$prog/vok-sim"
}

place_old_record() {
  cp "$case_dir/old" "$prog/vok.dat"
}

# What the simulated system clock shows now, had nobody set it since the
# case began.
clock_now() {
  echo $((($(date +%s%N) + offset_ns) / 1000000000 - epoch_of_1980))
}

# runs vok-sim for action $1 with the prefix command in "${runner[@]}";
# sets code, and t0 and t1 around the run.
run_action() {
  local action=$1
  t0=$(clock_now)
  # shellcheck disable=SC2086
  # The subshell's own standard error is bash's, which reports a kill.
  (cd "$case_dir" && VOK_SIM_STATE="$state" "${runner[@]}" "$prog/vok-sim" ${arguments[$action]} \
    >"$case_dir/out" 2>"$case_dir/err") 2>/dev/null
  code=$?
  t1=$(clock_now)
}

# What a file holds after action $1: "old", "new", or what else.  The window
# t0..t1 (one second wider each way) is when the clock can have been read.
classify() {
  local action=$1 file=$2 old=$3
  if [ ! -e "$file" ]; then echo "no file"; return; fi
  if [ ! -f "$file" ]; then echo "not a file"; return; fi
  if cmp -s "$file" "$old"; then echo old; return; fi
  local size
  size=$(stat -c %s "$file")
  if [ "$size" -ne 12 ]; then echo "$size bytes"; return; fi
  local r e p now
  read -r r e p < <(read_record "$file")
  local low=$((t0 - 1)) high=$((t1 + 1))
  case $action in
    n) [ "$e" -eq 0 ] && [ "$p" -eq 0 ] && [ "$r" -ge "$low" ] && [ "$r" -le "$high" ] && { echo new; return; } ;;
    r) [ "$e" -eq "$E0" ] && [ "$p" -eq "$P0" ] && [ "$r" -ge "$low" ] && [ "$r" -le "$high" ] &&
      { echo new; return; } ;;
    rt)
      # The clock read just before it was set: error and period follow.
      now=$((r - (e - E0)))
      [ "$r" -eq "$RT" ] && [ "$now" -ge "$low" ] && [ "$now" -le "$high" ] && [ "$p" -eq $((P0 + now - R0)) ] &&
        { echo new; return; } ;;
    d)
      now=$((r - (e - E0)))
      [ "$now" -ge "$low" ] && [ "$now" -le "$high" ] && [ "$p" -eq $((P0 + now - R0)) ] &&
        [ $((r - now)) -eq $((E0 * (now - R0) / P0)) ] && { echo new; return; } ;;
  esac
  echo "record $r $e $p"
}

leftovers() {  # temporary files of a rewrite left in the directories named
  find "$@" -maxdepth 1 -name '.vok.dat.*' 2>/dev/null | wc -l
}

fail() {  # fault action why
  failures+=("${fault_names[$1]} / ${arguments[$2]}: $3")
}

# Judges one run that was not killed; sets cell to its text.
judge() {
  local fault=$1 action=$2 outcome=$3
  local message
  message=$(grep -m1 -E '^(vok: |Unable to )' "$case_dir/err")
  case $outcome in
    old)
      if [ "$code" -ne 255 ]; then
        fail "$fault" "$action" "exit code $code, but the file holds the old record"
        cell=FAIL; return
      fi
      if [ -z "$message" ]; then
        fail "$fault" "$action" "exit code 255 without a message: $(head -c 200 "$case_dir/err")"
        cell=FAIL; return
      fi
      cell="old, 255" ;;
    new)
      if [ "$code" -eq 255 ]; then
        fail "$fault" "$action" "the new record is in place, but the run failed: $message"
        cell=FAIL; return
      fi
      cell=new ;;
    *)
      fail "$fault" "$action" "the file holds $outcome (exit code $code${message:+, $message})"
      cell=FAIL ;;
  esac
}

# ---------------------------------------------------------------- the faults

as_root=(env)
if [ "$VOK_FAULT_REAL_ROOT" = 1 ]; then
  unprivileged=(setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all)
  give_away() { chown -R 65534:65534 "$@"; }
else
  # Root only within our user namespace: without its capabilities the
  # owner's permission bits bind it as they bind anyone.
  unprivileged=(setpriv --securebits=+noroot,+noroot_locked --inh-caps=-all --bounding-set=-all)
  give_away() { :; }
fi

# The leak checker of a sanitizer build cannot work under ptrace.
traced=(env ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" strace -qq)

fault_kill() {
  local action=$1 steps=() step name index attempt trace="$work/trace.$1" try
  # The shortest of a few runs without a fault: mkostemp draws its random
  # name with getrandom once, now and then more often.
  for try in 1 2 3; do
    new_case; place_program; place_old_record
    runner=("${traced[@]}" -o "$case_dir/trace")
    run_action "$action"
    if [ "$code" -eq 255 ] || [ "$(classify "$action" "$prog/vok.dat" "$case_dir/old")" != new ]; then
      fail kill "$action" "the run without a fault did not book the new record: $(head -c 200 "$case_dir/err")"
      cell=FAIL; return
    fi
    if [ ! -e "$trace" ] || [ "$(wc -l <"$case_dir/trace")" -lt "$(wc -l <"$trace")" ]; then
      cp "$case_dir/trace" "$trace"
    fi
  done
  # Every system call from the first that names the file to the exit, as
  # "name occurrence" (occurrence counts calls of that name from the start).
  mapfile -t steps < <(awk '
    /^(\+\+\+|---)/ { next }
    { name = $0; sub(/\(.*/, "", name); seen[name]++ }
    /vok\.dat/ { started = 1 }
    started { print name, seen[name] }' "$trace")
  if [ ${#steps[@]} -eq 0 ]; then
    fail kill "$action" "the traced run never touched the file"
    cell=FAIL; return
  fi
  local old=0 new=0 bad=0 missed=0 left=0 outcome
  for step in "${steps[@]}"; do
    read -r name index <<<"$step"
    for attempt in 1 2 3; do
      new_case; place_program; place_old_record
      runner=("${traced[@]}" -o /dev/null -e trace="$name" -e inject="$name":signal=KILL:when="$index")
      run_action "$action"
      [ "$code" -eq 137 ] && break
      rm -rf "$case_dir"
    done
    if [ "$code" -ne 137 ]; then
      missed=$((missed + 1))
      fail kill "$action" "not killed at $name #$index (exit code $code): the run went another way"
      continue
    fi
    outcome=$(classify "$action" "$prog/vok.dat" "$case_dir/old")
    case $outcome in
      old) old=$((old + 1)) ;;
      new) new=$((new + 1)) ;;
      *) bad=$((bad + 1)); fail kill "$action" "killed at $name #$index, the file holds $outcome" ;;
    esac
    left=$((left + $(leftovers "$prog")))
    rm -rf "$case_dir"
  done
  kill_leftovers[$action]=$left
  if [ $((bad + missed)) -ne 0 ]; then cell=FAIL; return; fi
  cell="old $old, new $new"
}

fault_no_space() {
  local action=$1 size
  new_case
  size=$(($(stat -c %s "$work/vok-sim") / 1024 + 256))
  mount -t tmpfs -o size="${size}k",mode=755 tmpfs "$prog" || { fail space "$action" "cannot mount a tmpfs"; cell=FAIL; return; }
  place_program; place_old_record
  dd if=/dev/zero of="$prog/filler" bs=4k 2>/dev/null
  dd if=/dev/zero of="$prog/filler2" bs=1 2>/dev/null
  if [ "$(df --output=avail "$prog" | tail -1)" -ne 0 ]; then
    fail space "$action" "cannot fill the tmpfs"
    cell=FAIL; umount "$prog"; return
  fi
  runner=("${as_root[@]}")
  run_action "$action"
  local outcome
  outcome=$(classify "$action" "$prog/vok.dat" "$case_dir/old")
  judge space "$action" "$outcome"
  [ "$(leftovers "$prog")" -eq 0 ] || { fail space "$action" "a temporary file was left behind"; cell=FAIL; }
  umount "$prog"
}

fault_read_only() {
  local action=$1
  new_case
  mount -t tmpfs -o size=16m,mode=755 tmpfs "$prog" || { fail ro "$action" "cannot mount a tmpfs"; cell=FAIL; return; }
  place_program; place_old_record
  # A user namespace may not make the file system read-only, only the mount.
  if ! { mount -o remount,ro "$prog" 2>/dev/null || mount -o remount,ro,bind "$prog"; } ||
    touch "$prog/probe" 2>/dev/null; then
    fail ro "$action" "cannot make the tmpfs read-only"
    cell=FAIL; umount "$prog"; return
  fi
  runner=("${as_root[@]}")
  run_action "$action"
  judge ro "$action" "$(classify "$action" "$prog/vok.dat" "$case_dir/old")"
  umount "$prog"
}

# $2: what the user may not write: dir, file or both.
fault_permissions() {
  local action=$1 what=$2
  new_case; place_program; place_old_record
  give_away "$case_dir"
  case $what in
    dir) chmod 555 "$prog" ;;
    file) chmod 444 "$prog/vok.dat" ;;
    both) chmod 444 "$prog/vok.dat"; chmod 555 "$prog" ;;
  esac
  # The fault is real only if the same user is refused what vok would try.
  local directory_refused=1 file_refused=1
  "${unprivileged[@]}" touch "$prog/probe" 2>/dev/null && { directory_refused=0; rm -f "$prog/probe"; }
  "${unprivileged[@]}" sh -c ': >>"$1"' - "$prog/vok.dat" 2>/dev/null && file_refused=0
  if [ "$directory_refused" != "$([ "$what" = file ] && echo 0 || echo 1)" ] ||
    [ "$file_refused" != "$([ "$what" = dir ] && echo 0 || echo 1)" ]; then
    fail "perm_$what" "$action" "the unprivileged user is not refused as the case needs"
    cell=FAIL; chmod 755 "$prog"; return
  fi
  runner=("${unprivileged[@]}")
  run_action "$action"
  judge "perm_$what" "$action" "$(classify "$action" "$prog/vok.dat" "$case_dir/old")"
  [ "$(leftovers "$prog")" -eq 0 ] || { fail "perm_$what" "$action" "a temporary file was left behind"; cell=FAIL; }
  chmod 755 "$prog"
}

fault_directory() {
  local action=$1 outcome
  new_case; place_program
  mkdir "$prog/vok.dat"
  echo kept >"$prog/vok.dat/inside"
  runner=("${as_root[@]}")
  run_action "$action"
  if [ -d "$prog/vok.dat" ] && [ "$(ls -A "$prog/vok.dat")" = inside ] && [ "$(cat "$prog/vok.dat/inside")" = kept ]; then
    outcome=old
  else
    outcome="a changed directory"
  fi
  judge dir "$action" "$outcome"
}

fault_symlink() {
  local action=$1 outcome
  new_case; place_program
  mkdir "$case_dir/store"
  cp "$case_dir/old" "$case_dir/store/vok.dat"
  ln -s ../store/vok.dat "$prog/vok.dat"
  runner=("${as_root[@]}")
  run_action "$action"
  if [ ! -L "$prog/vok.dat" ] || [ "$(readlink "$prog/vok.dat")" != ../store/vok.dat ]; then
    outcome="a replaced link"
  else
    outcome=$(classify "$action" "$case_dir/store/vok.dat" "$case_dir/old")
  fi
  judge link "$action" "$outcome"
  [ "$(leftovers "$prog" "$case_dir/store")" -eq 0 ] || { fail link "$action" "a temporary file was left behind"; cell=FAIL; }
}

fault_short() {
  local action=$1 size last=""
  declare -A seen=()
  for size in $(seq 0 11); do
    new_case; place_program
    head -c "$size" "$case_dir/old" >"$case_dir/short"
    cp "$case_dir/short" "$prog/vok.dat"
    runner=("${as_root[@]}")
    run_action "$action"
    judge short "$action" "$(classify "$action" "$prog/vok.dat" "$case_dir/short")"
    seen[$cell]=1
    last=$cell
    rm -rf "$case_dir"
  done
  if [ ${#seen[@]} -eq 1 ]; then cell="$last, 0..11"; else cell=FAIL; fi
}

# ---------------------------------------------------------------- writers at once

# The reports of every writer, read back: each booking names the record it
# read (Z) and the one it wrote (X), and for -r with a time and -d the clock
# reading (C).  Serialised writers form one chain from the old reference
# time to the one left in the file, and their errors and periods add up to
# the sums left there; a lost update breaks both.
fault_concurrent() {
  local action=$1 writers=$2 i
  local fault="writers_$writers"
  new_case; place_program; place_old_record
  # A barrier: every writer waits for its line, and gets it when all are
  # started.  We hold the FIFO open throughout, so no line is lost to a
  # writer that opens it late.
  local barrier="$case_dir/barrier"
  mkfifo "$barrier"
  exec 9<>"$barrier"
  local pids=()
  for i in $(seq 1 "$writers"); do
    local args=${arguments[$action]}
    # Each reference gives its own correct time, ten minutes apart.
    [ "$action" = rt ] && args="-r $(printf '%d:%02d:00' $((8 + (i * 10) / 60)) $(((i * 10) % 60)))"
    (
      exec 9>&-
      read -r _ <"$barrier"
      # shellcheck disable=SC2086
      cd "$case_dir" && VOK_SIM_STATE="$state" exec "$prog/vok-sim" $args >"$case_dir/out.$i" 2>"$case_dir/err.$i"
    ) &
    pids+=($!)
  done
  printf 'go\n%.0s' $(seq 1 "$writers") >&9
  local codes_ok=1 c
  for i in "${!pids[@]}"; do
    wait "${pids[$i]}"
    c=$?
    if [ "$c" -eq 255 ] || [ "$c" -gt 143 ]; then
      codes_ok=0
      fail "$fault" "$action" "writer $((i + 1)) failed with $c: $(head -c 200 "$case_dir/err.$((i + 1))")"
    fi
  done
  exec 9>&-
  [ "$codes_ok" = 1 ] || { cell=FAIL; return; }
  if [ "$(stat -c %s "$prog/vok.dat")" -ne 12 ]; then
    fail "$fault" "$action" "the file has $(stat -c %s "$prog/vok.dat") bytes"
    cell=FAIL; return
  fi
  local r e p
  read -r r e p < <(read_record "$prog/vok.dat")

  local chain_in=("$R0") chain_out=("$r") errors=0 periods=0 bookings=0 starts=() out x z c
  for i in $(seq 1 "$writers"); do
    out="$case_dir/out.$i"
    case $action in
      n) starts+=("$(seconds_of_stamp "$(sed -n 's/^Calibration started \(.*\)\.$/\1/p' "$out")")") ;;
      r)
        x=$(sed -n 's/^Reference set to \(.*\)\.$/\1/p' "$out")
        z=$(sed -n 's/^Previous reference or adjustment was at \(.*\),$/\1/p' "$out")
        [ -n "$x" ] && [ -n "$z" ] || { fail "$fault" "$action" "writer $i: no report"; cell=FAIL; return; }
        chain_in+=("$(seconds_of_stamp "$x")"); chain_out+=("$(seconds_of_stamp "$z")")
        bookings=$((bookings + 1)) ;;
      rt | d)
        if [ "$action" = rt ]; then
          x=$(sed -n 's/^Correct time: \(.*\)$/\1/p' "$out")
          c=$(sed -n 's/^System  time: \(.*\)$/\1/p' "$out")
          z=$(sed -n 's/^or reference (which was at \(.*\)),$/\1/p' "$out")
        else
          # Only a run that adjusted the clock booked anything.
          grep -q '^Current time is correct' "$out" && continue
          x=$(sed -n 's/^Expected time: \(.*\)$/\1/p' "$out")
          c=$(sed -n 's/^Current  time: \(.*\) (a .*$/\1/p' "$out")
          z=$(sed -n 's/^(which was at \(.*\))\.$/\1/p' "$out")
        fi
        [ -n "$x" ] && [ -n "$c" ] && [ -n "$z" ] || { fail "$fault" "$action" "writer $i: no report"; cell=FAIL; return; }
        x=$(seconds_of_stamp "$x"); c=$(seconds_of_stamp "$c"); z=$(seconds_of_stamp "$z")
        chain_in+=("$x"); chain_out+=("$z")
        errors=$((errors + x - c)); periods=$((periods + c - z))
        bookings=$((bookings + 1)) ;;
    esac
  done

  if [ "$action" = n ]; then
    # Each start replaces the whole record; the last one stays.
    if [ "$e" -ne 0 ] || [ "$p" -ne 0 ] || ! printf '%s\n' "${starts[@]}" | grep -qx -- "$r"; then
      fail "$fault" "$action" "the record $r $e $p is none of the starts"
      cell=FAIL; return
    fi
    cell="new, $writers starts"
    return
  fi
  if [ "$(printf '%s\n' "${chain_in[@]}" | sort -n)" != "$(printf '%s\n' "${chain_out[@]}" | sort -n)" ]; then
    fail "$fault" "$action" "the $bookings bookings do not form one chain: an update was lost"
    cell=FAIL; return
  fi
  if [ "$action" = r ]; then
    [ "$e" -eq "$E0" ] && [ "$p" -eq "$P0" ] || { fail "$fault" "$action" "the sums changed to $e $p"; cell=FAIL; return; }
  elif [ "$e" -ne $((E0 + errors)) ] || [ "$p" -ne $((P0 + periods)) ]; then
    fail "$fault" "$action" "sums $e $p, the reports add up to $((E0 + errors)) $((P0 + periods))"
    cell=FAIL; return
  fi
  # -d books once: the runs after it find the clock right.
  if [ "$action" = d ]; then cell="new, $bookings booked"; else cell="new, $bookings/$writers booked"; fi
}

# ---------------------------------------------------------------- the matrix

declare -A kill_leftovers
add_fault() { faults+=("$1"); fault_names[$1]=$2; }
add_fault kill "killed at each system call"
add_fault space "no space left"
add_fault ro "read-only file system"
add_fault perm_dir "directory not writable"
add_fault perm_file "file not writable"
add_fault perm_both "neither writable"
add_fault dir "vok.dat is a directory"
add_fault link "vok.dat is a symbolic link"
add_fault short "vok.dat of 0..11 bytes"
add_fault writers_2 "2 writers at once"
add_fault writers_20 "20 writers at once"

for action in "${actions[@]}"; do
  fault_kill "$action"; cells[kill|$action]=$cell
  fault_no_space "$action"; cells[space|$action]=$cell
  fault_read_only "$action"; cells[ro|$action]=$cell
  for what in dir file both; do
    fault_permissions "$action" "$what"; cells[perm_$what|$action]=$cell
  done
  fault_directory "$action"; cells[dir|$action]=$cell
  fault_symlink "$action"; cells[link|$action]=$cell
  fault_short "$action"; cells[short|$action]=$cell
  fault_concurrent "$action" 2; cells[writers_2|$action]=$cell
  fault_concurrent "$action" 20; cells[writers_20|$action]=$cell
done

printf '\nThe calibration file under faults: old = the old record intact, new = the new record complete\n'
printf '(", 255": the action ended with a message and exit code 255; "booked": references and\n'
printf 'adjustments that the record left holds, every one, so that no update was lost)\n\n'
printf '%-28s' fault
for action in "${actions[@]}"; do printf ' | %-18s' "${arguments[$action]}"; done
printf '\n%s\n' "$(printf '%.0s-' $(seq 1 110))"
for fault in "${faults[@]}"; do
  printf '%-28s' "${fault_names[$fault]}"
  for action in "${actions[@]}"; do printf ' | %-18s' "${cells[$fault|$action]}"; done
  printf '\n'
done
left=0
for action in "${actions[@]}"; do left=$((left + ${kill_leftovers[$action]:-0})); done
if [ "$left" -ne 0 ]; then
  printf '\nRuns killed in the middle of a rewrite left %d temporary files (.vok.dat.*) beside the record.\n' "$left"
fi
if [ ${#failures[@]} -ne 0 ]; then
  printf '\nFAILED:\n'
  printf '  %s\n' "${failures[@]}"
  exit 1
fi
printf '\nEvery cell holds the old record or the new one.\n'
