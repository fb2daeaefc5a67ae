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
//     rtc_busy=1                 another program holds the RTC device (EBUSY)
//     rtc_first_year=<year>      the RTC holds no earlier year, as a real
//     rtc_last_year=<year>       driver's range (1800..2199 without them)
//
// and for the RTC's follow of the system clock, which without them takes
// the system clock's moment to the nanosecond in the same rewrite of the
// file, two kinds of real chip (see rtc_follow.h), met through the same
// algorithm as the real backend's, in the host's time:
//
//     rtc_keeps_phase=1          a write keeps the phase of the RTC's second
//     rtc_write_delay_ns=<ns>    a write begins a new second this long
//                                after it (1 ns to 1 s)
//
// Empty lines and lines that begin with '#' are comments.  A line that is
// none of these, a NUL byte, a value that is not a whole signed 64-bit
// number, or an offset that takes a clock out of 64 bits of nanoseconds
// makes the file unusable: vok-sim then refuses to start and names the line.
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
#include "platform/rtc_follow.h"
#include "platform/wait_sources.h"

namespace {

// The years the simulated RTC holds.  Its offset from the host's clock must
// fit 64 bits of nanoseconds (some 292 years either way), and a range of
// whole centuries is easy to test at its edges.
constexpr std::uint16_t rtc_first_year = 1800;
constexpr std::uint16_t rtc_last_year = 2199;

struct SimState {
    std::vector<std::string> lines;  // the file as read, one entry a line
    EpochNs system_offset = 0;
    EpochNs rtc_offset = 0;
    bool rtc_frozen = false;
    EpochNs rtc_frozen_at = 0;
    bool rtc_missing = false;
    bool deny_set = false;
    bool rtc_busy = false;
    EpochNs rtc_first = rtc_first_year;
    EpochNs rtc_last = rtc_last_year;
    bool rtc_keeps_phase = false;
    EpochNs rtc_write_delay = 0;  // 0: the chip takes a write to the nanosecond
};

struct ClockWatch {
    int set_fd = -1;       // inotify on the state file's directory
    int deadline_fd = -1;  // the deadline of the wait, on the host's clock
    std::string name;      // the state file's name in that directory
    // The state read last, which serves the reads of the clocks for as long
    // as nothing has happened in the directory since.
    bool state_known = false;
    SimState state;
    // The system clock's offset read while no set was pending, and where
    // the clock would be without the set last reported (clock_before_set).
    EpochNs unset_offset = 0;
    EpochNs before_set = 0;
    bool set_pending = false;  // taken from set_fd, not yet reported
};

ClockWatch clock_watch;

EpochNs host_now() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<EpochNs>(now.tv_sec) * ns_per_second + now.tv_nsec;
}

const char* state_path() { return std::getenv("VOK_SIM_STATE"); }

// Why the state file cannot be used, kept for platform_problem.
char state_problem[768];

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

// A missing file means both offsets 0; an unreadable or malformed one is a
// failure, with the reason in state_problem.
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

// The key's first line takes the new value and any later ones go, since
// the last line of a key is the one a load believes.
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

// The clocks a few moments after the state was loaded; the load made sure
// that the sums fit, and a run lasts seconds, not centuries.
EpochNs clock_at(EpochNs host, EpochNs offset) {
    EpochNs sum;
    return __builtin_add_overflow(host, offset, &sum) ? (offset < 0 ? INT64_MIN : INT64_MAX) : sum;
}

EpochNs system_now(const SimState& state) { return clock_at(host_now(), state.system_offset); }

EpochNs rtc_now(const SimState& state) {
    return state.rtc_frozen ? state.rtc_frozen_at : clock_at(host_now(), state.rtc_offset);
}

ServiceStatus status_of(ServiceOutcome outcome) { return ServiceStatus{outcome, 0}; }

// Loads the state for an RTC service; fails as Linux does without a device.
// A set reads the file afresh, since it writes back every line.
ServiceStatus load_rtc_state(SimState* state, bool for_set = false) {
    ServiceStatus status = for_set ? load_state(state) : load_watched_state(state);
    if (status.outcome != ServiceOutcome::done) return status;
    if (state->rtc_missing) return service_failed(ENOENT);
    return state->rtc_busy ? service_failed(EBUSY) : service_done;
}

// Whether the RTC's range of years holds the local date of `when`.
bool rtc_holds(const SimState& state, EpochNs when) {
    DosDate date = dos_date_of_moment(when);
    return date.year >= state.rtc_first && date.year <= state.rtc_last;
}

