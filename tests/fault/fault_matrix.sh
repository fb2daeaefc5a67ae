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
# 255), one that says it failed after all, one whose clocks do not fit the
# file (a clock set that was not booked, or a booking whose clock was not
# set), or one that leaves a temporary file behind when it was not killed.
#
# Faults: killed by SIGKILL on entry to each system call from the first one
# that touches the file to the exit (strace -e inject), and SIGTERM at each
# of them, the clock's set and the commit among them, with the file
# replaced and written in place; no space left (a full tmpfs, and a full
# btrfs, which needs space even to overwrite); the in-place write failing
# at its pwrite and at its fsync; RLIMIT_FSIZE below the record; inode
# flags; a read-only file system; a directory, a file, or both that
# the user may not write (run as an unprivileged user); vok.dat that is a
# directory or a symbolic link; vok.dat of 0 to 11 bytes; no space and a
# file that may not be written; vok.dat bind-mounted, hard-linked, linked to
# a 250-character name, carrying an ACL and an extended attribute, or 1 GB
# long and sparse under a 400 MB address-space limit; the system clock at
# 1970; flock failing with ENOLCK and rename with EXDEV (strace -e inject);
# SIGTERM, SIGINT and SIGHUP at random system calls; two and twenty
# writers at once, whose reports must add up to the record left, so that
# no update is lost.  After each kill, the next run that holds the lock
# must remove what the killed one left.  Below the table: -v beside a
# process that holds the file shared, one that holds it exclusively, and
# on a file system whose flock fails with EOPNOTSUPP; and the sweep of
# leftovers, which removes a killed run's new file and none of the names
# alike that vok never makes, with locks and without.
#
# usage: fault_matrix.sh <vok-sim>
# It needs strace, setfacl and setfattr (acl, attr), chattr, and a private mount namespace: as root it makes one
# with unshare -m, otherwise with a user namespace (unshare -r -m).  The full btrfs needs root, mkfs.btrfs
# (btrfs-progs) and a loop device; where one is missing, that row says "skipped" and why.
# It is one script, longer than the house's 500 lines, because every fault shares its setup (the private
# mount namespace, the file systems, vok-sim's state, the check of what the file holds) and the one table.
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

actions=(n nt r rt d)
declare -A arguments=([n]="-n" [nt]="-n 12:00:00" [r]="-r" [rt]="-r 12:00:00" [d]="-d")
# The actions that set the system clock, and so must book exactly the move
# they made or make none.
sets_clock() { [ "$1" = nt ] || [ "$1" = rt ] || [ "$1" = d ]; }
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
  cp "$state" "$case_dir/state.before"
  record_bytes "$R0" "$E0" "$P0" >"$case_dir/old"
}

# Whether the clocks fit what the file holds: an action that booked nothing
# set nothing, and -n or -r with a time or -d that booked set the clock too.
clocks_fit() {  # action outcome
  local changed=0
  cmp -s "$state" "$case_dir/state.before" || changed=1
  case $2 in
    old) [ "$changed" -eq 0 ] ;;
    new) if sets_clock "$1"; then [ "$changed" -eq 1 ]; else [ "$changed" -eq 0 ]; fi ;;
    *) true ;;
  esac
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
    # Started at the time it set, or a little later where the clock moved on
    # before it was read again (a loaded machine).
    nt) [ "$e" -eq 0 ] && [ "$p" -eq 0 ] && [ "$r" -ge "$RT" ] && [ "$r" -le $((RT + 3)) ] && { echo new; return; } ;;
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
  if ! clocks_fit "$action" "$outcome"; then
    fail "$fault" "$action" "the file holds $outcome, but the clock was $(cmp -s "$state" "$case_dir/state.before" && echo "left alone" || echo set)"
    cell=FAIL; return
  fi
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
  # The shortest of a few runs without a fault: the new file's random name
  # comes from getrandom, which a run may call more than once.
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
  local old=0 new=0 bad=0 missed=0 left=0 remained=0 outcome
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
    # The next run that holds the lock removes what the killed one left.
    (cd "$case_dir" && VOK_SIM_STATE="$state" "$prog/vok-sim" -rq >/dev/null 2>&1)
    remained=$((remained + $(leftovers "$prog")))
    rm -rf "$case_dir"
  done
  kill_leftovers[$action]=$left
  kill_remained[$action]=$remained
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
  local codes_ok=1 c refused=0
  local -A refused_writer=()
  for i in "${!pids[@]}"; do
    wait "${pids[$i]}"
    c=$?
    # The references come in any order, so one whose correct time (or the
    # clock reading that a reference before it set) lies before that of a
    # reference booked first is refused, booking nothing.
    if [ "$action" = rt ] && [ "$c" -eq 255 ] &&
      grep -qxE "vok: cannot take a reference: the (correct time|clock's reading) [0-9:]+ [0-9/]+ lies before the last reference or adjustment at [0-9:]+ [0-9/]+" \
        "$case_dir/err.$((i + 1))"; then
      refused=$((refused + 1))
      refused_writer[$((i + 1))]=1
      continue
    fi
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
    [ -n "${refused_writer[$i]:-}" ] && continue
    case $action in
      n | nt) starts+=("$(seconds_of_stamp "$(sed -n 's/^Calibration started \(.*\)\.$/\1/p' "$out")")") ;;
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

  if [ "$action" = n ] || [ "$action" = nt ]; then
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
  if [ "$action" = d ]; then
    cell="new, $bookings booked"
  elif [ "$refused" -gt 0 ]; then
    cell="new, $bookings/$writers booked, $refused before"
  else
    cell="new, $bookings/$writers booked"
  fi
  if [ $((bookings + refused)) -ne "$writers" ] && [ "$action" != d ]; then
    fail "$fault" "$action" "$bookings booked and $refused refused of $writers writers"
    cell=FAIL
  fi
}


