// vok-ntp-check: the conditions of vok-drift.service (its ExecCondition=
// lines).  Exit 0, silently, when the drift correction may run; exit 254
// with one line for the journal when it must not, which makes systemd skip
// the correction without calling the run a failure; exit 255 when the
// check itself failed, which fails the run.  systemd skips a unit only for
// an ExecCondition status of 1 to 254 that is not one of the unit's
// SuccessExitStatus=, and vok-drift.service counts all of vok's times of
// day, 0 to 143, as success; 254 is none of them.
//
// With no argument it asks whether an NTP client keeps the system clock;
// the unit runs it with full privileges, since chronyd keeps its
// process-id file in a directory that only chrony's own user may enter.
// With --mark FILE it also leaves FILE where a client keeps the clock, so
// that the service's next run that goes ahead starts a new interval
// instead of correcting across the client's span (held_mark.h); a mark
// that cannot be left fails the run, since a skip without it would let
// that run book the client's corrections.
// With --may-set-clock it asks whether vok could set the clock from inside
// the service's sandbox, where the unit runs it: a bounding set without
// CAP_SYS_TIME, or a container's user namespace, would make vok fail.
#include <cstdio>
#include <cstring>
#include <string>

#include "ntp_check/held_mark.h"
#include "ntp_check/verdict.h"

namespace {

constexpr int skip_status = 254;
constexpr int failure_status = 255;

int check_ntp_clients(const char* mark) {
    NtpEvidence evidence = read_ntp_evidence("");
    char keeper[256];
    if (ntp_keeper(evidence, keeper, sizeof keeper)) {
        std::printf("vok-drift: %s: no drift correction\n", keeper);
        if (mark != nullptr) {
            std::fflush(stdout);
            std::string why = leave_held_mark(mark);
            if (!why.empty()) {
                std::fprintf(stderr, "vok: cannot leave the mark %s: %s\n", mark, why.c_str());
                return failure_status;
            }
        }
        return skip_status;
    }
    if (!evidence.kernel_answered) {
        std::fprintf(stderr, "vok: cannot read the kernel's clock discipline (adjtimex): %s\n",
                     std::strerror(evidence.kernel_error));
        return failure_status;
    }
    return 0;
}

int check_clock_privilege() {
    char reason[256];
    if (clock_out_of_reach(read_clock_privilege(""), reason, sizeof reason)) {
        std::printf("vok-drift: %s: no drift correction\n", reason);
        return skip_status;
    }
    return 0;
}

}  // namespace

int main(int argument_count, char** arguments) {
    if (argument_count == 1) return check_ntp_clients(nullptr);
    if (argument_count == 3 && std::strcmp(arguments[1], "--mark") == 0) return check_ntp_clients(arguments[2]);
    if (argument_count == 2 && std::strcmp(arguments[1], "--may-set-clock") == 0) return check_clock_privilege();
    std::fprintf(stderr,
                 "vok: cannot check the drift correction's conditions: vok-ntp-check takes --may-set-clock, "
                 "--mark FILE or nothing\n");
    return failure_status;
}