// How much of the RTC's second has gone just after a write of a whole
// second at `host`: the chip's own second goes on where it keeps its phase,
// begins its delay from now where it restarts, and starts afresh otherwise.
EpochNs into_second_after_write(const SimState& state, EpochNs host) {
    if (state.rtc_write_delay != 0) return ns_per_second - state.rtc_write_delay;
    if (!state.rtc_keeps_phase) return 0;
    EpochNs into = clock_at(host, state.rtc_offset) % ns_per_second;
    return into < 0 ? into + ns_per_second : into;
}

ServiceStatus set_rtc(SimState* state, EpochNs wanted, EpochNs host_then) {
    if (state->deny_set) return service_failed(EPERM);
    if (state->rtc_frozen) {
        replace_key(state, "rtc_frozen_ns", wanted);
    } else {
        EpochNs offset;
        if (__builtin_sub_overflow(wanted, host_then, &offset)) return service_beyond_years;
        replace_key(state, "rtc_offset_ns", offset);
    }
    return save_state(*state);
}

// The RTC of a chip that takes a write to the nanosecond: put at the system
// clock's moment, in the same rewrite of the file, or not at all.
ServiceStatus follow_exactly(SimState* state) {
    EpochNs host = host_now();
    EpochNs wanted = clock_at(host, state->system_offset);
    if (!rtc_holds(*state, wanted)) return service_beyond_years;
    EpochNs offset;
    if (state->rtc_frozen) {
        replace_key(state, "rtc_frozen_ns", wanted);
    } else if (__builtin_sub_overflow(wanted, host, &offset)) {
        return service_beyond_years;
    } else {
        replace_key(state, "rtc_offset_ns", offset);
    }
    return save_state(*state);
}

// The simulated chips under the follow: each write reads the file afresh
// and rewrites it, as a write to a real RTC stands on its own.
ServiceStatus chip_write_second(std::int64_t second, int* field) {
    SimState state;
    ServiceStatus status = load_rtc_state(&state, true);
    if (status.outcome != ServiceOutcome::done) return status;
    if (state.deny_set) return service_failed(EPERM);
    EpochNs moment;
    if (__builtin_mul_overflow(second, ns_per_second, &moment) || !rtc_holds(state, moment)) {
        return service_beyond_years;
    }
    *field = dos_time_of_moment(moment).second;
    if (state.rtc_frozen) {
        replace_key(&state, "rtc_frozen_ns", moment);
        return save_state(state);
    }
    EpochNs host = host_now();
    replace_key(&state, "rtc_offset_ns", moment + into_second_after_write(state, host) - host);
    return save_state(state);
}

ServiceStatus chip_read_second_field(int* field) {
    SimState state;
    ServiceStatus status = load_rtc_state(&state);
    if (status.outcome != ServiceOutcome::done) return status;
    *field = dos_time_of_moment(rtc_now(state)).second;
    return service_done;
}

// Sleeps to just past the RTC's next second, as an update interrupt would
// wake a reader, or to `until` (monotonic), or for a twentieth of a second
// at most, not to miss another process resetting the clock for good.
ServiceStatus chip_await_update(std::int64_t until, bool* interrupted) {
    *interrupted = false;
    SimState state;
    ServiceStatus status = load_rtc_state(&state);
    if (status.outcome != ServiceOutcome::done) return status;
    EpochNs wait = 50'000'000;
    bool to_edge = false;
    if (!state.rtc_frozen) {
        EpochNs into_second = rtc_now(state) % ns_per_second;
        if (into_second < 0) into_second += ns_per_second;
        EpochNs edge = ns_per_second - into_second + 200'000;
        to_edge = edge < wait;
        if (to_edge) wait = edge;
    }
    std::int64_t now = monotonic_ns();
    if (now + wait > until) {
        wait = until - now;
        to_edge = false;
    }
    sleep_until_ns(now + wait);
    *interrupted = to_edge;
    return service_done;
}

std::int64_t chip_system_less_monotonic() {
    SimState state;
    load_watched_state(&state);
    return host_now() - monotonic_ns() + state.system_offset;
}

const RtcFollowHooks chip_hooks{chip_write_second,          chip_read_second_field, chip_await_update,
                                chip_system_less_monotonic, monotonic_ns,           sleep_until_ns};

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
    *out = dos_time_of_moment(system_now(state));
    return service_done;
}