# Full, and the file itself write-protected: no new file fits and the old
# one may not be written, so nothing is booked and no clock moves.
fault_no_space_protected() {
  local action=$1 size
  new_case
  size=$(($(stat -c %s "$work/vok-sim") / 1024 + 256))
  mount -t tmpfs -o size="${size}k",mode=755 tmpfs "$prog" || { fail space_ro "$action" "cannot mount a tmpfs"; cell=FAIL; return; }
  place_program; place_old_record
  chmod 444 "$prog/vok.dat"
  give_away "$prog"
  dd if=/dev/zero of="$prog/filler" bs=4k 2>/dev/null
  dd if=/dev/zero of="$prog/filler2" bs=1 2>/dev/null
  runner=("${unprivileged[@]}")
  run_action "$action"
  judge space_ro "$action" "$(classify "$action" "$prog/vok.dat" "$case_dir/old")"
  [ "$(leftovers "$prog")" -eq 0 ] || { fail space_ro "$action" "a temporary file was left behind"; cell=FAIL; }
  umount "$prog"
}

# vok.dat bind-mounted from elsewhere, as a container is given a file: no
# rename can replace a mount point, so the record goes in place.
fault_bind_mount() {
  local action=$1 outcome
  new_case; place_program
  mkdir "$case_dir/store"
  cp "$case_dir/old" "$case_dir/store/vok.dat"
  : >"$prog/vok.dat"
  mount --bind "$case_dir/store/vok.dat" "$prog/vok.dat" || { fail bind "$action" "cannot bind-mount"; cell=FAIL; return; }
  runner=("${as_root[@]}")
  run_action "$action"
  outcome=$(classify "$action" "$case_dir/store/vok.dat" "$case_dir/old")
  mountpoint -q "$prog/vok.dat" || outcome="a file no longer mounted"
  judge bind "$action" "$outcome"
  [ "$(leftovers "$prog")" -eq 0 ] || { fail bind "$action" "a temporary file was left behind"; cell=FAIL; }
  umount "$prog/vok.dat"
}

# A symbolic link to a name of 250 characters: a new file's name must not
# grow from it past what the directory takes.
fault_long_link() {
  local action=$1 outcome name
  name=$(printf 'v%.0s' $(seq 1 246)).dat
  new_case; place_program
  mkdir "$case_dir/store"
  cp "$case_dir/old" "$case_dir/store/$name"
  ln -s "../store/$name" "$prog/vok.dat"
  runner=("${as_root[@]}")
  run_action "$action"
  if [ "$(readlink "$prog/vok.dat")" != "../store/$name" ]; then
    outcome="a replaced link"
  else
    outcome=$(classify "$action" "$case_dir/store/$name" "$case_dir/old")
  fi
  judge long_link "$action" "$outcome"
  [ "$(leftovers "$prog" "$case_dir/store")" -eq 0 ] || { fail long_link "$action" "a temporary file was left behind"; cell=FAIL; }
}

