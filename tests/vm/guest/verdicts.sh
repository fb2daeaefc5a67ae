# The verdicts of the checks, as the host reads them from the console:
# "VMCHECK PASS|FAIL group: what", counted in $passed and $failed, and
# "VMNOTE group: text" for a figure that is neither.  Sourced by the guest's
# init (init.sh) with the check groups, and by the systemd guest's checks
# (tests/vm/systemd/checks.sh); $group names the group that runs.

pass() {
  passed=$((passed + 1))
  echo "VMCHECK PASS $group: $*"
}

fail() {
  failed=$((failed + 1))
  echo "VMCHECK FAIL $group: $*"
}

# note TEXT: a figure for the log, neither pass nor fail.
note() { echo "VMNOTE $group: $*"; }

# check WHAT COMMAND...: passes when the command succeeds.
check() {
  what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

# expect WHAT EXPECTED ACTUAL
expect() {
  if [ "$2" = "$3" ]; then
    pass "$1"
  else
    fail "$1: expected '$2', got '$3'"
  fi
}
