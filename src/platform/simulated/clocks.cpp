// The simulated clocks of vok-sim: both are the host's CLOCK_REALTIME plus
// an offset kept in its state file (state_file.h), and every service reads
// the file afresh, or as the clock watch last saw it.
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string>

#include "platform/common/floor_division.h"
#include "platform/common/host_time.h"
#include "platform/common/rtc_follow.h"
#include "platform/common/wait_sources.h"
#include "platform/platform.h"
#include "platform/rtc_driver.h"
#include "platform/simulated/state_file.h"

namespace {

EpochNs system_now(const SimState& state) { return clock_at(host_now(), state.system_offset); }

EpochNs rtc_now(const SimState& state) {
    return state.rtc_frozen ? state.rtc_frozen_at : clock_at(host_now(), state.rtc_offset);
}

// A clock read from the state as it was last seen (the system clock) or
// with the RTC's failures (the RTC), in the form a service gives.
template <typename Reading>
ServiceStatus read_clock(ServiceStatus (*load)(SimState*), EpochNs (*now)(const SimState&),
                         Reading (*reading_of)(EpochNs), Reading* out) {
    SimState state;
    ServiceStatus status = load(&state);
    if (status.outcome != ServiceOutcome::done) return status;
    *out = reading_of(now(state));
    return service_done;
}

ServiceStatus load_rtc_reading(SimState* state) { return load_rtc_state(state); }

// Whether the RTC's range of years holds the local date of `when`.
bool rtc_holds(const SimState& state, EpochNs when) {
    LocalDateFields date = local_date_fields_of(when);
    return date.year >= state.rtc_first && date.year <= state.rtc_last;
}

// How much of the RTC's second has gone just after a write of a whole
// second at `host`: the chip's own second goes on where it keeps its phase,
// begins its delay from now where it restarts, and starts afresh otherwise.
EpochNs into_second_after_write(const SimState& state, EpochNs host) {
    if (state.rtc_write_delay != 0) return ns_per_second - state.rtc_write_delay;
    if (!state.rtc_keeps_phase) return 0;
    return positive_mod(clock_at(host, state.rtc_offset), ns_per_second);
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

// vok-sim's RTC driver (rtc_driver.h): each write reads the file afresh and
// rewrites it, as a write to a real RTC stands on its own.
ServiceStatus chip_write_second(std::int64_t second, int* field) {
    SimState state;
    ServiceStatus status = load_rtc_state(&state, true);
    if (status.outcome != ServiceOutcome::done) return status;
    if (state.deny_set) return service_failed(EPERM);
    EpochNs moment;
    if (__builtin_mul_overflow(second, ns_per_second, &moment) || !rtc_holds(state, moment)) {
        return service_beyond_years;
    }
    *field = local_time_fields_of(moment).second;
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
    *field = local_time_fields_of(rtc_now(state)).second;
    return service_done;
}

// A simulated chip that keeps its phase is known to, as a driver knows the
// make of its chip; one that restarts has its delay learnt.
RtcChipFacts chip_facts() {
    SimState state;
    RtcChipFacts facts;
    if (load_rtc_state(&state).outcome == ServiceOutcome::done && state.rtc_keeps_phase) {
        facts.kind = RtcChipKind::keeps_phase;
    }
    return facts;
}

}  // namespace

ServiceStatus read_system_clock_time(LocalTimeFields* out) {
    return read_clock(load_watched_state, system_now, local_time_fields_of, out);
}

ServiceStatus read_system_clock_date(LocalDateFields* out) {
    return read_clock(load_watched_state, system_now, local_date_fields_of, out);
}

ServiceStatus read_system_clock_at(std::int64_t moment, SystemClockReading* out) {
    SimState state;
    ServiceStatus status = load_watched_state(&state);
    if (status.outcome != ServiceOutcome::done) return status;
    EpochNs then = clock_at(host_now() - (monotonic_ns() - moment), state.system_offset);
    *out = SystemClockReading{local_time_fields_of(then), local_date_fields_of(then)};
    return service_done;
}

namespace {

// The system clock's offset once stepped by `seconds`; false when it leaves
// 64 bits of nanoseconds.
bool offset_after_step(const SimState& state, std::int32_t seconds, EpochNs* out) {
    return !__builtin_add_overflow(state.system_offset, static_cast<EpochNs>(seconds) * ns_per_second, out);
}

}  // namespace

ServiceStatus read_system_clock_stepped(std::int32_t seconds, SystemClockReading* out) {
    SimState state;
    ServiceStatus status = load_state(&state);
    if (status.outcome != ServiceOutcome::done) return status;
    EpochNs offset;
    if (!offset_after_step(state, seconds, &offset)) return service_beyond_years;
    EpochNs after = clock_at(host_now(), offset);
    *out = SystemClockReading{local_time_fields_of(after), local_date_fields_of(after)};
    return service_done;
}

ServiceStatus set_system_clock(const LocalTimeFields* time, const LocalDateFields* date, std::int64_t as_of) {
    SimState state;
    ServiceStatus status = load_state(&state);
    if (status.outcome != ServiceOutcome::done) return status;
    // A time given is the time at `as_of`, on the date the clock showed
    // then; a date alone keeps the time of day running.
    EpochNs host = host_now();
    if (time != nullptr) host -= monotonic_ns() - as_of;
    EpochNs wanted;
    ServiceOutcome outcome = moment_after_set(clock_at(host, state.system_offset), time, date, &wanted);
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
    if (!offset_after_step(state, seconds, &offset)) return service_beyond_years;
    if (state.deny_set) return service_failed(EPERM);
    replace_key(&state, "system_offset_ns", offset);
    return save_state(state);
}

namespace {

// The state file as an RTC service finds it; fails as Linux does without a
// device.
ServiceStatus chip_open() {
    SimState state;
    return load_rtc_state(&state);
}

ServiceStatus chip_read(RtcFields* out) { return read_clock(load_rtc_reading, rtc_now, rtc_fields_of_moment, out); }

ServiceStatus chip_write(const RtcFields& wanted, FieldsGiven given) {
    if (!rtc_fields_name_a_moment(wanted, given)) return service_refused;
    LocalTimeFields wanted_time{wanted.hour, wanted.minute, wanted.second, 0};
    LocalDateFields wanted_date{wanted.year, wanted.month, wanted.day, 0};
    SimState state;
    ServiceStatus status = load_rtc_state(&state, true);
    if (status.outcome != ServiceOutcome::done) return status;
    EpochNs host = host_now();
    EpochNs moment;
    // A time is written as a whole second, which the chip takes as it takes
    // any write; a date alone keeps the RTC's time of day.
    ServiceOutcome outcome = moment_after_set(rtc_now(state), given.time ? &wanted_time : nullptr,
                                              given.date ? &wanted_date : nullptr, &moment);
    if (outcome != ServiceOutcome::done) return status_of(outcome);
    if (given.time && !state.rtc_frozen) moment += into_second_after_write(state, host);
    if (!rtc_holds(state, moment)) return service_beyond_years;
    return set_rtc(&state, moment, host);
}

// The simulated RTC's update interrupt comes just past its edge, as a real
// chip's own does: a wait ends then, or after a second at most (an RTC that
// stands still).  Another process that rewrites the state file meanwhile
// (resets the RTC, stops it) ends the wait at once, and the read after it
// sees what it did, as on a real chip.
constexpr EpochNs sim_interrupt_after_edge = 200'000;
constexpr EpochNs sim_longest_wait = ns_per_second;

// The driver's own watch on the state file's directory, made once for the
// file and kept (closing an inotify descriptor can take the kernel
// milliseconds), and emptied of the events that came before a wait: the
// run's own writes among them.  A process that names another state file
// (the tests, one file a test) has it made again.
struct RewriteWatch {
    int fd = -1;
    std::string path;
};

RewriteWatch rewrite_watch;

ServiceStatus empty_rewrite_watch(int* fd) {
    const char* named = state_path();
    std::string path = named != nullptr ? named : "";
    if (rewrite_watch.fd >= 0 && rewrite_watch.path != path) {
        close(rewrite_watch.fd);
        rewrite_watch.fd = -1;
    }
    if (rewrite_watch.fd < 0) {
        rewrite_watch.fd = open_state_directory_watch(nullptr);
        if (rewrite_watch.fd < 0) return service_failed(errno);
        rewrite_watch.path = path;
    }
    alignas(inotify_event) char events[4096];
    for (;;) {
        if (read(rewrite_watch.fd, events, sizeof events) >= 0) continue;
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return service_failed(errno);
        break;
    }
    *fd = rewrite_watch.fd;
    return service_done;
}

ServiceStatus chip_wait_edge(std::int64_t until, RtcWaitTerms terms, RtcEdgeWake* wake) {
    SimState state;
    ServiceStatus status = load_rtc_state(&state);
    std::int64_t now = monotonic_ns();
    *wake = RtcEdgeWake{RtcWaitEnd::read_again, false, now};
    if (status.outcome != ServiceOutcome::done) return status;
    EpochNs wait = sim_longest_wait;
    bool to_edge = false;
    if (!state.rtc_frozen) {
        EpochNs edge = ns_per_second - positive_mod(rtc_now(state), ns_per_second) + sim_interrupt_after_edge;
        to_edge = edge <= wait;
        if (to_edge) wait = edge;
    }
    if (wait > until - now) {
        wait = until > now ? until - now : 0;
        to_edge = false;
    }
    // The caller's own watch on the file, where it has one (the clock
    // watch's), or the driver's, emptied of what came before this wait.
    int rewrites = terms.set_fd;
    if (rewrites < 0) {
        status = empty_rewrite_watch(&rewrites);
        if (status.outcome != ServiceOutcome::done) return status;
    }
    WaitSource source;
    status = await_wait_source_until(rewrites, -1, now + wait, terms.console, &source);
    wake->at = monotonic_ns();
    if (status.outcome != ServiceOutcome::done) return status;
    if (source == WaitSource::key) {
        wake->end = RtcWaitEnd::key;
    } else if (source == WaitSource::clock_set) {
        if (rewrites == terms.set_fd) wake->end = RtcWaitEnd::clock_set;
    } else if (to_edge) {
        wake->end = RtcWaitEnd::edge;
        wake->at_edge = true;
    }
    return service_done;
}

void chip_close() {}

// A chip that neither keeps its phase nor restarts after a delay takes a
// write to the nanosecond: it is put at the system clock's moment at once.
ServiceStatus chip_follow_exactly(bool* followed) {
    *followed = false;
    SimState state;
    ServiceStatus status = load_rtc_state(&state, true);
    if (status.outcome != ServiceOutcome::done) return status;
    if (state.deny_set) return service_failed(EPERM);
    if (state.rtc_keeps_phase || state.rtc_write_delay != 0) return service_done;
    *followed = true;
    return follow_exactly(&state);
}

const RtcDriver simulated_chip{chip_open,      chip_read,  chip_write, chip_read_second_field, chip_write_second,
                               chip_wait_edge, chip_facts, chip_close, chip_follow_exactly};

}  // namespace

const RtcDriver& rtc_driver() { return simulated_chip; }

std::int64_t system_less_monotonic_ns() {
    SimState state;
    load_watched_state(&state);
    return host_now() - monotonic_ns() + state.system_offset;
}

std::uint32_t read_timer_ticks() {
    SimState state;
    load_watched_state(&state);
    return timer_ticks_at(system_now(state));
}

// The simulated clocks read no file of the host's.
HostRemark take_host_remark() { return HostRemark{nullptr, ""}; }
