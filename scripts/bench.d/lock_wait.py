#!/usr/bin/env python3
# The probe of scripts/bench's lock_wait section: holds the lock of
# WORK/vok.dat for three seconds while WORK/vok-sim -rq waits for it (its
# state file WORK/state), then prints the wait's wake-ups (voluntary context
# switches) and how long after the lock was let go vok-sim ended.
#
# Usage: lock_wait.py WORK
import fcntl, os, subprocess, sys, time
work = sys.argv[1]
holder = open(os.path.join(work, "vok.dat"), "rb")
fcntl.flock(holder, fcntl.LOCK_EX)
started = time.monotonic()
child = subprocess.Popen([os.path.join(work, "vok-sim"), "-rq"], env={"VOK_SIM_STATE": os.path.join(work, "state"), "TZ": "UTC"})
time.sleep(3)
fcntl.flock(holder, fcntl.LOCK_UN)
released = time.monotonic()
_, status, usage = os.wait4(child.pid, 0)
ended = time.monotonic()
print("lock wait wake-ups: %d over %.1f s, ended %.3f s after the holder let go (vok-sim -rq beside a holder of the lock for 3 s)"
      % (usage.ru_nvcsw, released - started, ended - released))
