// The system clock of a Linux machine: CLOCK_REALTIME, read, set in one
// step of the kernel's clock, and counted in ticks since local midnight.
#include <sys/timex.h>

#include <cerrno>
#include <ctime>

#include "platform/common/host_time.h"
#include "platform/common/rtc_follow.h"
#include "platform/linux/kernel_clocks.h"
#include "platform/platform.h"

namespace {

// The system clock moved by `step_ns`, whenever the kernel takes it.
ServiceStatus step_realtime(EpochNs step_ns) {
    EpochNs step = step_ns / 1000;
    EpochNs rest = step_ns % 1000;
    if (rest < 0) {
        rest += 1000;
        step -= 1;
    }
    if (rest >= 500) step += 1;
    // Floor division keeps the fraction positive, as the kernel wants it.
    EpochNs seconds = step / 1'000'000;
    EpochNs fraction = step % 1'000'000;
    if (fraction < 0) {
        fraction += 1'000'000;
        seconds -= 1;
    }
    timex change{};
    change.modes = ADJ_SETOFFSET;
    change.time.tv_sec = static_cast<decltype(change.time.tv_sec)>(seconds);
    change.time.tv_usec = static_cast<decltype(change.time.tv_usec)>(fraction);
    if (clock_adjtime(CLOCK_REALTIME, &change) < 0) return service_failed(errno);
    return service_done;
}

// The system clock set to show `wanted` at the moment `meant` of the
// boot-time clock (monotonic_ns), in one step.  The step goes to the
// kernel as an offset from the clock as it stands (ADJ_SETOFFSET) rather than as a moment to show: a moment is late
// by however long vok is held up between working it out and the kernel
// taking it, which a busy machine makes tens of milliseconds, while an
// offset is the same whenever it is taken.  The kernel refuses what
// clock_settime would refuse, with the same errors.
ServiceStatus set_realtime(EpochNs wanted, EpochNs meant) {
    // In microseconds: ADJ_NANO would leave STA_NANO set in the kernel's
    // clock discipline for every program that reads it after.
    return step_realtime((wanted - meant) - realtime_less(CLOCK_BOOTTIME));
}

// Where a set of the system clock takes it, as the moment `*wanted` that the
// clock is to show at the moment `*meant` of the boot-time clock.  A time
// given is the time at `as_of`, on the date the clock showed then.  A date
// alone keeps the time of day to the nanosecond, running from when the
// clock was read.
ServiceOutcome decide_system_set(const LocalTimeFields* time, const LocalDateFields* date, std::int64_t as_of,
                                 EpochNs* wanted, EpochNs* meant) {
    if (time != nullptr) {
        *meant = as_of;
        return moment_after_set(as_of + realtime_less(CLOCK_BOOTTIME), time, date, wanted);
    }
    // The clock's reading is taken at the very moment `*meant`, from the
    // offset between the two clocks: a preemption between two separate
    // reads would be carried into the time of day.
    EpochNs offset = realtime_less(CLOCK_BOOTTIME);
    *meant = monotonic_ns();
    EpochNs now = *meant + offset;
    ServiceOutcome outcome = moment_after_set(now, time, date, wanted);
    if (outcome != ServiceOutcome::done) return outcome;
    // A date set in the last moments of a day would carry the time of day
    // over local midnight while the target is worked out, and the clock
    // would land on the day after the one asked for.  Once midnight has
    // passed, the new day's time of day is the one to keep.
    EpochNs later_meant = monotonic_ns();
    EpochNs later = later_meant + offset;
    if (local_date_fields_of(later).day == local_date_fields_of(now).day) return outcome;
    *meant = later_meant;
    return moment_after_set(later, time, date, wanted);
}

}  // namespace

EpochNs nanoseconds_of(const timespec& value) {
    return static_cast<EpochNs>(value.tv_sec) * ns_per_second + value.tv_nsec;
}

EpochNs clock_now(clockid_t clock) {
    timespec now;
    clock_gettime(clock, &now);
    return nanoseconds_of(now);
}

// The system clock less another of the kernel's clocks, read between two
// reads of the other that lie close together, so that a preemption between
// the two clocks' reads does not end up in it.
EpochNs realtime_less(clockid_t other) {
    EpochNs best_span = INT64_MAX;
    EpochNs offset = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        EpochNs before = clock_now(other);
        EpochNs realtime = clock_now(CLOCK_REALTIME);
        EpochNs after = clock_now(other);
        if (after - before < best_span) {
            best_span = after - before;
            offset = realtime - (before + (after - before) / 2);
        }
        if (best_span < 20'000) break;
    }
    return offset;
}

ServiceStatus read_system_clock_time(LocalTimeFields* out) {
    *out = local_time_fields_of(clock_now(CLOCK_REALTIME));
    return service_done;
}

ServiceStatus read_system_clock_date(LocalDateFields* out) {
    *out = local_date_fields_of(clock_now(CLOCK_REALTIME));
    return service_done;
}

ServiceStatus read_system_clock_at(std::int64_t moment, SystemClockReading* out) {
    EpochNs then = moment + realtime_less(CLOCK_BOOTTIME);
    *out = SystemClockReading{local_time_fields_of(then), local_date_fields_of(then)};
    return service_done;
}

ServiceStatus read_system_clock_stepped(std::int32_t seconds, SystemClockReading* out) {
    EpochNs after;
    if (__builtin_add_overflow(clock_now(CLOCK_REALTIME), static_cast<EpochNs>(seconds) * ns_per_second, &after)) {
        return service_beyond_years;
    }
    *out = SystemClockReading{local_time_fields_of(after), local_date_fields_of(after)};
    return service_done;
}

ServiceStatus set_system_clock(const LocalTimeFields* time, const LocalDateFields* date, std::int64_t as_of) {
    EpochNs wanted, meant;
    ServiceOutcome outcome = decide_system_set(time, date, as_of, &wanted, &meant);
    if (outcome != ServiceOutcome::done) return status_of(outcome);
    return set_realtime(wanted, meant);
}

ServiceStatus step_system_clock(std::int32_t seconds) {
    EpochNs step = static_cast<EpochNs>(seconds) * ns_per_second;
    EpochNs after;
    if (__builtin_add_overflow(clock_now(CLOCK_REALTIME), step, &after)) return service_beyond_years;
    return step_realtime(step);
}

std::int64_t system_less_monotonic_ns() { return realtime_less(CLOCK_BOOTTIME); }

std::uint32_t read_timer_ticks() { return timer_ticks_at(clock_now(CLOCK_REALTIME)); }

const char* platform_problem() { return nullptr; }
