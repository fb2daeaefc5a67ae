// The clocks of a Linux machine: CLOCK_REALTIME as the system clock and the
// kernel's RTC device as the RTC.
//
// The RTC device is opened on first use and kept while the run works with
// the RTC, so that a run which has begun with it cannot lose it halfway
// (between meeting its second and following a set of the system clock,
// say) to another program, and
// the running clock of -ct reads it every second without an open and close.
// The kernel lets only one process hold it at a time, so it is closed again
// as soon as the run waits for anything else: the running clock and the
// update monitor on the system clock never hold it.
//
// Waiting for a new RTC second uses the kernel's update interrupt, with a
// read of the RTC at least every millisecond (see read_slice_ms).  The RTC's
// follow of a set of the system clock (rtc_follow.h) wakes on the interrupt
// alone, and reads every millisecond only just around an edge it expects.
// Setting VOK_RTC_NO_UIE=1 in the environment makes the backend act as if
// the RTC had no update interrupt, so that the fallback (short sleeps
// between reads) can be tested on a machine whose RTC has one.
//
// Sets of the system clock are seen on a timerfd armed with
// TFD_TIMER_CANCEL_ON_SET far in the future: the kernel cancels it, and so
// makes it readable, whenever anyone sets CLOCK_REALTIME.  It is armed once
// and again only after a set, so that no set falls between two waits.
#include <fcntl.h>
#include <linux/rtc.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/timex.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "fatal_error.h"
#include "platform/clock_wait.h"
#include "platform/host_time.h"
#include "platform/linux_rtc.h"
#include "platform/platform.h"
#include "platform/rtc_follow.h"
#include "platform/wait_sources.h"

namespace {

const char* const rtc_device_paths[] = {"/dev/rtc", "/dev/rtc0"};
const char* const adjtime_path = "/etc/adjtime";

// The longest wait between two reads of the RTC while a new second is
// awaited.  The update interrupt alone is not exact enough: where the kernel
// emulates it (the CMOS clock of a PC with an HPET, for one) it polls the
// RTC 64 times a second and so comes up to 16 ms late, more than the
// hundredths that -tt reports.  Reading the RTC every millisecond as well
// sees the new second within about a millisecond, interrupt or none, and
// costs a thousand short reads in the one second a wait can take.
constexpr int read_slice_ms = 1;

struct RtcDevice {
    int fd = -1;
    bool has_update_interrupt = true;
    bool update_interrupt_on = false;
    bool timescale_known = false;
    RtcTimescale timescale = RtcTimescale::utc;
};

RtcDevice rtc_device;

// What the adjtime file held that was read as best it could; empty when
// nothing.
std::string adjtime_remark;

// Without an update interrupt, the running clock of -ct reads the RTC this
// often; it shows the RTC's new second this late at most.
constexpr int rtc_fallback_slice_ms = 10;

struct ClockWatch {
    int set_fd = -1;       // cancelled by a set of the clock
    int deadline_fd = -1;  // the deadline of the wait
    // CLOCK_REALTIME less CLOCK_BOOTTIME, read while no set was pending:
    // what the system clock keeps for as long as nobody sets it.
    EpochNs unset_offset = 0;
    EpochNs before_set = 0;    // the moment clock_before_set reports
    bool set_pending = false;  // taken from set_fd, not yet reported
};

ClockWatch clock_watch;

// Far beyond any date a clock of vok can show; the kernel keeps it as it is.
constexpr EpochNs set_watch_moment = (EpochNs{1} << 33) * ns_per_second;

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

// The system clock set to show `wanted` at the moment `meant` of the
// boot-time clock (monotonic_ns), in one step.  The step goes to the kernel as an offset from the clock as it
// stands (ADJ_SETOFFSET) rather than as a moment to show: a moment is late
// by however long vok is held up between working it out and the kernel
// taking it, which a busy machine makes tens of milliseconds, while an
// offset is the same whenever it is taken.  The kernel refuses what
// clock_settime would refuse, with the same errors.
ServiceStatus step_realtime(EpochNs step_ns);

ServiceStatus set_realtime(EpochNs wanted, EpochNs meant) {
    // In microseconds: ADJ_NANO would leave STA_NANO set in the kernel's
    // clock discipline for every program that reads it after.
    return step_realtime((wanted - meant) - realtime_less(CLOCK_BOOTTIME));
}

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

// The RTC is the one /dev/rtc names, and /dev/rtc0 where there is no such
// name.  udev links /dev/rtc to the RTC the kernel set the system clock
// from at boot, and a board whose real RTC is not the first has it point
// there instead (a udev rule, see the manual page), which every user and
// every service of the machine then shares; vok takes no setting of its own
// for it.
ServiceStatus open_rtc_device() {
    if (rtc_device.fd >= 0) return service_done;
    int missing = ENOENT;
    for (const char* path : rtc_device_paths) {
        // RTC_SET_TIME asks for CAP_SYS_TIME, not for a descriptor open for
        // writing, so one read-only descriptor serves every service.
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            rtc_device.fd = fd;
            const char* no_interrupt = std::getenv("VOK_RTC_NO_UIE");
            if (no_interrupt != nullptr && std::strcmp(no_interrupt, "1") == 0) {
                rtc_device.has_update_interrupt = false;
            }
            return service_done;
        }
        // A device node without a driver behind it counts as no device.
        if (errno != ENOENT && errno != ENODEV && errno != ENXIO) return service_failed(errno);
        missing = errno;
        // A link names the RTC the machine was told to use: when that one is
        // gone (an add-on unplugged, its driver not loaded), reading or
        // setting another in its place would be the very mistake the link
        // is there to prevent.
        struct stat entry;
        if (lstat(path, &entry) == 0 && S_ISLNK(entry.st_mode)) {
            ServiceStatus failure = service_failed(missing);
            failure.file = path;
            return failure;
        }
    }
    return service_failed(missing);
}

