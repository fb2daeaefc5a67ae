// The kernel's clock discipline and the NTP clients' markers.
#include "ntp_check/ntp_status.h"

#include <dirent.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/timex.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// The effective capabilities of /proc/PID/status ("CapEff:\t" and 16 hex
// digits); false when the file has no such line.
bool read_effective_capabilities(std::FILE* status, std::uint64_t* capabilities) {
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, "CapEff:", 7) != 0) continue;
        char* end = nullptr;
        errno = 0;
        unsigned long long value = std::strtoull(line + 7, &end, 16);
        if (end == line + 7 || errno != 0) return false;
        *capabilities = static_cast<std::uint64_t>(value);
        return true;
    }
    return false;
}

// The initial user namespace maps the whole range of user ids to itself, in
// one line "0 0 4294967295"; every other namespace maps a part, or maps it
// elsewhere.  Any second line, or anything unreadable, is not that map.
bool uid_map_is_initial(std::FILE* map) {
    unsigned long long inside = 1, outside = 1, count = 0;
    if (std::fscanf(map, "%llu %llu %llu", &inside, &outside, &count) != 3) return false;
    int rest;
    while ((rest = std::fgetc(map)) == ' ' || rest == '\t' || rest == '\n') {
    }
    return inside == 0 && outside == 0 && count == 4294967295ULL && rest == EOF;
}

// The first process under `proc` whose name is a time keeper's.  The name
// is the kernel's (comm), which anyone may read of any process and which
// a keeper has whether it has synchronised the clock or not: a keeper that
// has not (no server reached yet, as on a machine without network) may
// step the clock as soon as it does.
void find_keeper_process(const char* proc, NtpEvidence* evidence) {
    DIR* processes = opendir(proc);
    if (processes == nullptr) return;
    while (dirent* entry = readdir(processes)) {
        const char* number = entry->d_name;
        if (number[0] == '\0' || std::strspn(number, "0123456789") != std::strlen(number)) continue;
        char path[4096];
        if (std::snprintf(path, sizeof path, "%s/%s/comm", proc, number) >= static_cast<int>(sizeof path)) continue;
        std::FILE* comm = std::fopen(path, "r");
        if (comm == nullptr) continue;  // the process has ended since
        char name[sizeof evidence->keeper_process] = {};
        std::size_t length = std::fread(name, 1, sizeof name - 1, comm);
        std::fclose(comm);
        name[length] = '\0';
        name[std::strcspn(name, "\n")] = '\0';
        if (time_keeper_of(name) == nullptr) continue;
        evidence->keeper_pid = static_cast<int>(std::strtol(number, nullptr, 10));
        std::memcpy(evidence->keeper_process, name, sizeof name);
        break;
    }
    closedir(processes);
}

}  // namespace

const char* time_keeper_of(const char* process_name) {
    for (const TimeKeeperName& name : time_keeper_names)
        if (std::strcmp(process_name, name.process) == 0) return name.keeper;
    return nullptr;
}

ClockPrivilege read_clock_privilege(const char* root) {
    ClockPrivilege privilege;
    char path[4096];
    std::FILE* status = std::fopen(under_root(path, sizeof path, root, "/proc/self/status"), "r");
    if (status == nullptr) return privilege;
    std::uint64_t capabilities = 0;
    bool capabilities_read = read_effective_capabilities(status, &capabilities);
    std::fclose(status);
    std::FILE* map = std::fopen(under_root(path, sizeof path, root, "/proc/self/uid_map"), "r");
    if (!capabilities_read || map == nullptr) {
        if (map != nullptr) std::fclose(map);
        return privilege;
    }
    privilege.initial_user_namespace = uid_map_is_initial(map);
    std::fclose(map);
    privilege.read = true;
    privilege.has_sys_time = (capabilities >> CAP_SYS_TIME & 1) != 0;
    return privilege;
}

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
    find_keeper_process(under_root(path, sizeof path, root, "/proc"), &evidence);
    return evidence;
}
