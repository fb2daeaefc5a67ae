// The RTC device while another process holds it.  The kernel lets one
// process at a time open an RTC (the second open fails with EBUSY): another
// run of vok following its own set for a few seconds, hwclock, a daemon
// that reads it.  Each backend opens the RTC through this wait, so that two
// sets made at once both land, the second a few seconds after the first.
#pragma once

#include <cerrno>
#include <cstdint>

#include "platform/platform.h"

// How often the device is tried while it is held.
inline constexpr int rtc_busy_retry_ms = 10;

// `attempt()` (a ServiceStatus) again and again while it fails with EBUSY,
// for at most rtc_busy_wait_limit_ms; then its last status, EBUSY if the
// device is still held.
template <typename Attempt>
ServiceStatus wait_while_rtc_busy(Attempt attempt) {
    std::int64_t deadline = monotonic_ms() + rtc_busy_wait_limit_ms;
    for (;;) {
        ServiceStatus status = attempt();
        if (status.outcome != ServiceOutcome::failed || status.error != EBUSY) return status;
        if (monotonic_ms() >= deadline) return status;
        sleep_ms(rtc_busy_retry_ms);
    }
}
