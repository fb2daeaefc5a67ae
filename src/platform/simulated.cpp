// The simulated clocks of vok-sim.  Both clocks are the host's CLOCK_REALTIME
// plus an offset kept in a small text file named by VOK_SIM_STATE:
//
//     system_offset_ns=<signed 64-bit>   the system clock
//     rtc_offset_ns=<signed 64-bit>      the RTC
//
// and, for the tests of failure paths, these keys of our own:
//
//     rtc_frozen_ns=<epoch ns>   the RTC stands still at that moment
//     rtc_missing=1              there is no RTC device (ENOENT)
//     deny_set=1                 every set fails as without privilege (EPERM)
//
// Every call reads the file afresh, so another process that rewrites it is
// "another program setting the clock".  A set rewrites the file through a
// temporary file and a rename, keeping every line it does not own.
//
// The clock waits watch the file's directory with inotify: the file written
// in place and closed, or another put in its place by a rename, is a set of
// the clocks.  Their deadlines are moments of the simulated clocks, reached
// when the host's CLOCK_REALTIME plus the offset read afresh reaches them.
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

#include "platform/clock_wait.h"
#include "platform/host_time.h"
#include "platform/platform.h"
#include "platform/wait_sources.h"

namespace {

struct SimState {
    std::vector<std::string> lines;  // the file as read, one entry a line
    EpochNs system_offset = 0;
    EpochNs rtc_offset = 0;
    bool rtc_frozen = false;
    EpochNs rtc_frozen_at = 0;
    bool rtc_missing = false;
    bool deny_set = false;
};

struct ClockWatch {
    int set_fd = -1;       // inotify on the state file's directory
    int deadline_fd = -1;  // the deadline of the wait, on the host's clock
    std::string name;      // the state file's name in that directory
    // The state read last, which serves the reads of the clocks for as long
    // as nothing has happened in the directory since.
    bool state_known = false;
    SimState state;
};

ClockWatch clock_watch;

EpochNs host_now() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<EpochNs>(now.tv_sec) * ns_per_second + now.tv_nsec;
}

const char* state_path() { return std::getenv("VOK_SIM_STATE"); }

bool parse_value(const std::string& line, const char* key, EpochNs* out) {
    std::size_t length = std::strlen(key);
    if (line.compare(0, length, key) != 0 || line.size() <= length || line[length] != '=') return false;
    *out = std::strtoll(line.c_str() + length + 1, nullptr, 10);
    return true;
}

// A missing file means both offsets 0; an unreadable one is a failure.
ServiceStatus load_state(SimState* state) {
    const char* path = state_path();
    if (path == nullptr || *path == '\0') return service_failed(EINVAL);
    std::FILE* file = std::fopen(path, "r");
    if (file == nullptr) return errno == ENOENT ? service_done : service_failed(errno);
    char buffer[512];
    std::string line;
    while (std::fgets(buffer, sizeof buffer, file) != nullptr) {
        line += buffer;
        if (line.back() != '\n' && !std::feof(file)) continue;
        if (line.back() == '\n') line.pop_back();
        EpochNs value;
        if (parse_value(line, "system_offset_ns", &value)) {
            state->system_offset = value;
        } else if (parse_value(line, "rtc_offset_ns", &value)) {
            state->rtc_offset = value;
        } else if (parse_value(line, "rtc_frozen_ns", &value)) {
            state->rtc_frozen = true;
            state->rtc_frozen_at = value;
        } else if (parse_value(line, "rtc_missing", &value)) {
            state->rtc_missing = value != 0;
        } else if (parse_value(line, "deny_set", &value)) {
            state->deny_set = value != 0;
        }
        state->lines.push_back(line);
        line.clear();
    }
    std::fclose(file);
    return service_done;
}

// The clocks are read several times in every window of the update monitor
// and every second of the running clock.  While the clock watch is open,
// any rewrite of the file shows on its inotify descriptor first, so the
// state read last is still the file's while nothing is pending there, and
// the file is read again only when something is.
ServiceStatus load_watched_state(SimState* state) {
    int pending = 0;
    if (clock_watch.set_fd >= 0 && clock_watch.state_known && ioctl(clock_watch.set_fd, FIONREAD, &pending) == 0 &&
        pending == 0) {
        *state = clock_watch.state;
        return service_done;
    }
    ServiceStatus status = load_state(state);
    if (status.outcome == ServiceOutcome::done && clock_watch.set_fd >= 0) {
        clock_watch.state = *state;
        clock_watch.state_known = true;
    }
    return status;
}

