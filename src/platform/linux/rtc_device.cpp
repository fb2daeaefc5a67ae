// The RTC driver of a Linux machine (rtc_driver.h): the kernel's RTC device,
// kept in UTC or, when /etc/adjtime says LOCAL, in local time (rtc_fields.h
// converts).
//
// The device is opened on first use and kept while the run works with the
// RTC, so that a run which has begun with it cannot lose it halfway
// (between meeting its second and following a set of the system clock,
// say) to another program, and the running clock of -ct reads it every
// second without an open and close.  The kernel lets only one process hold
// it at a time, so it is closed again as soon as the run waits for anything
// else (clock_watch.cpp): the running clock and the update monitor on the
// system clock never hold it.  An open that finds it held (EBUSY) is tried
// again for a while (rtc_busy.h).
//
// Waiting for a new RTC second uses the kernel's update interrupt: that
// alone where it comes as soon after the edge as the caller needs (within
// 2 ms for the hundredths of -s and -tt, 20 ms for the running clock and
// the follow; rtc_chip.h says which interrupts do), and reads of the RTC
// in a narrow window around the edge expected where not (see
// read_slice_ms).
// The interrupt, once on, stays on until the device is closed, so that the
// next second's wakes the next wait.
//
// Setting VOK_RTC_NO_UIE=1 in the environment makes the backend act as if
// the RTC had no update interrupt, so that the fallback (reads alone) can
// be tested on a machine whose RTC has one.
#include <fcntl.h>
#include <linux/rtc.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "fatal_error.h"
#include "platform/clock_wait.h"
#include "platform/common/host_time.h"
#include "platform/common/rtc_busy.h"
#include "platform/common/wait_sources.h"
#include "platform/linux/kernel_clocks.h"
#include "platform/linux/rtc_chip.h"
#include "platform/linux/rtc_fields.h"
#include "platform/platform.h"
#include "platform/rtc_driver.h"

