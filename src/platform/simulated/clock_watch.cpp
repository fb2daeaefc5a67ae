// The clock watch's hooks on vok-sim (clock_watch.h), and the clock waits.
// The watch is an inotify watch on the state file's directory: the file
// written in place and closed, or another put in its place by a rename, is
// a set of the clocks.  The waits' deadlines are moments of the simulated
// clocks, reached when the host's CLOCK_REALTIME plus the offset read
// afresh reaches them; the RTC's next second is its driver's to wait for.
// The clock as it runs unset is the host's plus the system offset read
// while no set was pending.
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/clock_wait.h"
#include "platform/common/clock_watch.h"
#include "platform/common/host_time.h"
#include "platform/common/rtc_services.h"
#include "platform/common/wait_sources.h"
#include "platform/platform.h"
#include "platform/simulated/state_file.h"

namespace {

struct WatchSources {
    int set_fd = -1;       // inotify on the state file's directory
    int deadline_fd = -1;  // the deadline of the wait, on the host's clock
    std::string name;      // the state file's name in that directory
};

WatchSources clock_watch;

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
        forget_watched_state();
    }
}

ServiceStatus await_event(WaitDeadline deadline, std::uint32_t ticks, WaitEnd* out) {
    if (deadline == WaitDeadline::none) {
        return await_key_set_or_deadline(clock_watch.set_fd, -1, take_clock_set, out);
    }
    if (deadline == WaitDeadline::rtc_second) return await_rtc_second_or_set(clock_watch.set_fd, take_clock_set, out);
    SimState state;
    ServiceStatus status = load_watched_state(&state);
    if (status.outcome != ServiceOutcome::done) return status;
    EpochNs host = host_now();
    EpochNs limit = host + static_cast<EpochNs>(wait_limit_ms) * 1'000'000;
    // The deadline on the host's clock: the simulated one less its offset.
    EpochNs at = deadline == WaitDeadline::system_second
                     ? next_whole_second(host + state.system_offset) - state.system_offset
                     : moment_of_ticks(host + state.system_offset, ticks) - state.system_offset;
    if (at > limit) at = limit;
    if (!realtime_timer_arm(clock_watch.deadline_fd, at, false)) return service_failed(errno);
    return await_key_set_or_deadline(clock_watch.set_fd, clock_watch.deadline_fd, take_clock_set, out);
}

ServiceStatus start_watch() {
    std::string name;
    int set_fd = open_state_directory_watch(&name);
    if (set_fd < 0) return service_failed(errno);
    int deadline_fd = realtime_timer_open();
    if (deadline_fd < 0) {
        int error = errno;
        close(set_fd);
        return service_failed(error);
    }
    clock_watch = WatchSources{set_fd, deadline_fd, name};
    watch_state_file(set_fd);
    return service_done;
}

void stop_watch() {
    close(clock_watch.set_fd);
    close(clock_watch.deadline_fd);
    clock_watch = WatchSources{};
    watch_state_file(-1);
}

// The offset changes only when the state file is rewritten.
ServiceStatus read_unset_offset(EpochNs* offset) {
    SimState state;
    ServiceStatus status = load_watched_state(&state);
    if (status.outcome == ServiceOutcome::done) *offset = state.system_offset;
    return status;
}

}  // namespace

const ClockWatchHooks clock_watch_hooks{start_watch, stop_watch,  take_clock_set, read_unset_offset,
                                        host_now,    await_event, host_reading_at};