# A record followed by a hole up to 1 GB, run under an address-space limit
# of 400 MB: the updates that keep the tail (-r, -d) keep it without reading
# it and without filling the hole; a start and a reference ("wb") leave 12 bytes.
memory_limit=$((400 * 1024 * 1024))
fault_sparse() {
  local action=$1 outcome size blocks
  new_case; place_program; place_old_record
  truncate -s 1G "$prog/vok.dat"
  runner=(prlimit --as="$memory_limit" --)
  # A sanitizer build reserves more address space than the limit allows.
  (cd "$case_dir" && VOK_SIM_STATE="$state" prlimit --as="$memory_limit" -- "$prog/vok-sim" -q -eh) 2>/dev/null
  if [ $? -gt 23 ]; then
    runner=(env)
    sparse_unlimited=1
  fi
  run_action "$action"
  size=$(stat -c %s "$prog/vok.dat")
  blocks=$(stat -c %b "$prog/vok.dat")
  if [ "$action" = r ] || [ "$action" = d ]; then
    head -c 12 "$prog/vok.dat" >"$case_dir/head"
    if [ "$size" -ne $((1 << 30)) ]; then
      outcome="$size bytes"
    elif [ $((blocks * 512)) -gt $((1 << 20)) ]; then
      outcome="the hole filled ($((blocks / 2)) KiB)"
    else
      outcome=$(classify "$action" "$case_dir/head" "$case_dir/old")
    fi
  else
    outcome=$(classify "$action" "$prog/vok.dat" "$case_dir/old")
  fi
  judge sparse "$action" "$outcome"
}

# A system call that fails as it does on some file systems, injected by
# strace: flock with ENOLCK (no locks: vok goes on without them) and rename
# with EXDEV (the record goes in place).
fault_injected() {  # action fault call error
  local action=$1 fault=$2 call=$3 error=$4 only=()
  new_case; place_program; place_old_record
  # Only the calls on vok.dat.  vok-sim renames its state file once for the
  # set before the commit (the RTC follows in a rename after it).
  local renames_before=0
  case $action in nt | rt | d) renames_before=1 ;; esac
  case $call in
    flock) only=(-P "$prog/vok.dat") ;;
    rename) only=(-e inject=rename:error="$error":when=$((renames_before + 1))) ;;
  esac
  if [ "$call" = rename ]; then
    runner=("${traced[@]}" -o /dev/null -e trace=rename "${only[@]}")
  else
    runner=("${traced[@]}" -o /dev/null "${only[@]}" -e trace="$call" -e inject="$call":error="$error")
  fi
  run_action "$action"
  judge "$fault" "$action" "$(classify "$action" "$prog/vok.dat" "$case_dir/old")"
  [ "$(leftovers "$prog")" -eq 0 ] || { fail "$fault" "$action" "a temporary file was left behind"; cell=FAIL; }
}

# A second name for the file: both names must show the same record after.
fault_hard_link() {
  local action=$1 outcome
  new_case; place_program; place_old_record
  ln "$prog/vok.dat" "$case_dir/other"
  runner=("${as_root[@]}")
  run_action "$action"
  outcome=$(classify "$action" "$prog/vok.dat" "$case_dir/old")
  if [ "$(stat -c %i "$prog/vok.dat")" != "$(stat -c %i "$case_dir/other")" ] || ! cmp -s "$prog/vok.dat" "$case_dir/other"; then
    outcome="a split link"
  fi
  judge hard_link "$action" "$outcome"
}

metadata_of() {  # owner, group, mode, ACL and extended attributes
  stat -c '%u %g %a' "$1"
  (cd "$(dirname "$1")" && getfacl -cp "$(basename "$1")" 2>/dev/null && getfattr -d -m - "$(basename "$1")" 2>/dev/null)
}

# An ACL that lets another user read, and an extended attribute: after the
# action the file carries the same owner, mode, ACL and attributes.
fault_acl_xattr() {
  local action=$1 outcome
  new_case
  mount -t tmpfs -o size=16m,mode=755 tmpfs "$prog" || { fail acl "$action" "cannot mount a tmpfs"; cell=FAIL; return; }
  place_program; place_old_record
  chmod 640 "$prog/vok.dat"
  if ! setfacl -m "u:$acl_user:r" "$prog/vok.dat" || ! setfattr -n user.vok -v kept "$prog/vok.dat"; then
    fail acl "$action" "cannot give the file an ACL and an attribute"
    cell=FAIL; umount "$prog"; return
  fi
  metadata_of "$prog/vok.dat" >"$case_dir/metadata"
  runner=("${as_root[@]}")
  run_action "$action"
  outcome=$(classify "$action" "$prog/vok.dat" "$case_dir/old")
  if ! metadata_of "$prog/vok.dat" | cmp -s - "$case_dir/metadata"; then
    outcome="changed metadata: $(metadata_of "$prog/vok.dat" | diff "$case_dir/metadata" - | grep '^[<>]' | tr '\n' ' ')"
  fi
  judge acl "$action" "$outcome"
  umount "$prog"
}

