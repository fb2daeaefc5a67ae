// What the kernel and the NTP clients on this machine say about who keeps
// the system clock.  vok-drift.service asks before it corrects the clock for
// its measured drift: where an NTP client keeps the clock, the client's own
// corrections would be booked as drift and the two would fight.
#pragma once

#include <cstdint>

struct NtpEvidence {
    bool kernel_answered = false;      // adjtimex read the clock's discipline
    int kernel_error = 0;              // errno when it did not
    std::int32_t kernel_status = 0;    // the STA_* bits that adjtimex returned
    bool kernel_synchronised = false;  // STA_UNSYNC clear: someone disciplines the clock
    bool timesyncd_synchronised = false;
    bool chronyd_running = false;
    bool ntpd_running = false;
    // A time keeper's process, synchronised or not: its number (0: none
    // runs) and its name as the kernel gives it.
    int keeper_pid = 0;
    char keeper_process[16] = {};
};

// The clients' markers, each under `root` ("" on the running system):
// systemd-timesyncd's file that it makes once it has synchronised the clock,
// and the process-id files of chronyd and ntpd, which count only while the
// process they name exists.
inline constexpr const char* timesyncd_marker = "/run/systemd/timesync/synchronized";
inline constexpr const char* chronyd_pid_file = "/run/chrony/chronyd.pid";
inline constexpr const char* ntpd_pid_file = "/run/ntpd.pid";

// The names that the kernel gives the processes of the time keepers
// (/proc/PID/comm: the program's file name, cut to 15 characters), and the
// keeper each stands for.  ntpd is the program of ntp, ntpsec and openntpd
// alike (Debian's openntpd runs /usr/sbin/ntpd; its link openntpd names
// itself), and of busybox's applet.
struct TimeKeeperName {
    const char* process;
    const char* keeper;
};
inline constexpr TimeKeeperName time_keeper_names[] = {
    {"systemd-timesyn", "systemd-timesyncd"},
    {"chronyd", "chronyd"},
    {"ntpd", "ntpd"},
    {"openntpd", "openntpd"},
};

// The keeper that a process of this name stands for, or nullptr.
const char* time_keeper_of(const char* process_name);

// Reads the kernel's clock discipline (adjtimex with no change, which needs
// no privilege), the markers under `root` and the processes of
// `root`/proc.
NtpEvidence read_ntp_evidence(const char* root);

// Whether this process could set the system clock, as the kernel judges a
// set: CAP_SYS_TIME among its effective capabilities, held in the initial
// user namespace.  A container's user namespace may grant the capability,
// but the clock belongs to the machine, and a set there is refused.  Read
// from the process's own files in /proc, which a sandboxed service sees.
struct ClockPrivilege {
    bool read = false;                    // both files were read and understood
    bool has_sys_time = false;            // CAP_SYS_TIME is effective
    bool initial_user_namespace = false;  // every user id maps to itself
};

// Reads /proc/self/status and /proc/self/uid_map under `root` ("" on the
// running system).
ClockPrivilege read_clock_privilege(const char* root);
