#include "platform/common/wait_sources.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/common/console.h"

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

ServiceStatus await_wait_source_until(int set_fd, int deadline_fd, std::int64_t until, bool console, WaitSource* out) {
    for (;;) {
        // The console may hang up, or its hang-up be taken, between two polls.
        // Keys typed ahead make the console readable at once, and a terminal
        // that has hung up reads as POLLHUP.
        int console_fd = console ? console_wait_descriptor() : -1;
        pollfd sources[3] = {{console_fd, POLLIN, 0}, {set_fd, POLLIN, 0}, {deadline_fd, POLLIN, 0}};
        timespec left{};
        if (until >= 0) {
            std::int64_t ns = until - monotonic_ns();
            if (ns < 0) ns = 0;
            left.tv_sec = static_cast<std::time_t>(ns / 1'000'000'000);
            left.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        }
        int ready = ppoll(sources, 3, until >= 0 ? &left : nullptr, nullptr);
        if (ready < 0) {
            // A stop and a continue, or Ctrl-Z and fg: the wait goes on.
            if (errno == EINTR) continue;
            return service_failed(errno);
        }
        if (ready == 0) {
            *out = WaitSource::timeout;
            return service_done;
        }
        if (sources[0].revents != 0 && console_key_waiting()) {
            *out = WaitSource::key;
            return service_done;
        }
        if (sources[1].revents != 0) {
            *out = WaitSource::clock_set;
            return service_done;
        }
        if (sources[2].revents != 0) {
            *out = WaitSource::deadline;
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
