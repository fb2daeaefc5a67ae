// vok-ntp-check: the condition of vok-drift.service (its ExecCondition).
// Exit 0, silently, when no NTP client keeps the system clock, so that the
// drift correction runs; exit 1 with one line for the journal when one does,
// which makes systemd skip the correction without calling the run a
// failure; exit 255 when the kernel cannot be asked, which fails the run.
#include <cstdio>
#include <cstring>

#include "ntp_check/verdict.h"

int main() {
    NtpEvidence evidence = read_ntp_evidence("");
    char keeper[256];
    if (ntp_keeper(evidence, keeper, sizeof keeper)) {
        std::printf("vok-drift: %s: no drift correction\n", keeper);
        return 1;
    }
    if (!evidence.kernel_answered) {
        std::fprintf(stderr, "vok: cannot read the kernel's clock discipline (adjtimex): %s\n",
                     std::strerror(evidence.kernel_error));
        return 255;
    }
    return 0;
}