# The system clock at 1970, as on a board without an RTC before its first
# time sync: the file counts nothing before 1980, so every action refuses.
fault_clock_1970() {
  local action=$1
  new_case
  offset_ns=$(($(date -u -d '1970-01-02 12:00:35' +%s) * 1000000000 - $(date +%s%N)))
  echo "system_offset_ns=$offset_ns" >"$state"
  cp "$state" "$case_dir/state.before"
  place_program; place_old_record
  runner=("${as_root[@]}")
  run_action "$action"
  judge clock_1970 "$action" "$(classify "$action" "$prog/vok.dat" "$case_dir/old")"
}

# SIGTERM, SIGINT and SIGHUP delivered on entry to system calls picked at
# random from a run's trace: the run ends by the signal, the file holds the
# old record or the new one, and no temporary file is left.
signal_samples=6
fault_signals() {
  local action=$1 steps=() step name index signal_name trace="$work/trace.$1" outcome
  local old=0 new=0 runs=0 bad=0
  mapfile -t steps < <(awk '
    /^(\+\+\+|---)/ { next }
    { name = $0; sub(/\(.*/, "", name); seen[name]++ }
    /vok\.dat/ { started = 1 }
    started { print name, seen[name] }' "$trace")
  [ ${#steps[@]} -gt 0 ] || { fail signals "$action" "no trace to pick moments from"; cell=FAIL; return; }
  for signal_name in TERM INT HUP; do
    for _ in $(seq 1 "$signal_samples"); do
      step=${steps[$((RANDOM % ${#steps[@]}))]}
      read -r name index <<<"$step"
      new_case; place_program; place_old_record
      runner=("${traced[@]}" -o /dev/null -e trace="$name" -e inject="$name":signal="$signal_name":when="$index")
      run_action "$action"
      runs=$((runs + 1))
      outcome=$(classify "$action" "$prog/vok.dat" "$case_dir/old")
      case $outcome in
        old) old=$((old + 1)) ;;
        new) new=$((new + 1)) ;;
        *) bad=$((bad + 1)); fail signals "$action" "SIG$signal_name at $name #$index: the file holds $outcome" ;;
      esac
      if ! clocks_fit "$action" "$outcome"; then
        bad=$((bad + 1)); fail signals "$action" "SIG$signal_name at $name #$index: the file holds $outcome, but the clock does not fit it"
      fi
      if [ "$(leftovers "$prog")" -ne 0 ]; then
        bad=$((bad + 1)); fail signals "$action" "SIG$signal_name at $name #$index left a temporary file"
      fi
      rm -rf "$case_dir"
    done
  done
  if [ "$bad" -ne 0 ]; then cell=FAIL; else cell="old $old, new $new"; fi
}

# SIGTERM on entry to every system call of the run from the first that
# touches the file to the exit, the set of the clock and the commit among
# them: the signals that end a process wait from just before the set until
# the commit, so every run ends with the old record and the clock as it
# was, or the new record and the clock set.  With $2 = in_place the file is
# hard-linked, so that the record goes in place before the set and a signal
# before the set writes the old one back.
fault_signal_every_call() {
  local action=$1 mode=$2 steps=() step name index trace="$work/trace.$1.$2" outcome try
  local fault=signal_every_$2 old=0 new=0 bad=0
  for try in 1 2 3; do
    new_case; place_program; place_old_record
    [ "$mode" = in_place ] && ln "$prog/vok.dat" "$case_dir/other"
    runner=("${traced[@]}" -o "$case_dir/trace")
    run_action "$action"
    if [ ! -e "$trace" ] || [ "$(wc -l <"$case_dir/trace")" -lt "$(wc -l <"$trace")" ]; then
      cp "$case_dir/trace" "$trace"
    fi
    rm -rf "$case_dir"
  done
  mapfile -t steps < <(awk '
    /^(\+\+\+|---)/ { next }
    { name = $0; sub(/\(.*/, "", name); seen[name]++ }
    /vok\.dat/ { started = 1 }
    started { print name, seen[name] }' "$trace")
  [ ${#steps[@]} -gt 0 ] || { fail "$fault" "$action" "the traced run never touched the file"; cell=FAIL; return; }
  for step in "${steps[@]}"; do
    read -r name index <<<"$step"
    new_case; place_program; place_old_record
    [ "$mode" = in_place ] && ln "$prog/vok.dat" "$case_dir/other"
    runner=("${traced[@]}" -o /dev/null -e trace="$name" -e inject="$name":signal=TERM:when="$index")
    run_action "$action"
    outcome=$(classify "$action" "$prog/vok.dat" "$case_dir/old")
    case $outcome in
      old) old=$((old + 1)) ;;
      new) new=$((new + 1)) ;;
      *) bad=$((bad + 1)); fail "$fault" "$action" "SIGTERM at $name #$index: the file holds $outcome" ;;
    esac
    if ! clocks_fit "$action" "$outcome"; then
      bad=$((bad + 1))
      fail "$fault" "$action" "SIGTERM at $name #$index: the file holds $outcome, but the clock was $(cmp -s "$state" "$case_dir/state.before" && echo "left alone" || echo set)"
    fi
    if [ "$(leftovers "$prog")" -ne 0 ]; then
      bad=$((bad + 1)); fail "$fault" "$action" "SIGTERM at $name #$index left a temporary file"
    fi
    rm -rf "$case_dir"
  done
  if [ "$bad" -ne 0 ]; then cell=FAIL; else cell="old $old, new $new"; fi
}

# A full btrfs: a copy-on-write file system needs new blocks even to
# overwrite, so the in-place write fails too, and does so before any clock
# is set.  A loop device holds the image; without one the row is skipped.
btrfs_skip=""
fault_btrfs_full() {
  local action=$1 image="$work/btrfs.img"
  if [ -n "$btrfs_skip" ]; then cell="skipped"; return; fi
  if [ "$VOK_FAULT_REAL_ROOT" != 1 ]; then btrfs_skip="a loop device needs root"; cell="skipped"; return; fi
  if ! command -v mkfs.btrfs >/dev/null; then btrfs_skip="mkfs.btrfs is missing (Debian package btrfs-progs)"; cell="skipped"; return; fi
  new_case
  rm -f "$image"
  truncate -s 128M "$image"
  if ! mkfs.btrfs -q "$image" >/dev/null 2>&1; then btrfs_skip="mkfs.btrfs failed"; cell="skipped"; return; fi
  if ! mount -o loop "$image" "$prog" 2>"$case_dir/mount.err"; then
    btrfs_skip="cannot mount a loop device: $(head -c 120 "$case_dir/mount.err")"
    cell="skipped"; return
  fi
  place_program; place_old_record
  local filler
  for filler in 1024k 64k 4k 1; do dd if=/dev/zero of="$prog/filler.$filler" bs="$filler" 2>/dev/null; done
  sync
  runner=("${as_root[@]}")
  run_action "$action"
  judge btrfs "$action" "$(classify "$action" "$prog/vok.dat" "$case_dir/old")"
  [ "$(leftovers "$prog")" -eq 0 ] || { fail btrfs "$action" "a temporary file was left behind"; cell=FAIL; }
  umount "$prog"
  rm -f "$image"
}

# The in-place write itself failing, at its pwrite (ENOSPC, as on a full
# copy-on-write file system) or at its fsync (EIO): the hard-linked file
# takes its record in place, which fails before any clock is set and leaves
# the old record.
fault_in_place_fails() {  # action fault call error
  local action=$1 fault=$2 call=$3 error=$4
  new_case; place_program; place_old_record
  ln "$prog/vok.dat" "$case_dir/other"
  runner=("${traced[@]}" -o /dev/null -P "$prog/vok.dat" -e trace="$call" -e inject="$call":error="$error":when=1)
  run_action "$action"
  judge "$fault" "$action" "$(classify "$action" "$prog/vok.dat" "$case_dir/old")"
  cmp -s "$prog/vok.dat" "$case_dir/other" || { fail "$fault" "$action" "the two names differ"; cell=FAIL; }
}

# RLIMIT_FSIZE below the record's 12 bytes, with the file hard-linked (in
# place) and not: no write may be cut short into a mixed record, and the
# process is not ended by SIGXFSZ.
fault_file_size_limit() {  # action linked|plain
  local action=$1 how=$2 fault=fsize_$2
  new_case; place_program; place_old_record
  [ "$how" = linked ] && ln "$prog/vok.dat" "$case_dir/other"
  # vok-sim's messages go through pipes: the limit is on vok-sim's files,
  # not on the test's record of what it printed.
  t0=$(clock_now)
  # shellcheck disable=SC2086
  (cd "$case_dir" && VOK_SIM_STATE="$state" prlimit --fsize=5 -- "$prog/vok-sim" ${arguments[$action]} \
    > >(cat >"$case_dir/out") 2> >(cat >"$case_dir/err")) 2>/dev/null
  code=$?
  sleep 0.05  # the two cats finish writing
  t1=$(clock_now)
  judge "$fault" "$action" "$(classify "$action" "$prog/vok.dat" "$case_dir/old")"
  [ "$code" -le 128 ] || [ "$code" -eq 255 ] || { fail "$fault" "$action" "ended by a signal (exit code $code)"; cell=FAIL; }
  [ "$(leftovers "$prog")" -eq 0 ] || { fail "$fault" "$action" "a temporary file was left behind"; cell=FAIL; }
}

# Inode flags (no dump, no atime, synchronous writes) stay on the file
# that a replacement puts in its place, where the file system has them.
fault_inode_flags() {
  local action=$1 outcome before after
  new_case; place_program; place_old_record
  if ! chattr +dAS "$prog/vok.dat" 2>/dev/null; then cell="skipped"; inode_flags_skip="chattr +dAS fails here"; return; fi
  before=$(lsattr "$prog/vok.dat" | cut -d' ' -f1)
  runner=("${as_root[@]}")
  run_action "$action"
  outcome=$(classify "$action" "$prog/vok.dat" "$case_dir/old")
  after=$(lsattr "$prog/vok.dat" | cut -d' ' -f1)
  [ "$after" = "$before" ] || outcome="flags $before became $after"
  judge inode_flags "$action" "$outcome"
  chattr -dAS "$prog/vok.dat" 2>/dev/null
}

# ---------------------------------------------------------------- the report beside other holders

# -v beside another process that holds the file: a shared holder lets it
# read at once; an exclusive one makes it wait its bounded time and say so.
# It runs beside the matrix, since most of it is waiting; what it finds
# goes to two files, lines for the report and failures.
check_report_beside_holders() {
  local holder_lines=() failures=()
  local mode started elapsed expected
  for mode in shared exclusive; do
    new_case; place_program; place_old_record
    flock --no-fork "--$mode" "$prog/vok.dat" sleep 30 &
    local holder=$!
    sleep 0.2
    started=$(date +%s%N)
    (cd "$case_dir" && VOK_SIM_STATE="$state" "$prog/vok-sim" -v >"$case_dir/out" 2>"$case_dir/err")
    code=$?
    elapsed=$((($(date +%s%N) - started) / 1000000))
    kill "$holder" 2>/dev/null; wait "$holder" 2>/dev/null
    if [ "$mode" = shared ]; then
      if [ "$code" -eq 255 ] || ! grep -q '^Last reference or adjustment was at' "$case_dir/out" || [ "$elapsed" -ge 5000 ]; then
        failures+=("-v beside a shared holder: exit code $code after $elapsed ms: $(head -c 200 "$case_dir/err")")
        holder_lines+=("-v beside a shared holder (flock -s)       FAIL")
      else
        holder_lines+=("-v beside a shared holder (flock -s)       the report, at once")
      fi
    else
      expected="vok: $prog/vok.dat: still locked by another process after 10 seconds"
      if [ "$code" -ne 255 ] || [ "$(cat "$case_dir/err")" != "$expected" ] || [ "$elapsed" -lt 9500 ]; then
        failures+=("-v beside an exclusive holder: exit code $code after $elapsed ms: $(head -c 200 "$case_dir/err")")
        holder_lines+=("-v beside an exclusive holder (flock -x)   FAIL")
      else
        holder_lines+=("-v beside an exclusive holder (flock -x)   255 after 10 s: still locked by another process")
      fi
    fi
    rm -rf "$case_dir"
  done
  # A file system without locks at all: the report is still given.
  new_case; place_program; place_old_record
  runner=("${traced[@]}" -o /dev/null -e trace=flock -e inject=flock:error=EOPNOTSUPP)
  (cd "$case_dir" && VOK_SIM_STATE="$state" "${runner[@]}" "$prog/vok-sim" -v >"$case_dir/out" 2>"$case_dir/err")
  code=$?
  if [ "$code" -eq 255 ] || ! grep -q '^Last reference or adjustment was at' "$case_dir/out"; then
    failures+=("-v without locks: exit code $code: $(head -c 200 "$case_dir/err")")
    holder_lines+=("-v where flock fails (EOPNOTSUPP)         FAIL")
  else
    holder_lines+=("-v where flock fails (EOPNOTSUPP)         the report")
  fi
  rm -rf "$case_dir"
  printf '%s\n' "${holder_lines[@]}" >"$work/holders.lines"
  [ ${#failures[@]} -eq 0 ] || printf '%s\n' "${failures[@]}" >"$work/holders.failures"
  : >"$work/holders.done"
}

# ---------------------------------------------------------------- the sweep of leftovers

# The names that a run killed in the middle of a rewrite leaves, and names
# alike that vok never makes: only the first kind is removed, by a run that
# holds the lock and by one on a file system without locks.  Lines for the
# report go to $work/sweep.lines, failures to $work/sweep.failures.
check_sweep() {
  local lines=() failures=() dead mode name
  dead=$(sh -c 'echo $$')  # a pid that has ended
  for mode in locks no_locks; do
    new_case; place_program; place_old_record
    local ours=".vok.dat.$dead.3fa09c1e"
    local alike=(
      ".vok.dat.2024.backup" ".vok.dat.+$dead.abcdef" ".vok.dat. $dead.abcdef" ".vok.dat.00$dead.abcdef"
      ".vok.dat.99999999999.abcdef" ".vok.dat.$dead.ABC-#!" ".vok.dat.$dead.3fa09c1"
      ".vok.dat.$dead.3fa09c1e0" ".vok.dat.$dead.3FA09C1E" ".vok.dat.-$dead.3fa09c1e" ".vok.dat.0.3fa09c1e"
      ".vok.dat.4194305.3fa09c1e" ".vok.dat.+$dead.3fa09c1e" ".vok.dat.0$dead.3fa09c1e" ".vok.dat.$dead.3fa09c1e~"
    )
    for name in "$ours" "${alike[@]}"; do echo x >"$prog/$name"; done
    # Right names that are not vok's files: another user's, a second name
    # of another file, a link, a directory, a pipe.
    local others=(".vok.dat.$dead.11111111" ".vok.dat.$dead.22222222" ".vok.dat.$dead.33333333" ".vok.dat.$dead.44444444")
    echo x >"$case_dir/elsewhere"
    ln "$case_dir/elsewhere" "$prog/${others[0]}"
    ln -s "$case_dir/elsewhere" "$prog/${others[1]}"
    mkdir "$prog/${others[2]}"
    mkfifo "$prog/${others[3]}"
    echo x >"$prog/.vok.dat.$dead.55555555"
    if chown 65534:65534 "$prog/.vok.dat.$dead.55555555" 2>/dev/null &&
      [ "$(stat -c %u "$prog/.vok.dat.$dead.55555555")" = 65534 ]; then
      others+=(".vok.dat.$dead.55555555")
    else
      rm -f "$prog/.vok.dat.$dead.55555555"
    fi
    if [ "$mode" = locks ]; then
      runner=("${as_root[@]}")
    else
      runner=("${traced[@]}" -o /dev/null -e trace=flock -e inject=flock:error=ENOLCK)
    fi
    run_action r
    local kept=() removed=()
    for name in "${alike[@]}" "${others[@]}"; do
      if [ -e "$prog/$name" ] || [ -L "$prog/$name" ]; then kept+=("$name"); else removed+=("$name"); fi
    done
    if [ "$code" -eq 255 ]; then
      failures+=("sweep ($mode): the run failed: $(head -c 200 "$case_dir/err")")
    elif [ -e "$prog/$ours" ]; then
      failures+=("sweep ($mode): the leftover $ours of a killed run was not removed")
    elif [ ${#removed[@]} -ne 0 ]; then
      failures+=("sweep ($mode): removed names vok never makes: ${removed[*]}")
    else
      lines+=("sweep of leftovers ($mode)$(printf '%*s' $((27 - ${#mode})) '')the leftover removed, ${#kept[@]} names alike kept")
    fi
    rm -rf "$case_dir"
  done
  printf '%s\n' "${lines[@]}" >"$work/sweep.lines"
  [ ${#failures[@]} -eq 0 ] || printf '%s\n' "${failures[@]}" >"$work/sweep.failures"
}

# ---------------------------------------------------------------- the matrix

declare -A kill_leftovers kill_remained
sparse_unlimited=0
if [ "$VOK_FAULT_REAL_ROOT" = 1 ]; then acl_user=65534; else acl_user=0; fi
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
add_fault space_ro "no space, file not writable"
add_fault bind "vok.dat bind-mounted"
add_fault long_link "link to a 250-char name"
add_fault sparse "1 GB sparse, 400 MB limit"
add_fault hard_link "vok.dat hard-linked"
add_fault no_locks "no locks (flock: ENOLCK)"
add_fault exdev "rename fails (EXDEV)"
add_fault acl "ACL and xattr"
add_fault clock_1970 "system clock at 1970"
add_fault signals "SIGTERM/INT/HUP at random"
add_fault signal_every_new_file "SIGTERM at every call"
add_fault signal_every_in_place "SIGTERM at every call, linked"
add_fault btrfs "full btrfs (copy on write)"
add_fault in_place_pwrite "in-place pwrite: ENOSPC"
add_fault in_place_fsync "in-place fsync: EIO"
add_fault fsize_linked "RLIMIT_FSIZE 5, linked"
add_fault fsize_plain "RLIMIT_FSIZE 5"
add_fault inode_flags "inode flags (chattr +dAS)"
add_fault writers_2 "2 writers at once"
add_fault writers_20 "20 writers at once"

inode_flags_skip=""
check_report_beside_holders &
holders_check=$!
check_sweep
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
  fault_no_space_protected "$action"; cells[space_ro|$action]=$cell
  fault_bind_mount "$action"; cells[bind|$action]=$cell
  fault_long_link "$action"; cells[long_link|$action]=$cell
  fault_sparse "$action"; cells[sparse|$action]=$cell
  fault_hard_link "$action"; cells[hard_link|$action]=$cell
  fault_injected "$action" no_locks flock ENOLCK; cells[no_locks|$action]=$cell
  fault_injected "$action" exdev rename EXDEV; cells[exdev|$action]=$cell
  fault_acl_xattr "$action"; cells[acl|$action]=$cell
  fault_clock_1970 "$action"; cells[clock_1970|$action]=$cell
  fault_signals "$action"; cells[signals|$action]=$cell
  for mode in new_file in_place; do
    fault_signal_every_call "$action" "$mode"; cells[signal_every_$mode|$action]=$cell
  done
  fault_btrfs_full "$action"; cells[btrfs|$action]=$cell
  fault_in_place_fails "$action" in_place_pwrite pwrite64 ENOSPC; cells[in_place_pwrite|$action]=$cell
  fault_in_place_fails "$action" in_place_fsync fsync EIO; cells[in_place_fsync|$action]=$cell
  for how in linked plain; do
    fault_file_size_limit "$action" "$how"; cells[fsize_$how|$action]=$cell
  done
  fault_inode_flags "$action"; cells[inode_flags|$action]=$cell
  fault_concurrent "$action" 2; cells[writers_2|$action]=$cell
  fault_concurrent "$action" 20; cells[writers_20|$action]=$cell
done

printf '\nThe calibration file under faults: old = the old record intact, new = the new record complete\n'
printf '(", 255": the action ended with a message and exit code 255; "booked": references and\n'
printf 'adjustments that the record left holds, every one, so that no update was lost)\n\n'
printf '%-30s' fault
for action in "${actions[@]}"; do printf ' | %-18s' "${arguments[$action]}"; done
printf '\n%s\n' "$(printf '%.0s-' $(seq 1 135))"
for fault in "${faults[@]}"; do
  printf '%-30s' "${fault_names[$fault]}"
  for action in "${actions[@]}"; do printf ' | %-18s' "${cells[$fault|$action]}"; done
  printf '\n'
done
# After thousands of runs bash may have forgotten the job; the file says
# when it is done.
wait "$holders_check" 2>/dev/null
while [ ! -e "$work/holders.done" ]; do sleep 0.2; done
printf '\n'
cat "$work/holders.lines"
[ ! -s "$work/holders.failures" ] || mapfile -t -O ${#failures[@]} failures <"$work/holders.failures"
cat "$work/sweep.lines"
[ ! -s "$work/sweep.failures" ] || mapfile -t -O ${#failures[@]} failures <"$work/sweep.failures"
[ -z "$btrfs_skip" ] || printf '(The full btrfs was skipped: %s.)\n' "$btrfs_skip"
[ -z "$inode_flags_skip" ] || printf '(The inode flags were skipped: %s.)\n' "$inode_flags_skip"
[ "$sparse_unlimited" = 0 ] || printf '(The sparse file ran without the memory limit: a sanitizer build reserves more.)\n'
left=0 remained=0
for action in "${actions[@]}"; do
  left=$((left + ${kill_leftovers[$action]:-0}))
  remained=$((remained + ${kill_remained[$action]:-0}))
done
if [ "$left" -ne 0 ]; then
  printf '\nRuns killed in the middle of a rewrite left %d temporary files (.vok.dat.*) beside the record;\n' "$left"
  printf 'the next run that held the lock left %d of them.\n' "$remained"
fi
[ "$remained" -eq 0 ] || failures+=("$remained temporary files of killed runs outlived the next run that held the lock")
if [ ${#failures[@]} -ne 0 ]; then
  printf '\nFAILED:\n'
  printf '  %s\n' "${failures[@]}"
  exit 1
fi
printf '\nEvery cell holds the old record or the new one.\n'
