/*
 * Turns evidence already gathered into a yes or no and one line of text, without asking the system
 * anything itself. In both functions the first matching branch writes the line, so the order of
 * the tests decides which reason is reported.
 */
#include "ntp_check/verdict.h"

#include <cstdio>

bool ntp_keeper(const NtpEvidence& evidence, char* line, std::size_t size) {
    if (evidence.kernel_answered && evidence.kernel_synchronised) {
        std::snprintf(line, size,
                      "the kernel says NTP keeps the system clock (adjtimex status 0x%04x, STA_UNSYNC clear)",
                      static_cast<unsigned>(evidence.kernel_status));
    } else if (evidence.timesyncd_synchronised) {
        std::snprintf(line, size, "systemd-timesyncd keeps the system clock (%s exists)", timesyncd_marker);
    } else if (evidence.chronyd_running) {
        std::snprintf(line, size, "chronyd keeps the system clock (%s names a running process)", chronyd_pid_file);
    } else if (evidence.ntpd_running) {
        // The lookup guards the %s below against a null keeper when the name is not in the table.
        std::snprintf(line, size, "ntpd keeps the system clock (%s names a running process)", ntpd_pid_file);
    } else if (evidence.keeper_pid > 0 && time_keeper_of(evidence.keeper_process) != nullptr) {
        std::snprintf(line, size, "%s keeps the system clock (process %d, %s, runs)",
                      time_keeper_of(evidence.keeper_process), evidence.keeper_pid, evidence.keeper_process);
    } else {
        // snprintf accepts a size of 0, but this direct write would not.
        if (size > 0) line[0] = '\0';
        return false;
    }
    return true;
}

// An unread privilege has both flags false, like a missing capability, so each test asks for
// `read` first.
bool clock_out_of_reach(const ClockPrivilege& privilege, char* line, std::size_t size) {
    if (privilege.read && !privilege.has_sys_time) {
        std::snprintf(line, size, "vok could not set the system clock here (no CAP_SYS_TIME)");
    } else if (privilege.read && !privilege.initial_user_namespace) {
        std::snprintf(line, size,
                      "vok could not set the system clock here (CAP_SYS_TIME of a user namespace, as in a container)");
    } else {
        if (size > 0) line[0] = '\0';
        return false;
    }
    return true;
}
