// vok-sim's state file: read, checked line by line, kept while the clock
// watch says nothing has happened to it, and rewritten through a temporary
// file and a rename (state_file.h).
#include "platform/simulated/state_file.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/common/rtc_busy.h"

namespace {

// Why the state file cannot be used, kept for platform_problem.
char state_problem[768];

// The state read last, which serves the reads of the clocks for as long as
// nothing has happened in the file's directory since.
struct WatchedState {
    int inotify_fd = -1;
    bool known = false;
    SimState state;
};

WatchedState watched;

bool is_key(const std::string& line, const char* key) {
    std::size_t length = std::strlen(key);
    return line.size() > length && line.compare(0, length, key) == 0 && line[length] == '=';
}

// The whole of `text` as a signed 64-bit decimal: an optional sign and
// digits, nothing else.
bool parse_int64(const char* text, EpochNs* out) {
    const char* p = text;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    if (*p == '\0') return false;
    EpochNs value = 0;
    for (; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        int digit = *p - '0';
        if (__builtin_mul_overflow(value, 10, &value) ||
            __builtin_add_overflow(value, negative ? -digit : digit, &value)) {
            return false;
        }
    }
    *out = value;
    return true;
}

enum class KeyKind : std::uint8_t { offset, moment, flag, year, delay };

struct StateKey {
    const char* name;
    KeyKind kind;
    void (*take)(SimState* state, EpochNs value);
};

const StateKey state_keys[] = {
    {"system_offset_ns", KeyKind::offset, [](SimState* s, EpochNs v) { s->system_offset = v; }},
    {"rtc_offset_ns", KeyKind::offset, [](SimState* s, EpochNs v) { s->rtc_offset = v; }},
    {"rtc_frozen_ns", KeyKind::moment,
     [](SimState* s, EpochNs v) {
         s->rtc_frozen = true;
         s->rtc_frozen_at = v;
     }},
    {"rtc_missing", KeyKind::flag, [](SimState* s, EpochNs v) { s->rtc_missing = v != 0; }},
    {"deny_set", KeyKind::flag, [](SimState* s, EpochNs v) { s->deny_set = v != 0; }},
    {"rtc_busy", KeyKind::flag, [](SimState* s, EpochNs v) { s->rtc_busy = v != 0; }},
    {"rtc_first_year", KeyKind::year, [](SimState* s, EpochNs v) { s->rtc_first = v; }},
    {"rtc_last_year", KeyKind::year, [](SimState* s, EpochNs v) { s->rtc_last = v; }},
    {"rtc_keeps_phase", KeyKind::flag, [](SimState* s, EpochNs v) { s->rtc_keeps_phase = v != 0; }},
    {"rtc_write_delay_ns", KeyKind::delay, [](SimState* s, EpochNs v) { s->rtc_write_delay = v; }},
};

// Why a key's value cannot be used, or null.  An offset is added to the
// host's clock on every read, so the sum must fit.
const char* value_problem(KeyKind kind, EpochNs value, EpochNs host) {
    EpochNs clock;
    if (kind == KeyKind::offset && __builtin_add_overflow(host, value, &clock)) {
        return "the offset takes the clock past what 64 bits of nanoseconds hold";
    }
    if (kind == KeyKind::year && (value < rtc_first_year || value > rtc_last_year)) {
        return "a year outside the simulated RTC's 1800..2199";
    }
    if (kind == KeyKind::delay && (value < 1 || value > ns_per_second)) return "a delay outside 1 ns to 1 s";
    return nullptr;
}

// One line of the state file into `state`; null when it is fine, or why not.
const char* take_line(const std::string& line, EpochNs host, SimState* state) {
    if (line.find('\0') != std::string::npos) return "a NUL byte";
    if (line.empty() || line[0] == '#') return nullptr;
    std::size_t equals = line.find('=');
    if (equals == std::string::npos || equals == 0) return "not a key=value line";
    for (const StateKey& key : state_keys) {
        if (!is_key(line, key.name)) continue;
        EpochNs value;
        if (!parse_int64(line.c_str() + std::strlen(key.name) + 1, &value)) return "not a signed 64-bit decimal number";
        if (const char* why = value_problem(key.kind, value, host)) return why;
        key.take(state, value);
    }
    return nullptr;
}

}  // namespace

EpochNs host_now() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<EpochNs>(now.tv_sec) * ns_per_second + now.tv_nsec;
}