// Turning the update interrupt off is the kernel's business on close.
void close_rtc_device() {
    if (rtc_device.fd < 0) return;
    close(rtc_device.fd);
    rtc_device.fd = -1;
    rtc_device.update_interrupt_on = false;
}

// Turns the update interrupt on unless it is on or the RTC has none.
ServiceStatus switch_update_interrupt_on() {
    if (!rtc_device.has_update_interrupt || rtc_device.update_interrupt_on) return service_done;
    if (ioctl(rtc_device.fd, RTC_UIE_ON, 0) == 0) {
        rtc_device.update_interrupt_on = true;
    } else if (errno == EINVAL || errno == ENOTTY) {
        // EINVAL: the RTC has no update interrupt and the kernel does not
        // emulate one; ENOTTY: the driver knows no such request.  Either
        // way it will not have one later in this run.
        rtc_device.has_update_interrupt = false;
    } else if (errno != EINTR) {
        return service_failed(errno);
    }
    return service_done;
}

// The RTC's fields as the kernel has them, and what they count in.
ServiceStatus read_rtc_fields(rtc_time* fields, RtcTimescale* scale) {
    ServiceStatus status = open_rtc_device();
    if (status.outcome != ServiceOutcome::done) return status;
    if (!rtc_device.timescale_known) {
        std::string unrecognised;
        status = read_adjtime_timescale(adjtime_path, &rtc_device.timescale, &unrecognised);
        if (status.outcome != ServiceOutcome::done) return status;
        rtc_device.timescale_known = true;
        if (!unrecognised.empty()) {
            adjtime_remark = "its third line, \"" + shown_name(unrecognised.c_str()) +
                             "\", is neither UTC nor LOCAL: the RTC is taken to keep UTC";
        }
    }
    *scale = rtc_device.timescale;
    *fields = rtc_time{};
    while (ioctl(rtc_device.fd, RTC_RD_TIME, fields) != 0) {
        if (errno != EINTR) return service_failed(errno);
    }
    return service_done;
}

