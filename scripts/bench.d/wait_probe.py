#!/usr/bin/env python3
# The probe of scripts/bench's running_clock and update_monitor sections: runs
# COMMAND (vok or vok-sim, -c or -m) and prints its figures in the bench's
# form, "name: figure (LABEL)".  STATE is vok-sim's state file, through which
# the probe sets vok-sim's clock as another program would; empty for the real
# vok, whose clock it only reads.  Exits with 1 when the program under test
# shows it is broken (no new second, a set never shown, no "Found.").
#
# Usage:
#   wait_probe.py clock|monitor SECONDS LABEL STATE COMMAND...
#       cpu share and wake-ups while it waits, on a pseudo-terminal, for
#       SECONDS; for clock also the redraw delay after each second begins
#   wait_probe.py clock-sets|monitor-sets SETS LABEL STATE COMMAND...
#       the delay from a set of vok-sim's clock to the new reading (clock) or
#       to "Found." (monitor), over SETS sets
#   wait_probe.py monitor-batch SECONDS LABEL STATE COMMAND...
#       the update monitor's wake-ups with no terminal (a session of its own,
#       standard input /dev/null, standard output a pipe), and with STATE
#       whether a set still ends it
import os, pty, random, select, signal, sys, time

mode, amount, label, state = sys.argv[1], float(sys.argv[2]), sys.argv[3], sys.argv[4]
command = sys.argv[5:]

def offset_ns():
    if not state:
        return 0
    with open(state) as f:
        for line in f:
            if line.startswith("system_offset_ns="):
                return int(line.split("=", 1)[1])
    return 0

def set_clock(by_ns):
    value = offset_ns() + by_ns
    with open(state + ".new", "w") as f:
        f.write(f"system_offset_ns={value}\n")
    os.rename(state + ".new", state)