void replace_key(SimState* state, const char* key, EpochNs value) {
    std::string line = std::string(key) + "=" + std::to_string(value);
    for (std::string& existing : state->lines) {
        EpochNs ignored;
        if (parse_value(existing, key, &ignored)) {
            existing = line;
            return;
        }
    }
    state->lines.push_back(line);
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

EpochNs rtc_now(const SimState& state) { return state.rtc_frozen ? state.rtc_frozen_at : host_now() + state.rtc_offset; }

// Loads the state for an RTC service; fails as Linux does without a device.
// A set reads the file afresh, since it writes back every line.
ServiceStatus load_rtc_state(SimState* state, bool for_set = false) {
    ServiceStatus status = for_set ? load_state(state) : load_watched_state(state);
    if (status.outcome != ServiceOutcome::done) return status;
    return state->rtc_missing ? service_failed(ENOENT) : service_done;
}

ServiceStatus set_system_clock(SimState* state, EpochNs wanted, EpochNs host_then) {
    if (state->deny_set) return service_failed(EPERM);
    replace_key(state, "system_offset_ns", wanted - host_then);
    return save_state(*state);
}

ServiceStatus set_rtc(SimState* state, EpochNs wanted, EpochNs host_then) {
    if (state->deny_set) return service_failed(EPERM);
    if (state->rtc_frozen) {
        replace_key(state, "rtc_frozen_ns", wanted);
    } else {
        replace_key(state, "rtc_offset_ns", wanted - host_then);
    }
    return save_state(*state);
}

// Reads the directory's events; whether one was the state file rewritten.
ServiceStatus take_clock_set(bool* was_set) {
    *was_set = false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        ssize_t n = read(clock_watch.set_fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) return service_done;
            return service_failed(errno);
        }
        for (ssize_t at = 0; at < n;) {
            const inotify_event* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->len > 0 && clock_watch.name == event->name) *was_set = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
        // The events are gone, and with them the sign that the file changed.
        clock_watch.state_known = false;
    }
}

}  // namespace

ServiceStatus dos_get_system_time(DosTime* out) {
    SimState state;
    ServiceStatus status = load_watched_state(&state);
    if (status.outcome != ServiceOutcome::done) return status;
    *out = dos_time_at(host_now() + state.system_offset);
    return service_done;
}

ServiceStatus dos_get_system_date(DosDate* out) {
    SimState state;
    ServiceStatus status = load_watched_state(&state);
    if (status.outcome != ServiceOutcome::done) return status;
    *out = dos_date_at(host_now() + state.system_offset);
    return service_done;
}

ServiceStatus dos_set_system_time(const DosTime& time) {
    if (!dos_time_is_valid(time)) return service_refused;
    SimState state;
    ServiceStatus status = load_state(&state);
    if (status.outcome != ServiceOutcome::done) return status;
    EpochNs host = host_now();
    EpochNs wanted;
    if (!replace_time_of_day(host + state.system_offset, time, &wanted)) return service_refused;
    return set_system_clock(&state, wanted, host);
}

ServiceStatus dos_set_system_date(const DosDate& date) {
    if (!dos_date_is_valid(date)) return service_refused;
    SimState state;
    ServiceStatus status = load_state(&state);
    if (status.outcome != ServiceOutcome::done) return status;
    EpochNs host = host_now();
    EpochNs wanted;
    if (!replace_date(host + state.system_offset, date, &wanted)) return service_refused;
    return set_system_clock(&state, wanted, host);
}

ServiceStatus bios_read_rtc_time(RtcTimeRegisters* out) {
    SimState state;
    ServiceStatus status = load_rtc_state(&state);
    if (status.outcome != ServiceOutcome::done) return status;
    *out = rtc_time_at(rtc_now(state));
    return service_done;
}

ServiceStatus bios_read_rtc_date(RtcDateRegisters* out) {
    SimState state;
    ServiceStatus status = load_rtc_state(&state);
    if (status.outcome != ServiceOutcome::done) return status;
    *out = rtc_date_at(rtc_now(state));
    return service_done;
}

ServiceStatus bios_set_rtc_time(const RtcTimeRegisters& time) {
    SimState state;
    ServiceStatus status = load_rtc_state(&state, true);
    if (status.outcome != ServiceOutcome::done) return status;
    EpochNs host = host_now();
    EpochNs wanted;
    // Like a CMOS clock, the RTC starts the new second afresh when set.
    if (!replace_rtc_time(rtc_now(state), time, &wanted)) return service_refused;
    return set_rtc(&state, wanted, host);
}

ServiceStatus bios_set_rtc_date(const RtcDateRegisters& date) {
    SimState state;
    ServiceStatus status = load_rtc_state(&state, true);
    if (status.outcome != ServiceOutcome::done) return status;
    EpochNs host = host_now();
    EpochNs wanted;
    if (!replace_rtc_date(rtc_now(state), date, &wanted)) return service_refused;
    return set_rtc(&state, wanted, host);
}