ServiceStatus dos_get_system_date(DosDate* out) {
    SimState state;
    ServiceStatus status = load_watched_state(&state);
    if (status.outcome != ServiceOutcome::done) return status;
    *out = dos_date_of_moment(system_now(state));
    return service_done;
}

ServiceStatus dos_get_system_clock_at(std::int64_t moment, DosTime* time, DosDate* date) {
    SimState state;
    ServiceStatus status = load_watched_state(&state);
    if (status.outcome != ServiceOutcome::done) return status;
    EpochNs then = clock_at(host_now() - (monotonic_ns() - moment), state.system_offset);
    *time = dos_time_of_moment(then);
    *date = dos_date_of_moment(then);
    return service_done;
}

ServiceStatus dos_set_system_clock(const DosTime* time, const DosDate* date, std::int64_t as_of) {
    if (time != nullptr && !dos_accepts_time(*time)) return service_refused;
    SimState state;
    ServiceStatus status = load_state(&state);
    if (status.outcome != ServiceOutcome::done) return status;
    // A time given is the time at `as_of`, on the date the clock showed
    // then; a date alone keeps the time of day running.
    EpochNs host = host_now();
    if (time != nullptr) host -= monotonic_ns() - as_of;
    EpochNs wanted;
    ServiceOutcome outcome = moment_after_dos_set(clock_at(host, state.system_offset), time, date, &wanted);
    if (outcome != ServiceOutcome::done) return status_of(outcome);
    if (state.deny_set) return service_failed(EPERM);
    EpochNs offset;
    if (__builtin_sub_overflow(wanted, host, &offset)) return service_beyond_years;
    replace_key(&state, "system_offset_ns", offset);
    return save_state(state);
}

ServiceStatus step_system_clock(std::int32_t seconds) {
    SimState state;
    ServiceStatus status = load_state(&state);
    if (status.outcome != ServiceOutcome::done) return status;
    EpochNs offset;
    if (__builtin_add_overflow(state.system_offset, static_cast<EpochNs>(seconds) * ns_per_second, &offset)) {
        return service_beyond_years;
    }
    DosDate after = dos_date_of_moment(clock_at(host_now(), offset));
    if (after.year < dos_first_year || after.year > dos_last_year) return service_beyond_years;
    if (state.deny_set) return service_failed(EPERM);
    replace_key(&state, "system_offset_ns", offset);
    return save_state(state);
}

ServiceStatus rtc_follow_system_clock() {
    SimState state;
    ServiceStatus status = load_rtc_state(&state, true);
    if (status.outcome != ServiceOutcome::done) return status;
    if (state.deny_set) return service_failed(EPERM);
    if (!state.rtc_keeps_phase && state.rtc_write_delay == 0) return follow_exactly(&state);
    RtcFollowReport report;
    return follow_system_clock(chip_hooks, &report);
}

ServiceStatus bios_read_rtc_time(RtcTimeRegisters* out) {
    SimState state;
    ServiceStatus status = load_rtc_state(&state);
    if (status.outcome != ServiceOutcome::done) return status;
    *out = time_registers_of_moment(rtc_now(state));
    return service_done;
}

ServiceStatus bios_read_rtc_date(RtcDateRegisters* out) {
    SimState state;
    ServiceStatus status = load_rtc_state(&state);
    if (status.outcome != ServiceOutcome::done) return status;
    *out = date_registers_of_moment(rtc_now(state));
    return service_done;
}

ServiceStatus bios_set_rtc_clock(const RtcTimeRegisters* time, const RtcDateRegisters* date) {
    DosTime wanted_time;
    DosDate wanted_date;
    if (time != nullptr && !dos_time_of_registers(*time, &wanted_time)) return service_refused;
    if (date != nullptr && !dos_date_of_registers(*date, &wanted_date)) return service_refused;
    SimState state;
    ServiceStatus status = load_rtc_state(&state, true);
    if (status.outcome != ServiceOutcome::done) return status;
    EpochNs host = host_now();
    EpochNs wanted;
    // A time is written as a whole second, which the chip takes as it takes
    // any write; a date alone keeps the RTC's time of day.
    ServiceOutcome outcome = moment_after_set(rtc_now(state), time != nullptr ? &wanted_time : nullptr,
                                              date != nullptr ? &wanted_date : nullptr, &wanted);
    if (outcome != ServiceOutcome::done) return status_of(outcome);
    if (time != nullptr && !state.rtc_frozen) wanted += into_second_after_write(state, host);
    if (!rtc_holds(state, wanted)) return service_beyond_years;
    return set_rtc(&state, wanted, host);
}

