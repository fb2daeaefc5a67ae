// The clock watch's hooks on Linux (clock_watch.h), and the clock waits.
//
// Sets of the system clock are seen on a timerfd armed with
// TFD_TIMER_CANCEL_ON_SET far in the future: the kernel cancels it, and so
// makes it readable, whenever anyone sets CLOCK_REALTIME.  It is armed once
// and again only after a set, so that no set falls between two waits.  The
// clock as it runs unset is CLOCK_BOOTTIME plus the offset between the two.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "platform/clock_wait.h"
#include "platform/common/clock_watch.h"
#include "platform/common/host_time.h"
#include "platform/common/rtc_services.h"
#include "platform/common/wait_sources.h"
#include "platform/linux/kernel_clocks.h"
#include "platform/platform.h"
#include "platform/rtc_driver.h"

namespace {

struct WatchSources {
    int set_fd = -1;       // cancelled by a set of the clock
    int deadline_fd = -1;  // the deadline of the wait
};

WatchSources clock_watch;

// Far beyond any date a clock of vok can show; the kernel keeps it as it is.
constexpr EpochNs set_watch_moment = (EpochNs{1} << 33) * ns_per_second;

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

ServiceStatus await_event(WaitDeadline deadline, std::uint32_t ticks, WaitEnd* out) {
    if (deadline == WaitDeadline::rtc_second) return await_rtc_second_or_set(clock_watch.set_fd, take_clock_set, out);
    rtc_driver().close();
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

ServiceStatus start_watch() {
    int set_fd = realtime_timer_open();
    if (set_fd < 0) return service_failed(errno);
    int deadline_fd = realtime_timer_open();
    if (deadline_fd < 0 || !realtime_timer_arm(set_fd, set_watch_moment, true)) {
        int error = errno;
        close(set_fd);
        if (deadline_fd >= 0) close(deadline_fd);
        return service_failed(error);
    }
    clock_watch = WatchSources{set_fd, deadline_fd};
    return service_done;
}

void stop_watch() {
    close(clock_watch.set_fd);
    close(clock_watch.deadline_fd);
    clock_watch = WatchSources{};
}

ServiceStatus read_unset_offset(EpochNs* offset) {
    *offset = realtime_less(CLOCK_BOOTTIME);
    return service_done;
}

EpochNs boot_time_now() { return clock_now(CLOCK_BOOTTIME); }

}  // namespace

const ClockWatchHooks clock_watch_hooks{start_watch,   stop_watch,  take_clock_set, read_unset_offset,
                                        boot_time_now, await_event, host_reading_at};
