#!/bin/sh
# The package's own tests (debian/tests) as Debian runs them: autopkgtest
# installs the built package into a Debian 12 root of its own and runs
# them there, against the installed programs.  The root is made by
# mmdebstrap and kept in the cache (tests/doc/debian_root.sh), and each run
# takes a fresh copy of it, entered with chroot in a mount namespace of its
# own; the tests only read the clocks.  Where the root cannot be made here
# the test is skipped (exit status 77).
#
# Usage: autopkgtest_test.sh SOURCE_DIR VERSION
set -eu
source=$1
version=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/vok-autopkgtest.XXXXXX)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "$*" >&2
  exit 1
}

command -v autopkgtest >/dev/null 2>&1 || fail "autopkgtest is not installed (scripts/test installs it)"
# autopkgtest unpacks the tests with dpkg-dev and lists the package for apt
# with apt-utils; the tests ask for bash-completion.
tarball=$("$here/debian_root.sh" bookworm-autopkgtest bookworm dpkg-dev,apt-utils,bash-completion) || exit $?

DEB_BUILD_PROFILES=nocheck DEB_BUILD_OPTIONS=nocheck "$here/build_package.sh" "$source" "$work/package" ||
  fail "the package build failed"
deb="$work/package/vok_${version}_$(dpkg --print-architecture).deb"
dpkg-source -x "$work/package/vok_${version}.dsc" "$work/source" >/dev/null 2>&1 || fail "dpkg-source -x failed"
# Twice: as root (autopkgtest's default), whom the tests must find able to
# set the clock, and as another user (--user), whom they must find unable;
# each run in a fresh copy of the root.  drift-service needs a machine of
# its own that may be left changed (isolation-machine, breaks-testbed),
# which a chroot is not: autopkgtest skips it here, and the systemd guest of
# the VM suite runs it.
run_autopkgtest() {  # run_autopkgtest NAME EXPECTED_LINE [AUTOPKGTEST OPTION...]
  local name=$1 expected=$2 root="$work/root-$1" log="$work/autopkgtest-$1.log" status=0
  shift 2
  mkdir "$root"
  tar -xf "$tarball" -C "$root"
  unshare --mount --fork sh -c 'root=$1 && shift && mount -t proc proc "$root/proc" &&
    mount --rbind /dev "$root/dev" && exec autopkgtest "$@" -- chroot "$root"' sh \
    "$root" --output-dir "$work/out-$name" "$@" "$deb" "$work/source/" >"$log" 2>&1 || status=$?
  # The tests' own lines, and autopkgtest's verdicts.
  echo "== autopkgtest as $name"
  grep -E '^(ok|skipped|FAIL): ' "$log" || true
  grep -E '^(installed-vok|drift-service) +' "$log" || true
  # 2: a test was skipped, as drift-service must be here.
  if [ "$status" -ne 0 ] && [ "$status" -ne 2 ]; then
    tail -n 40 "$log" >&2
    fail "autopkgtest as $name exited $status"
  fi
  grep -Eq '^installed-vok +PASS' "$log" || { tail -n 40 "$log" >&2; fail "installed-vok did not pass as $name"; }
  # A chroot is no machine of its own, nor one autopkgtest can put back as
  # it was (isolation-machine, breaks-testbed): autopkgtest says which it
  # missed first.
  grep -Eq '^drift-service +SKIP .*requires testbed capability "(isolation-machine|revert-full-system)"' "$log" ||
    fail "autopkgtest as $name ran drift-service in a chroot: $(grep -E '^drift-service' "$log")"
  grep -Fxq "$expected" "$log" || fail "installed-vok as $name did not say: $expected"
}
run_autopkgtest root "ok: vok-ntp-check --may-set-clock, as root with CAP_SYS_TIME: the correction may run here"
run_autopkgtest nobody \
  "ok: vok-ntp-check --may-set-clock, as user nobody, capabilities 0000000000000000, user ids mapped as '0 0 4294967295': the correction may not run here: vok-drift: vok could not set the system clock here (no CAP_SYS_TIME): no drift correction" \
  --user=nobody