namespace {

const char* const rtc_device_paths[] = {"/dev/rtc", "/dev/rtc0"};

// The waits between two reads of the RTC while a new second is awaited
// where the update interrupt does not mark the edge.  The interrupt alone
// is not exact enough there: where the kernel emulates it (the CMOS clock
// of a PC with an HPET, for one) it polls the RTC 64 times a second and so
// comes up to 16 ms late, more than the hundredths that -tt reports; for a
// chip without one (the PL031) it is an alarm.  So the RTC is read: every
// coarse_slice_ms until one of its edges has been seen between two reads
// that close, which places the next a second on, and then only in a
// window around that one, every read_slice_ms, which sees the new second
// within about a millisecond.
constexpr int read_slice_ms = 1;
constexpr int coarse_slice_ms = 20;
constexpr std::int64_t ns_per_ms = 1'000'000;
constexpr std::int64_t edge_placed_within = (coarse_slice_ms + 10) * ns_per_ms;
// The window opens this long before the earliest moment the next edge can
// come, since a wake may come late by a few milliseconds (an emulated
// machine's), and closes this long after the last.
constexpr std::int64_t window_opens_before = 6 * ns_per_ms;
constexpr std::int64_t window_margin = 2 * ns_per_ms;

// Where the reads of this run last saw the RTC's seconds change: after the
// start of the last read that showed the old second (`from`) and before
// the end of the first that showed the new (`to`), on monotonic_ns's clock.
// A write forgets it, since a chip may begin its seconds elsewhere after
// one, and so does a second that did not change where it said.
struct SeenEdge {
    bool read_before = false;
    int last_second = 0;
    std::int64_t last_started = 0;
    bool known = false;
    std::int64_t from = 0;
    std::int64_t to = 0;
};

SeenEdge seen_edge;

// A change seen between two reads further apart than edge_placed_within
// (a wake that came after the window should have opened) still places the
// edge where the one seen before says it lies, whole seconds on.
void note_rtc_read(std::int64_t started, std::int64_t ended, int second) {
    SeenEdge& seen = seen_edge;
    if (seen.read_before && second != seen.last_second) {
        std::int64_t from = seen.last_started;
        std::int64_t to = ended;
        if (seen.known && to - from > edge_placed_within) {
            std::int64_t seconds_on = (to - seen.to + ns_per_second / 2) / ns_per_second;
            if (seen.from + seconds_on * ns_per_second > from) from = seen.from + seconds_on * ns_per_second;
            if (seen.to + seconds_on * ns_per_second < to) to = seen.to + seconds_on * ns_per_second;
        }
        bool next_second = (seen.last_second + 1) % 60 == second;
        seen.known = next_second && from < to && to - from <= edge_placed_within;
        seen.from = from;
        seen.to = to;
    } else if (seen.known && started > seen.to + ns_per_second + window_margin) {
        seen.known = false;
    }
    seen.read_before = true;
    seen.last_second = second;
    seen.last_started = started;
}

// How long to wait before the next read of the RTC while its next second is
// awaited without an interrupt that marks it: until the window around the
// edge that the last one seen by the reads places a second on, and then a
// millisecond at a time; coarse_slice_ms while no edge has been placed.
int rtc_read_slice_before_edge() {
    if (!seen_edge.known) return coarse_slice_ms;
    // The first edge after the one seen whose window has not closed yet.
    std::int64_t now = monotonic_ns();
    std::int64_t seconds_on = 1;
    std::int64_t closed_for = now - (seen_edge.to + ns_per_second + window_margin);
    if (closed_for > 0) seconds_on += (closed_for + ns_per_second - 1) / ns_per_second;
    std::int64_t opens = seen_edge.from + seconds_on * ns_per_second - window_opens_before;
    if (now >= opens) return read_slice_ms;
    std::int64_t wait = (opens - now + ns_per_ms - 1) / ns_per_ms;
    return wait > wait_limit_ms ? wait_limit_ms : static_cast<int>(wait);
}

struct RtcDevice {
    int fd = -1;
    bool has_update_interrupt = true;
    bool update_interrupt_on = false;
    // How late after the edge its update interrupt comes, once asked.
    bool lateness_known = false;
    std::int64_t interrupt_within = 0;
};

RtcDevice rtc_device;

// What the RTC counts in, once it is known (device_open).
RtcTimescale timescale = RtcTimescale::utc;

bool timescale_known() {
    RtcTimescale known;
    return machine_rtc_timescale_known(&known);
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
        // writing, so one read-only descriptor serves every service.  A
        // device that another process holds is waited for.
        int fd = -1;
        ServiceStatus opened = wait_while_rtc_busy([&] {
            fd = open(path, O_RDONLY | O_CLOEXEC);
            return fd >= 0 ? service_done : service_failed(errno);
        });
        errno = opened.error;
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

// How late after the edge the update interrupt of the device held comes
// (rtc_chip.h), asked once while it is open.
std::int64_t update_interrupt_within() {
    if (!rtc_device.lateness_known) {
        rtc_device.lateness_known = true;
        rtc_device.interrupt_within =
            rtc_interrupt_within(rtc_interrupt_marks_edge(rtc_device.fd), rtc_chip_facts_of_device(rtc_device.fd));
    }
    return rtc_device.interrupt_within;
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

// The device open, and what the RTC counts in (rtc_fields.h).
ServiceStatus device_open() {
    ServiceStatus status = open_rtc_device();
    if (status.outcome != ServiceOutcome::done) return status;
    return machine_rtc_timescale(&timescale);
}

// The RTC's fields as the kernel has them, in the timescale the device
// keeps.
ServiceStatus read_kernel_fields(rtc_time* fields) {
    ServiceStatus status = device_open();
    if (status.outcome != ServiceOutcome::done) return status;
    *fields = rtc_time{};
    std::int64_t started = monotonic_ns();
    while (ioctl(rtc_device.fd, RTC_RD_TIME, fields) != 0) {
        if (errno != EINTR) return service_failed(errno);
    }
    note_rtc_read(started, monotonic_ns(), fields->tm_sec);
    return service_done;
}

// The fields a set of the time alone or the date alone builds on.  RTC
// contents that are no date and time (a flat battery, a CMOS that another
// system wrote) make RTC_RD_TIME fail with EINVAL, and the RTC must still
// take a set, or nothing could ever mend it: the system clock, in the RTC's
// timescale, then stands in for the fields the set does not replace.
ServiceStatus read_kernel_fields_to_replace(rtc_time* fields) {
    ServiceStatus status = read_kernel_fields(fields);
    if (status.outcome != ServiceOutcome::failed || status.error != EINVAL || !timescale_known()) {
        return status;
    }
    std::time_t now = seconds_of_moment(clock_now(CLOCK_REALTIME), nullptr);
    return rtc_fields_of_seconds(now, timescale, fields) ? service_done : status;
}

ServiceStatus write_kernel_fields(const rtc_time& fields) {
    seen_edge = SeenEdge{};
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
    ServiceStatus status = write_kernel_fields(fields);
    if (status.outcome == ServiceOutcome::failed && (status.error == EINVAL || status.error == ERANGE)) {
        return service_beyond_years;
    }
    return status;
}

// EINVAL when the kernel's fields name no time or date.
ServiceStatus device_read(RtcFields* out) {
    rtc_time fields;
    ServiceStatus status = read_kernel_fields(&fields);
    if (status.outcome != ServiceOutcome::done) return status;
    return local_fields_of_rtc_fields(fields, timescale, out) ? service_done : service_failed(EINVAL);
}

ServiceStatus device_write(const RtcFields& wanted, FieldsGiven given) {
    rtc_time current, written;
    ServiceStatus status = read_kernel_fields_to_replace(&current);
    if (status.outcome != ServiceOutcome::done) return status;
    ServiceOutcome outcome = rtc_fields_after_set(current, timescale, wanted, given, &written);
    if (outcome != ServiceOutcome::done) return status_of(outcome);
    return write_rtc_moment_fields(written);
}

ServiceStatus device_read_second(int* field) {
    rtc_time fields{};
    ServiceStatus status = read_kernel_fields(&fields);
    *field = fields.tm_sec;
    return status;
}

// A whole second written in the timescale that /etc/adjtime names.
ServiceStatus device_write_second(std::int64_t second, int* field) {
    ServiceStatus status = device_open();
    if (status.outcome != ServiceOutcome::done) return status;
    rtc_time fields;
    if (!rtc_fields_of_seconds(static_cast<std::time_t>(second), timescale, &fields)) {
        return service_beyond_years;
    }
    *field = fields.tm_sec;
    return write_rtc_moment_fields(fields);
}

// Where the interrupt comes as soon after the edge as the caller asks, it
// alone is waited for; where it may come later or not at all, the RTC is
// read beside it, near the edge expected.  A timeout or a signal is no failure: the caller reads the RTC
// again and decides whether the second has changed.
ServiceStatus device_wait_edge(std::int64_t until, RtcWaitTerms terms, RtcEdgeWake* wake) {
    ServiceStatus status = open_rtc_device();
    if (status.outcome == ServiceOutcome::done) status = switch_update_interrupt_on();
    *wake = RtcEdgeWake{RtcWaitEnd::read_again, false, monotonic_ns()};
    if (status.outcome != ServiceOutcome::done || until <= wake->at) return status;
    bool interrupt = rtc_device.update_interrupt_on;
    std::int64_t interrupt_within = interrupt ? update_interrupt_within() : INT64_MAX;
    bool interrupt_alone = interrupt_within <= terms.wake_within;
    int slice_ms = interrupt_alone ? wait_limit_ms : rtc_read_slice_before_edge();
    std::int64_t slice_ends = wake->at + slice_ms * ns_per_ms;
    WaitSource source;
    status = await_wait_source_until(terms.set_fd, interrupt ? rtc_device.fd : -1,
                                     slice_ends < until ? slice_ends : until, terms.console, &source);
    wake->at = monotonic_ns();
    if (status.outcome != ServiceOutcome::done) return status;
    switch (source) {
        case WaitSource::key: wake->end = RtcWaitEnd::key; break;
        case WaitSource::clock_set: wake->end = RtcWaitEnd::clock_set; break;
        case WaitSource::timeout: break;
        case WaitSource::deadline: {
            unsigned long events;
            if (read(rtc_device.fd, &events, sizeof events) < 0 && errno != EINTR && errno != EAGAIN) {
                return service_failed(errno);
            }
            wake->end = RtcWaitEnd::edge;
            wake->at_edge = interrupt_within <= rtc_interrupt_within_ns;
            break;
        }
    }
    return service_done;
}

// What the kernel says the RTC is.
RtcChipFacts device_facts() {
    if (open_rtc_device().outcome != ServiceOutcome::done) return RtcChipFacts{};
    return rtc_chip_facts_of_device(rtc_device.fd);
}

void device_close() {
    if (rtc_device.fd < 0) return;
    seen_edge = SeenEdge{};
    close(rtc_device.fd);
    rtc_device.fd = -1;
    rtc_device.update_interrupt_on = false;
    rtc_device.lateness_known = false;
}

const RtcDriver rtc_device_driver{device_open,         device_read,      device_write, device_read_second,
                                  device_write_second, device_wait_edge, device_facts, device_close};

}  // namespace

const RtcDriver& rtc_driver() { return rtc_device_driver; }