// The fields a set of the time alone or the date alone builds on.  RTC
// contents that are no date and time (a flat battery, a CMOS that another
// system wrote) make RTC_RD_TIME fail with EINVAL, and the RTC must still
// take a set, or nothing could ever mend it: the system clock, in the RTC's
// timescale, then stands in for the fields the set does not replace.
ServiceStatus read_rtc_fields_to_replace(rtc_time* fields, RtcTimescale* scale) {
    ServiceStatus status = read_rtc_fields(fields, scale);
    if (status.outcome != ServiceOutcome::failed || status.error != EINVAL || !rtc_device.timescale_known) {
        return status;
    }
    std::time_t now = seconds_of_moment(clock_now(CLOCK_REALTIME), nullptr);
    return rtc_fields_of_seconds(now, *scale, fields) ? service_done : status;
}

ServiceStatus write_rtc_fields(const rtc_time& fields) {
    rtc_time copy = fields;
    while (ioctl(rtc_device.fd, RTC_SET_TIME, &copy) != 0) {
        if (errno != EINTR) return service_failed(errno);
    }
    return service_done;
}

// The fields have been checked to name a real date and time, so a driver
// that refuses them refuses their year: EINVAL from a driver's own check (a
// CMOS clock without a century register, say), ERANGE from the kernel's
// check of the range the driver declares.  A time of day alone can cross
// that range too, where the RTC keeps UTC and the zone is far from it.
ServiceStatus write_rtc_moment_fields(const rtc_time& fields) {
    ServiceStatus status = write_rtc_fields(fields);
    if (status.outcome == ServiceOutcome::failed && (status.error == EINVAL || status.error == ERANGE)) {
        return service_beyond_years;
    }
    return status;
}

ServiceStatus status_of(ServiceOutcome outcome) { return ServiceStatus{outcome, 0}; }

// What the RTC's follow needs of it (rtc_follow.h): whole seconds written
// in the timescale that /etc/adjtime names, its seconds field read, and
// waits on its update interrupt, or short sleeps where it has none.
ServiceStatus follow_write_second(std::int64_t second, int* field) {
    rtc_time fields;
    if (!rtc_fields_of_seconds(static_cast<std::time_t>(second), rtc_device.timescale, &fields)) {
        return service_beyond_years;
    }
    *field = fields.tm_sec;
    return write_rtc_moment_fields(fields);
}

ServiceStatus follow_read_second_field(int* field) {
    rtc_time fields;
    RtcTimescale scale;
    ServiceStatus status = read_rtc_fields(&fields, &scale);
    *field = fields.tm_sec;
    return status;
}

ServiceStatus follow_await_update(std::int64_t until, bool* interrupted) {
    *interrupted = false;
    std::int64_t left_ms = (until - monotonic_ns() + 999'999) / 1'000'000;
    if (left_ms <= 0) return service_done;
    ServiceStatus status = switch_update_interrupt_on();
    if (status.outcome != ServiceOutcome::done) return status;
    if (!rtc_device.update_interrupt_on) {
        sleep_ms(left_ms < rtc_fallback_slice_ms ? static_cast<int>(left_ms) : rtc_fallback_slice_ms);
        return service_done;
    }
    pollfd device{rtc_device.fd, POLLIN, 0};
    int ready = poll(&device, 1, left_ms > wait_limit_ms ? wait_limit_ms : static_cast<int>(left_ms));
    if (ready < 0) return errno == EINTR ? service_done : service_failed(errno);
    if (ready == 0) return service_done;
    unsigned long events;
    if (read(rtc_device.fd, &events, sizeof events) < 0) return errno == EINTR ? service_done : service_failed(errno);
    *interrupted = true;
    return service_done;
}

std::int64_t follow_system_less_monotonic() { return realtime_less(CLOCK_BOOTTIME); }

const RtcFollowHooks follow_hooks{follow_write_second, follow_read_second_field,
                                  follow_await_update, follow_system_less_monotonic,
                                  monotonic_ns,        sleep_until_ns};

}  // namespace

