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
        std::snprintf(line, size, "ntpd keeps the system clock (%s names a running process)", ntpd_pid_file);
    } else {
        if (size > 0) line[0] = '\0';
        return false;
    }
    return true;
}