ServiceStatus rtc_await_update(int limit_ms) {
    SimState state;
    ServiceStatus status = load_rtc_state(&state);
    if (status.outcome != ServiceOutcome::done) return status;
    // Sleep to just before the RTC's next second, and then to just past it,
    // as reading every millisecond would place it; but never long enough to
    // miss another process resetting the clock for good.
    EpochNs wait = 50'000'000;
    if (!state.rtc_frozen) {
        EpochNs into_second = rtc_now(state) % ns_per_second;
        if (into_second < 0) into_second += ns_per_second;
        EpochNs to_edge = ns_per_second - into_second;
        to_edge = to_edge > 1'000'000 ? to_edge - 500'000 : to_edge + 200'000;
        if (to_edge < wait) wait = to_edge;
    }
    EpochNs limit = static_cast<EpochNs>(limit_ms) * 1'000'000;
    if (wait > limit) wait = limit;
    timespec pause{static_cast<std::time_t>(wait / ns_per_second), static_cast<long>(wait % ns_per_second)};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
    return service_done;
}

namespace {

// As on Linux: the offset changes only when the state file is rewritten,
// so it is taken when the watch opens and after each set reported; one
// read while a set was pending may hold that set, so the one before stays.
ServiceStatus renew_unset_offset() {
    SimState state;
    ServiceStatus status = load_watched_state(&state);
    if (status.outcome != ServiceOutcome::done) return status;
    bool pending;
    status = take_clock_set(&pending);
    if (status.outcome != ServiceOutcome::done) return status;
    if (pending) {
        clock_watch.set_pending = true;
    } else {
        clock_watch.unset_offset = state.system_offset;
    }
    return service_done;
}

}  // namespace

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
    // A rewrite between the watch's start and its first reading is older
    // than the watch's first word: it is taken into the reading.
    do {
        clock_watch.set_pending = false;
        ServiceStatus status = renew_unset_offset();
        if (status.outcome != ServiceOutcome::done) {
            clock_watch_close();
            return status;
        }
    } while (clock_watch.set_pending);
    return service_done;
}

void clock_watch_close() {
    if (clock_watch.set_fd < 0) return;
    close(clock_watch.set_fd);
    close(clock_watch.deadline_fd);
    clock_watch = ClockWatch{};
}

namespace {

ServiceStatus await_simulated_event(WaitDeadline deadline, std::uint32_t ticks, WaitEnd* out) {
    if (deadline == WaitDeadline::none) {
        return await_key_set_or_deadline(clock_watch.set_fd, -1, take_clock_set, out);
    }
    SimState state;
    ServiceStatus status = deadline == WaitDeadline::rtc_second ? load_rtc_state(&state) : load_watched_state(&state);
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
    return await_key_set_or_deadline(clock_watch.set_fd, clock_watch.deadline_fd, take_clock_set, out);
}

}  // namespace

ServiceStatus await_clock_event(WaitDeadline deadline, std::uint32_t ticks, WaitEnd* out) {
    ServiceStatus status = clock_watch_open();
    if (status.outcome != ServiceOutcome::done) return status;
    if (clock_watch.set_pending) {
        clock_watch.set_pending = false;
        *out = WaitEnd::clock_set;
    } else {
        status = await_simulated_event(deadline, ticks, out);
        if (status.outcome != ServiceOutcome::done) return status;
    }
    if (*out != WaitEnd::clock_set) return service_done;
    clock_watch.before_set = host_now() + clock_watch.unset_offset;
    return renew_unset_offset();
}

ClockBeforeSet clock_before_set() {
    return ClockBeforeSet{dos_time_of_moment(clock_watch.before_set), dos_date_of_moment(clock_watch.before_set),
                          timer_ticks_at(clock_watch.before_set)};
}

std::uint32_t read_timer_ticks() {
    SimState state;
    load_watched_state(&state);
    return timer_ticks_at(system_now(state));
}

// The simulated clocks read no file of the host's.
HostRemark take_host_remark() { return HostRemark{nullptr, ""}; }

const char* platform_problem() {
    const char* path = state_path();
    if (path == nullptr || *path == '\0') return "VOK_SIM_STATE names no state file";
    SimState state;
    if (load_state(&state).outcome != ServiceOutcome::done) return state_problem;
    return nullptr;
}