ServiceStatus dos_get_system_time(DosTime* out) {
    *out = dos_time_of_moment(clock_now(CLOCK_REALTIME));
    return service_done;
}

ServiceStatus dos_get_system_date(DosDate* out) {
    *out = dos_date_of_moment(clock_now(CLOCK_REALTIME));
    return service_done;
}

ServiceStatus dos_get_system_clock_at(std::int64_t moment, DosTime* time, DosDate* date) {
    EpochNs then = moment + realtime_less(CLOCK_BOOTTIME);
    *time = dos_time_of_moment(then);
    *date = dos_date_of_moment(then);
    return service_done;
}

namespace {

// Where a set of the system clock takes it, as the moment `*wanted` that the
// clock is to show at the moment `*meant` of the boot-time clock.  A time
// given is the time at `as_of`, on the date the clock showed then.  A date
// alone keeps the time of day to the nanosecond, running from when the
// clock was read.
ServiceOutcome decide_system_set(const DosTime* time, const DosDate* date, std::int64_t as_of, EpochNs* wanted,
                                 EpochNs* meant) {
    if (time != nullptr) {
        *meant = as_of;
        return moment_after_dos_set(as_of + realtime_less(CLOCK_BOOTTIME), time, date, wanted);
    }
    // The clock's reading is taken at the very moment `*meant`, from the
    // offset between the two clocks: a preemption between two separate
    // reads would be carried into the time of day.
    EpochNs offset = realtime_less(CLOCK_BOOTTIME);
    *meant = monotonic_ns();
    EpochNs now = *meant + offset;
    ServiceOutcome outcome = moment_after_dos_set(now, time, date, wanted);
    if (outcome != ServiceOutcome::done) return outcome;
    // A date set in the last moments of a day would carry the time of day
    // over local midnight while the target is worked out, and the clock
    // would land on the day after the one asked for.  Once midnight has
    // passed, the new day's time of day is the one to keep.
    EpochNs later_meant = monotonic_ns();
    EpochNs later = later_meant + offset;
    if (dos_date_of_moment(later).day == dos_date_of_moment(now).day) return outcome;
    *meant = later_meant;
    return moment_after_dos_set(later, time, date, wanted);
}

}  // namespace

ServiceStatus dos_set_system_clock(const DosTime* time, const DosDate* date, std::int64_t as_of) {
    EpochNs wanted, meant;
    ServiceOutcome outcome = decide_system_set(time, date, as_of, &wanted, &meant);
    if (outcome != ServiceOutcome::done) return status_of(outcome);
    return set_realtime(wanted, meant);
}

ServiceStatus step_system_clock(std::int32_t seconds) {
    EpochNs step = static_cast<EpochNs>(seconds) * ns_per_second;
    DosDate after = dos_date_of_moment(clock_now(CLOCK_REALTIME) + step);
    if (after.year < dos_first_year || after.year > dos_last_year) return service_beyond_years;
    return step_realtime(step);
}

ServiceStatus rtc_follow_system_clock() {
    rtc_time fields;
    RtcTimescale scale;
    // The device, and what it counts in; contents that are no date and time
    // (EINVAL) do not keep the follow from writing it right.
    ServiceStatus status = read_rtc_fields(&fields, &scale);
    if (status.outcome != ServiceOutcome::done && (status.error != EINVAL || !rtc_device.timescale_known)) {
        return status;
    }
    RtcFollowReport report;
    return follow_system_clock(follow_hooks, &report);
}