const char* state_path() { return std::getenv("VOK_SIM_STATE"); }

ServiceStatus load_state(SimState* state) {
    const char* path = state_path();
    if (path == nullptr || *path == '\0') return service_failed(EINVAL);
    std::FILE* file = std::fopen(path, "r");
    if (file == nullptr) {
        if (errno == ENOENT) return service_done;
        int error = errno;
        std::snprintf(state_problem, sizeof state_problem, "%s: %s", path, std::strerror(error));
        return service_failed(error);
    }
    EpochNs host = host_now();
    std::string text;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    bool read_failed = std::ferror(file) != 0;
    int error = errno;
    std::fclose(file);
    if (read_failed) {
        std::snprintf(state_problem, sizeof state_problem, "%s: %s", path, std::strerror(error));
        return service_failed(error);
    }
    std::size_t start = 0;
    for (int number = 1; start < text.size(); ++number) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (const char* why = take_line(line, host, state)) {
            std::snprintf(state_problem, sizeof state_problem, "%s: line %d: %s", path, number, why);
            return service_failed(EINVAL);
        }
        state->lines.push_back(line);
        start = end + 1;
    }
    return service_done;
}

// The clocks are read several times in every window of the update monitor
// and every second of the running clock.  While the clock watch is open,
// any rewrite of the file shows on its inotify descriptor first, so the
// state read last is still the file's while nothing is pending there, and
// the file is read again only when something is.
ServiceStatus load_watched_state(SimState* state) {
    int pending = 0;
    if (watched.inotify_fd >= 0 && watched.known && ioctl(watched.inotify_fd, FIONREAD, &pending) == 0 &&
        pending == 0) {
        *state = watched.state;
        return service_done;
    }
    ServiceStatus status = load_state(state);
    if (status.outcome == ServiceOutcome::done && watched.inotify_fd >= 0) {
        watched.state = *state;
        watched.known = true;
    }
    return status;
}

void replace_key(SimState* state, const char* key, EpochNs value) {
    std::string line = std::string(key) + "=" + std::to_string(value);
    bool replaced = false;
    std::vector<std::string> kept;
    for (std::string& existing : state->lines) {
        if (!is_key(existing, key)) {
            kept.push_back(existing);
        } else if (!replaced) {
            kept.push_back(line);
            replaced = true;
        }
    }
    if (!replaced) kept.push_back(line);
    state->lines = kept;
}

ServiceStatus save_state(const SimState& state) {
    std::string path = state_path();
    std::string temporary = path + ".tmp." + std::to_string(getpid());
    std::string text;
    for (const std::string& line : state.lines) text += line + "\n";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return service_failed(errno);
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    int error = errno;
    if (close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
        if (written) error = errno;
        unlink(temporary.c_str());
        return service_failed(error);
    }
    return service_done;
}

EpochNs clock_at(EpochNs host, EpochNs offset) {
    EpochNs sum;
    return __builtin_add_overflow(host, offset, &sum) ? (offset < 0 ? INT64_MIN : INT64_MAX) : sum;
}

// rtc_busy=1 stands for another process holding the device: the RTC is
// waited for as the real device is, until a rewrite of the file lets it go.
ServiceStatus load_rtc_state(SimState* state, bool for_set) {
    return wait_while_rtc_busy([&] {
        *state = SimState{};
        ServiceStatus status = for_set ? load_state(state) : load_watched_state(state);
        if (status.outcome != ServiceOutcome::done) return status;
        if (state->rtc_missing) return service_failed(ENOENT);
        return state->rtc_busy ? service_failed(EBUSY) : service_done;
    });
}

void watch_state_file(int inotify_fd) {
    watched = WatchedState{};
    watched.inotify_fd = inotify_fd;
}

void forget_watched_state() { watched.known = false; }

const char* platform_problem() {
    const char* path = state_path();
    if (path == nullptr || *path == '\0') return "VOK_SIM_STATE names no state file";
    SimState state;
    if (load_state(&state).outcome != ServiceOutcome::done) return state_problem;
    return nullptr;
}

int open_state_directory_watch(std::string* name) {
    const char* path = state_path();
    if (path == nullptr || *path == '\0') {
        errno = EINVAL;
        return -1;
    }
    std::string file = path;
    std::size_t slash = file.rfind('/');
    std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return -1;
    if (inotify_add_watch(fd, directory.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    if (name != nullptr) *name = slash == std::string::npos ? file : file.substr(slash + 1);
    return fd;
}