def switches(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("voluntary_ctxt_switches:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None

def cpu_ns(pid):
    # The first field: nanoseconds the task has run.
    try:
        with open(f"/proc/{pid}/schedstat") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return None

def median_max(values):
    values = sorted(values)
    return f"median {values[len(values) // 2]:.2f} ms, max {values[-1]:.2f} ms"

class Run:
    """The command on a pseudo-terminal.  go(step, on_reading, on_output):
    step(run, now_ns) is called at every turn and ends the run with a key
    when it returns True; on_reading(run, reading, now_ns) at every new
    clock reading; on_output(run, now_ns) whenever output comes."""
    def __init__(self):
        self.pid, self.master = pty.fork()
        if self.pid == 0:
            os.execvp(command[0], command)
        self.start = time.monotonic()
        self.output = b""
        self.pending = b""
        self.last_reading = None

    def go(self, step, on_reading=None, on_output=None):
        key_sent = None
        while True:
            ready, _, _ = select.select([self.master], [], [], 0.002)
            now = time.time_ns()
            if ready:
                try:
                    chunk = os.read(self.master, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                self.output += chunk
                if on_output:
                    on_output(self, now)
                self.pending += chunk
                # Each reading is drawn as "\r" followed by hh:mm:ss.
                while True:
                    at = self.pending.find(b"\r")
                    if at < 0 or len(self.pending) < at + 9:
                        break
                    reading = self.pending[at + 1:at + 9]
                    self.pending = self.pending[at + 9:]
                    if reading != self.last_reading and self.last_reading is not None and key_sent is None and on_reading:
                        on_reading(self, reading, now)
                    self.last_reading = reading
            if key_sent is None and step(self, now):
                os.write(self.master, b"x")
                key_sent = time.monotonic()
            if key_sent is not None and time.monotonic() - key_sent > 2:
                os.kill(self.pid, signal.SIGKILL)
                break
        _, status, usage = os.wait4(self.pid, 0)
        os.close(self.master)
        self.wall = time.monotonic() - self.start
        self.cpu = usage.ru_utime + usage.ru_stime

def cpu_and_wakeups(check_output):
    marks = {}
    def step(run, now):
        elapsed = time.monotonic() - run.start
        if "first" not in marks and elapsed >= 1:
            marks["first"] = (switches(run.pid), cpu_ns(run.pid), time.monotonic())
        if elapsed >= amount:
            marks["last"] = (switches(run.pid), cpu_ns(run.pid), time.monotonic())
            return True
        return False
    redraws = []
    def on_reading(run, reading, now):
        redraws.append(((now + offset_ns()) % 1_000_000_000) / 1e6)
    run = Run()
    run.go(step, on_reading)
    check_output(run)
    (first, cpu0, t0), (last, cpu1, t1) = marks["first"], marks["last"]
    who = "running clock" if mode == "clock" else "update monitor"
    # While it waits, from a second in to the key (/proc/PID/schedstat); the
    # whole run's rusage beside it also holds the start-up, which the
    # startup section measures.
    if cpu0 is not None and cpu1 is not None:
        print(f"{who} cpu share: {100 * (cpu1 - cpu0) / 1e9 / (t1 - t0):.3f}% of one core while it waits, "
              f"{100 * run.cpu / run.wall:.3f}% over the whole run of {run.wall:.1f} s ({label})")
    else:
        print(f"{who} cpu share: {100 * run.cpu / run.wall:.3f}% of one core over {run.wall:.1f} s ({label})")
    if first is None or last is None:
        print(f"{who} wake-ups: not read (no /proc/PID/status) ({label})")
    else:
        print(f"{who} wake-ups: {(last - first) / (t1 - t0):.2f} a second over {t1 - t0:.1f} s ({label})")
    if mode == "clock":
        if not redraws:
            print(f"running clock: no new second seen (broken?) ({label})")
            sys.exit(1)
        print(f"running clock redraw delay: {median_max(redraws)} after the second begins, "
              f"{len(redraws)} seconds ({label})")

def clock_sets():
    delays = []
    pending = {}
    def step(run, now):
        if len(delays) >= amount or time.monotonic() - run.start > 20 + 2 * amount:
            return True
        if "at" not in pending and time.monotonic() - run.start > 1 and time.monotonic() >= pending.get("next", 0):
            # Mid-second, so that the set's new reading is not the edge's.
            into = ((now + offset_ns()) % 1_000_000_000) / 1e9
            if 0.3 <= into <= 0.6:
                set_clock(3_370_000_000)
                pending["at"] = time.time_ns()
        return False
    def on_reading(run, reading, now):
        if "at" in pending:
            delays.append((now - pending.pop("at")) / 1e6)
            pending["next"] = time.monotonic() + random.uniform(0.3, 0.8)
    run = Run()
    run.go(step, on_reading)
    if len(delays) < amount:
        print(f"running clock after a set: only {len(delays)} of {int(amount)} sets shown (broken?) ({label})")
        sys.exit(1)
    print(f"running clock after a set: {median_max(delays)} from the set to the new reading, "
          f"{len(delays)} sets ({label})")

def monitor_sets():
    delays = []
    for trial in range(int(amount)):
        with open(state, "w") as f:
            f.write("system_offset_ns=0\n")
        set_after = random.uniform(0.5, 1.0)
        marks = {}
        def step(run, now):
            elapsed = time.monotonic() - run.start
            if "set" not in marks and elapsed >= set_after:
                set_clock(10_000_000_000)
                marks["set"] = time.monotonic()
            # A monitor that never notices is ended by a key after 5 s.
            return elapsed >= 5 + set_after
        def on_output(run, now):
            if "found" not in marks and b"Found." in run.output:
                marks["found"] = time.monotonic()
        run = Run()
        run.go(step, None, on_output)
        if "set" not in marks or "found" not in marks or marks["found"] < marks["set"]:
            print(f"update monitor after a set: set {trial + 1} saw no \"Found.\" (broken?) ({label})")
            sys.exit(1)
        delays.append((marks["found"] - marks["set"]) * 1000)
    print(f"update monitor after a set: {median_max(delays)} from the set to \"Found.\", "
          f"{len(delays)} sets ({label})")

def monitor_batch():
    # No terminal: a session of its own, so that /dev/tty cannot be opened.
    out_read, out_write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.setsid()
        null = os.open("/dev/null", os.O_RDONLY)
        os.dup2(null, 0)
        os.dup2(out_write, 1)
        os.close(out_read)
        os.execvp(command[0], command)
    os.close(out_write)
    start = time.monotonic()
    output = b""
    def read_for(seconds):
        nonlocal output
        until = time.monotonic() + seconds
        while time.monotonic() < until:
            ready, _, _ = select.select([out_read], [], [], max(0.0, until - time.monotonic()))
            if ready:
                chunk = os.read(out_read, 4096)
                if not chunk:
                    return
                output += chunk
    read_for(1)
    first, t0 = switches(pid), time.monotonic()
    read_for(amount - 1)
    last, t1 = switches(pid), time.monotonic()
    if first is None or last is None:
        print(f"update monitor wake-ups without a terminal: not read (no /proc/PID/status) ({label})")
    else:
        print(f"update monitor wake-ups without a terminal: {last - first} over {t1 - t0:.1f} s of waiting, "
              f"{(last - first) / (t1 - t0):.2f} a second ({label})")
    found = None
    if state:
        set_clock(10_000_000_000)
        read_for(3)
        found = b"Found." in output
    os.kill(pid, signal.SIGTERM)
    os.waitpid(pid, 0)
    os.close(out_read)
    if b"Waiting for update..." not in output:
        print(f"update monitor without a terminal: no waiting line (broken?) ({label})")
        sys.exit(1)
    if found is False:
        print(f"update monitor without a terminal: no \"Found.\" after a set (broken?) ({label})")
        sys.exit(1)

def expect_aborted(run):
    if b"Aborted." not in run.output:
        print(f"update monitor: no \"Aborted.\" after the key (broken?) ({label})")
        sys.exit(1)

if mode == "clock":
    cpu_and_wakeups(lambda run: None)
elif mode == "monitor":
    cpu_and_wakeups(expect_aborted)
elif mode == "monitor-batch":
    monitor_batch()
elif mode == "clock-sets":
    clock_sets()
else:
    monitor_sets()