ServiceStatus bios_read_rtc_time(RtcTimeRegisters* out) {
    rtc_time fields;
    RtcTimescale scale;
    ServiceStatus status = read_rtc_fields(&fields, &scale);
    if (status.outcome != ServiceOutcome::done) return status;
    return time_registers_of_rtc_fields(fields, scale, out) ? service_done : service_failed(EINVAL);
}

ServiceStatus bios_read_rtc_date(RtcDateRegisters* out) {
    rtc_time fields;
    RtcTimescale scale;
    ServiceStatus status = read_rtc_fields(&fields, &scale);
    if (status.outcome != ServiceOutcome::done) return status;
    return date_registers_of_rtc_fields(fields, scale, out) ? service_done : service_failed(EINVAL);
}

ServiceStatus bios_set_rtc_clock(const RtcTimeRegisters* time, const RtcDateRegisters* date) {
    rtc_time current, wanted;
    RtcTimescale scale;
    ServiceStatus status = read_rtc_fields_to_replace(&current, &scale);
    if (status.outcome != ServiceOutcome::done) return status;
    ServiceOutcome outcome = rtc_fields_after_set(current, scale, time, date, &wanted);
    if (outcome != ServiceOutcome::done) return status_of(outcome);
    return write_rtc_moment_fields(wanted);
}

ServiceStatus rtc_await_update(int limit_ms) {
    ServiceStatus status = open_rtc_device();
    if (status.outcome != ServiceOutcome::done) return status;
    if (limit_ms <= 0) return service_done;
    status = switch_update_interrupt_on();
    if (status.outcome != ServiceOutcome::done) return status;
    int slice = limit_ms < read_slice_ms ? limit_ms : read_slice_ms;
    if (!rtc_device.update_interrupt_on) {
        sleep_ms(slice);
        return service_done;
    }
    // A timeout or a signal is no failure: the caller reads the RTC again and
    // decides whether the second has changed.  The interrupt stays on until
    // it comes, so that a caller still waiting is woken by it; whatever is
    // left on at the end of the run the kernel turns off on close.
    pollfd device{rtc_device.fd, POLLIN, 0};
    int ready = poll(&device, 1, slice);
    if (ready < 0) return errno == EINTR ? service_done : service_failed(errno);
    if (ready == 0) return service_done;
    unsigned long events;
    if (read(rtc_device.fd, &events, sizeof events) < 0 && errno != EINTR) return service_failed(errno);
    ioctl(rtc_device.fd, RTC_UIE_OFF, 0);
    rtc_device.update_interrupt_on = false;
    return service_done;
}

namespace {

ServiceStatus take_clock_set(bool* was_set);

// Takes the clock's offset as it is now, unless a set is pending: one made
// before the offset was read may be in it, so the offset read before stays,
// and the next wait reports the set at once.  The offset changes only when
// the clock is set, so it is taken when the watch opens and after each set
// reported.
ServiceStatus renew_unset_offset() {
    EpochNs offset = realtime_less(CLOCK_BOOTTIME);
    bool pending;
    ServiceStatus status = take_clock_set(&pending);
    if (status.outcome != ServiceOutcome::done) return status;
    if (pending) {
        clock_watch.set_pending = true;
    } else {
        clock_watch.unset_offset = offset;
    }
    return service_done;
}

}  // namespace

