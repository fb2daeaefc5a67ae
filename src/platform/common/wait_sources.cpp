#include "platform/common/wait_sources.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>

#include "platform/common/console.h"

namespace {

constexpr std::int64_t ns_per_ms = 1'000'000;

}  // namespace

int realtime_timer_open() { return timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC); }

bool realtime_timer_arm(int fd, EpochNs at, bool cancel_on_set) {
    // A moment before the epoch cannot be armed; it is past anyway.
    if (at < 1) at = 1;
    itimerspec value{};
    value.it_value.tv_sec = static_cast<std::time_t>(at / ns_per_second);
    value.it_value.tv_nsec = static_cast<long>(at % ns_per_second);
    int flags = TFD_TIMER_ABSTIME | (cancel_on_set ? TFD_TIMER_CANCEL_ON_SET : 0);
    return timerfd_settime(fd, flags, &value, nullptr) == 0;
}

ServiceStatus await_wait_source(int set_fd, int deadline_fd, int timeout_ms, WaitSource* out) {
    std::int64_t until = timeout_ms < 0 ? -1 : monotonic_ns() + static_cast<std::int64_t>(timeout_ms) * 1'000'000;
    return await_wait_source_until(set_fd, deadline_fd, until, true, out);
}

namespace {

// How long to poll for before the moment `until` (-1: no limit).  poll
// counts whole milliseconds, so a wait of one or more is rounded up, to end
// less than a millisecond late with one wake; the last part of one is
// slept here instead, to end at its moment.  (ppoll takes nanoseconds, but
// Debian 12's C library hands the 64-bit timespec of a 32-bit ARM program
// built with _FORTIFY_SOURCE, as Debian's packages are, to its 32-bit
// ppoll.)
int poll_timeout_ms(std::int64_t until) {
    if (until < 0) return -1;
    std::int64_t left = until - monotonic_ns();
    if (left >= ns_per_ms) {
        std::int64_t whole = (left + ns_per_ms - 1) / ns_per_ms;
        return whole > INT_MAX ? INT_MAX : static_cast<int>(whole);
    }
    if (left > 0) sleep_until_ns(until);
    return 0;
}

// Which of the sources a poll found ready ends the wait, if any: a key
// first, then a set (a set says the most), then the deadline.  A console
// readable with no key waiting ends nothing.
bool source_ready(const pollfd (&sources)[3], WaitSource* out) {
    if (sources[0].revents != 0 && console_key_waiting()) {
        *out = WaitSource::key;
    } else if (sources[1].revents != 0) {
        *out = WaitSource::clock_set;
    } else if (sources[2].revents != 0) {
        *out = WaitSource::deadline;
    } else {
        return false;
    }
    return true;
}

}  // namespace

ServiceStatus await_wait_source_until(int set_fd, int deadline_fd, std::int64_t until, bool console, WaitSource* out) {
    for (;;) {
        // The console may hang up, or its hang-up be taken, between two polls.
        // Keys typed ahead make the console readable at once, and a terminal
        // that has hung up reads as POLLHUP.
        int console_fd = console ? console_wait_descriptor() : -1;
        pollfd sources[3] = {{console_fd, POLLIN, 0}, {set_fd, POLLIN, 0}, {deadline_fd, POLLIN, 0}};
        int ready = poll(sources, 3, poll_timeout_ms(until));
        if (ready < 0) {
            // A stop and a continue, or Ctrl-Z and fg: the wait goes on.
            if (errno == EINTR) continue;
            return service_failed(errno);
        }
        if (ready > 0 && source_ready(sources, out)) return service_done;
        if (ready == 0 && (until < 0 || until - monotonic_ns() <= 0)) {
            *out = WaitSource::timeout;
            return service_done;
        }
    }
}

ServiceStatus await_key_set_or_deadline(int set_fd, int deadline_fd, ServiceStatus (*take_clock_set)(bool* was_set),
                                        WaitEnd* out) {
    for (;;) {
        WaitSource source;
        ServiceStatus status = await_wait_source(set_fd, deadline_fd, -1, &source);
        if (status.outcome != ServiceOutcome::done) return status;
        if (source == WaitSource::key) {
            *out = WaitEnd::key;
            return service_done;
        }
        if (source == WaitSource::clock_set) {
            bool was_set;
            status = take_clock_set(&was_set);
            if (status.outcome != ServiceOutcome::done) return status;
            if (!was_set) continue;
            *out = WaitEnd::clock_set;
            return service_done;
        }
        // The deadline: its expiry count is of no interest.  (A timeout
        // cannot come, since none was asked for.)
        std::uint64_t expirations;
        if (read(deadline_fd, &expirations, sizeof expirations) < 0 && errno != EAGAIN) return service_failed(errno);
        *out = WaitEnd::deadline;
        return service_done;
    }
}