ServiceStatus rtc_await_update(int limit_ms) {
    SimState state;
    ServiceStatus status = load_rtc_state(&state);
    if (status.outcome != ServiceOutcome::done) return status;
    // Sleep to just past the RTC's next second, but never long enough to miss
    // another process resetting the clock for good.
    EpochNs wait = 50'000'000;
    if (!state.rtc_frozen) {
        EpochNs into_second = rtc_now(state) % ns_per_second;
        if (into_second < 0) into_second += ns_per_second;
        EpochNs to_edge = ns_per_second - into_second + 200'000;
        if (to_edge < wait) wait = to_edge;
    }
    EpochNs limit = static_cast<EpochNs>(limit_ms) * 1'000'000;
    if (wait > limit) wait = limit;
    timespec pause{static_cast<std::time_t>(wait / ns_per_second), static_cast<long>(wait % ns_per_second)};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
    return service_done;
}

ServiceStatus clock_watch_open() {
    if (clock_watch.set_fd >= 0) return service_done;
    const char* path = state_path();
    if (path == nullptr || *path == '\0') return service_failed(EINVAL);
    std::string file = path;
    std::size_t slash = file.rfind('/');
    std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
    int set_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (set_fd < 0) return service_failed(errno);
    if (inotify_add_watch(set_fd, directory.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
        int error = errno;
        close(set_fd);
        return service_failed(error);
    }
    int deadline_fd = realtime_timer_open();
    if (deadline_fd < 0) {
        int error = errno;
        close(set_fd);
        return service_failed(error);
    }
    clock_watch.set_fd = set_fd;
    clock_watch.deadline_fd = deadline_fd;
    clock_watch.name = slash == std::string::npos ? file : file.substr(slash + 1);
    return service_done;
}

void clock_watch_close() {
    if (clock_watch.set_fd < 0) return;
    close(clock_watch.set_fd);
    close(clock_watch.deadline_fd);
    clock_watch = ClockWatch{};
}

ServiceStatus await_clock_event(WaitDeadline deadline, std::uint32_t ticks, WaitEnd* out) {
    ServiceStatus status = clock_watch_open();
    if (status.outcome != ServiceOutcome::done) return status;
    SimState state;
    status = deadline == WaitDeadline::rtc_second ? load_rtc_state(&state) : load_watched_state(&state);
    if (status.outcome != ServiceOutcome::done) return status;
    EpochNs host = host_now();
    EpochNs limit = host + static_cast<EpochNs>(wait_limit_ms) * 1'000'000;
    // The deadline on the host's clock: the simulated one less its offset.
    EpochNs at = limit;
    if (deadline == WaitDeadline::system_second) {
        at = next_whole_second(host + state.system_offset) - state.system_offset;
    } else if (deadline == WaitDeadline::system_ticks) {
        at = moment_of_ticks(host + state.system_offset, ticks) - state.system_offset;
    } else if (!state.rtc_frozen) {
        at = next_whole_second(host + state.rtc_offset) - state.rtc_offset;
    }
    if (at > limit) at = limit;
    if (!realtime_timer_arm(clock_watch.deadline_fd, at, false)) return service_failed(errno);
    for (;;) {
        WaitSource source;
        status = await_wait_source(clock_watch.set_fd, clock_watch.deadline_fd, -1, &source);
        if (status.outcome != ServiceOutcome::done) return status;
        if (source == WaitSource::key) {
            *out = WaitEnd::key;
            return service_done;
        }
        if (source == WaitSource::clock_set) {
            bool was_set;
            status = take_clock_set(&was_set);
            if (status.outcome != ServiceOutcome::done) return status;
            if (was_set) {
                *out = WaitEnd::clock_set;
                return service_done;
            }
            continue;
        }
        std::uint64_t expirations;
        if (read(clock_watch.deadline_fd, &expirations, sizeof expirations) < 0 && errno != EAGAIN) {
            return service_failed(errno);
        }
        *out = WaitEnd::deadline;
        return service_done;
    }
}

// The boot-time clock, which counts on through a suspend.
std::int64_t monotonic_ms() {
    timespec now;
    clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

std::uint32_t read_timer_ticks() {
    SimState state;
    load_watched_state(&state);
    return timer_ticks_at(host_now() + state.system_offset);
}

const char* platform_problem() {
    const char* path = state_path();
    if (path == nullptr || *path == '\0') return "VOK_SIM_STATE names no state file";
    return nullptr;
}