ServiceStatus clock_watch_open() {
    if (clock_watch.set_fd >= 0) return service_done;
    int set_fd = realtime_timer_open();
    if (set_fd < 0) return service_failed(errno);
    int deadline_fd = realtime_timer_open();
    if (deadline_fd < 0 || !realtime_timer_arm(set_fd, set_watch_moment, true)) {
        int error = errno;
        close(set_fd);
        if (deadline_fd >= 0) close(deadline_fd);
        return service_failed(error);
    }
    clock_watch = ClockWatch{set_fd, deadline_fd};
    // A set between the arming and the first reading is older than the
    // watch's first word: it is taken into the reading, not reported.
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

// Whether the set watch was cancelled by a set, in which case it is armed
// again before anything reads the clock, so that a later set is seen too.
ServiceStatus take_clock_set(bool* was_set) {
    std::uint64_t expirations;
    *was_set = false;
    if (read(clock_watch.set_fd, &expirations, sizeof expirations) >= 0 || errno == EAGAIN) return service_done;
    if (errno != ECANCELED) return service_failed(errno);
    *was_set = true;
    if (!realtime_timer_arm(clock_watch.set_fd, set_watch_moment, true)) return service_failed(errno);
    return service_done;
}

// Waits for the RTC's update interrupt, or for a slice when it has none:
// the caller then reads the RTC and sees whether its second has changed.
ServiceStatus await_rtc_second(WaitEnd* out) {
    ServiceStatus status = open_rtc_device();
    if (status.outcome == ServiceOutcome::done) status = switch_update_interrupt_on();
    if (status.outcome != ServiceOutcome::done) return status;
    bool interrupt = rtc_device.update_interrupt_on;
    for (;;) {
        WaitSource source;
        status = await_wait_source(clock_watch.set_fd, interrupt ? rtc_device.fd : -1,
                                   interrupt ? wait_limit_ms : rtc_fallback_slice_ms, &source);
        if (status.outcome != ServiceOutcome::done) return status;
        switch (source) {
            case WaitSource::key: *out = WaitEnd::key; return service_done;
            case WaitSource::timeout: *out = WaitEnd::deadline; return service_done;
            case WaitSource::deadline: {
                // The interrupt stays on: the next second's wakes the next wait.
                unsigned long events;
                if (read(rtc_device.fd, &events, sizeof events) < 0 && errno != EINTR && errno != EAGAIN) {
                    return service_failed(errno);
                }
                *out = WaitEnd::deadline;
                return service_done;
            }
            case WaitSource::clock_set: {
                bool was_set;
                status = take_clock_set(&was_set);
                if (status.outcome != ServiceOutcome::done || was_set) {
                    *out = WaitEnd::clock_set;
                    return status;
                }
                break;
            }
        }
    }
}

}  // namespace

namespace {

ServiceStatus await_system_event(WaitDeadline deadline, std::uint32_t ticks, WaitEnd* out) {
    if (deadline == WaitDeadline::rtc_second) return await_rtc_second(out);
    close_rtc_device();
    if (deadline == WaitDeadline::none) {
        return await_key_set_or_deadline(clock_watch.set_fd, -1, take_clock_set, out);
    }
    EpochNs now = clock_now(CLOCK_REALTIME);
    EpochNs at = deadline == WaitDeadline::system_second ? next_whole_second(now) : moment_of_ticks(now, ticks);
    EpochNs limit = now + static_cast<EpochNs>(wait_limit_ms) * 1'000'000;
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
        status = await_system_event(deadline, ticks, out);
        if (status.outcome != ServiceOutcome::done) return status;
    }
    if (*out != WaitEnd::clock_set) return service_done;
    // Where the clock would be now without the set just seen; then the
    // clock's new offset, for the next set.
    clock_watch.before_set = clock_now(CLOCK_BOOTTIME) + clock_watch.unset_offset;
    return renew_unset_offset();
}

ClockBeforeSet clock_before_set() {
    return ClockBeforeSet{dos_time_of_moment(clock_watch.before_set), dos_date_of_moment(clock_watch.before_set),
                          timer_ticks_at(clock_watch.before_set)};
}

std::uint32_t read_timer_ticks() { return timer_ticks_at(clock_now(CLOCK_REALTIME)); }

const char* platform_problem() { return nullptr; }

HostRemark take_host_remark() {
    HostRemark remark{adjtime_remark.empty() ? nullptr : adjtime_path, ""};
    remark.what.swap(adjtime_remark);
    return remark;
}
