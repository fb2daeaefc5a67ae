// The kernel's clock discipline and the NTP clients' markers.
#include "platform/ntp_status.h"

#include <signal.h>
#include <sys/timex.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

// A process-id file counts when it names a process that exists: a client
// that crashed leaves its file behind.
bool pid_file_names_live_process(const char* path) {
    std::FILE* file = std::fopen(path, "r");
    if (file == nullptr) return false;
    char text[32] = {};
    std::size_t length = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    text[length] = '\0';
    char* end = nullptr;
    long pid = std::strtol(text, &end, 10);
    if (end == text || pid <= 0 || pid > 0x3fffffff) return false;
    // EPERM: it exists and belongs to someone else.
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// `root` and `path` joined; "" (which names no file, so no marker) when the
// result would not fit, rather than a shortened path that could name another.
const char* under_root(char* buffer, std::size_t size, const char* root, const char* path) {
    int length = std::snprintf(buffer, size, "%s%s", root, path);
    if (length < 0 || static_cast<std::size_t>(length) >= size) buffer[0] = '\0';
    return buffer;
}

}  // namespace

NtpEvidence read_ntp_evidence(const char* root) {
    NtpEvidence evidence;
    timex discipline{};
    discipline.modes = 0;
    if (adjtimex(&discipline) == -1) {
        evidence.kernel_error = errno;
    } else {
        evidence.kernel_answered = true;
        evidence.kernel_status = static_cast<std::int32_t>(discipline.status);
        evidence.kernel_synchronised = (discipline.status & STA_UNSYNC) == 0;
    }
    char path[4096];
    evidence.timesyncd_synchronised = access(under_root(path, sizeof path, root, timesyncd_marker), F_OK) == 0;
    evidence.chronyd_running = pid_file_names_live_process(under_root(path, sizeof path, root, chronyd_pid_file));
    evidence.ntpd_running = pid_file_names_live_process(under_root(path, sizeof path, root, ntpd_pid_file));
    return evidence;
}
