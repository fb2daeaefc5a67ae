/*
 * Serves the RTC calls through the one driver that rtc_driver() returns. Field reads and writes
 * pass straight through, while the waits turn a limit in milliseconds into a moment of
 * monotonic_ns and put the driver's wake into the caller's terms. The update wait and the follow
 * open the driver first; await_rtc_second_or_set goes straight to wait_edge.
 */
#include "platform/common/rtc_services.h"

#include <cerrno>
#include <cstdint>

#include "platform/common/rtc_follow.h"
#include "platform/rtc_driver.h"

namespace {

constexpr std::int64_t ns_per_ms = 1'000'000;

}  // namespace

ServiceStatus read_rtc_fields(RtcFields* out) { return rtc_driver().read(out); }

ServiceStatus write_rtc_fields(const RtcFields& wanted, FieldsGiven given) { return rtc_driver().write(wanted, given); }

ServiceStatus rtc_await_update(int limit_ms, RtcUpdateWake* wake) {
    const RtcDriver& driver = rtc_driver();
    ServiceStatus status = driver.open();
    // A limit of zero or less only tests whether the RTC opens, and leaves `wake` untouched.
    if (status.outcome != ServiceOutcome::done || limit_ms <= 0) return status;
    RtcEdgeWake woke;
    // ns_per_ms makes the product 64-bit: 3000 ms is 3'000'000'000 ns, too much for a 32-bit int.
    status = driver.wait_edge(monotonic_ns() + limit_ms * ns_per_ms, RtcWaitTerms{}, &woke);
    // A wait that ends otherwise still returns done with `wake` unchanged, so the caller must set
    // it beforehand to tell the two apart.
    if (status.outcome == ServiceOutcome::done && wake != nullptr && woke.end == RtcWaitEnd::edge && woke.at_edge) {
        *wake = RtcUpdateWake{true, woke.at};
    }
    return status;
}

ServiceStatus rtc_follow_system_clock() {
    const RtcDriver& driver = rtc_driver();
    ServiceStatus status = driver.open();
    if (status.outcome != ServiceOutcome::done) return status;
    // Contents that are no date and time (EINVAL) do not keep the follow
    // from writing the RTC right; any other failure to read it does.
    RtcFields shown;
    status = driver.read(&shown);
    if (status.outcome != ServiceOutcome::done &&
        (status.outcome != ServiceOutcome::failed || status.error != EINVAL)) {
        return status;
    }
    // The driver's own way is optional; when it reports done but not followed, the general
    // algorithm takes over.
    if (driver.follow_exactly != nullptr) {
        bool followed = false;
        status = driver.follow_exactly(&followed);
        if (status.outcome != ServiceOutcome::done || followed) return status;
    }
    const RtcFollowHooks hooks{&driver, system_less_monotonic_ns, monotonic_ns, sleep_until_ns};
    RtcFollowReport report;
    return follow_system_clock(hooks, &report);
}

ServiceStatus await_rtc_second_or_set(int set_fd, ServiceStatus (*take_clock_set)(bool* was_set), WaitEnd* out) {
    const RtcDriver& driver = rtc_driver();
    for (;;) {
        RtcEdgeWake wake;
        ServiceStatus status = driver.wait_edge(monotonic_ns() + wait_limit_ms * ns_per_ms,
                                                RtcWaitTerms{rtc_polled_interrupt_within_ns, set_fd, true}, &wake);
        if (status.outcome != ServiceOutcome::done) return status;
        switch (wake.end) {
            case RtcWaitEnd::key: *out = WaitEnd::key; return service_done;
            case RtcWaitEnd::edge:
            case RtcWaitEnd::read_again: *out = WaitEnd::deadline; return service_done;
            case RtcWaitEnd::clock_set: {
                bool was_set;
                status = take_clock_set(&was_set);
                // The status is tested first because `was_set` may be unset after a failure.
                if (status.outcome != ServiceOutcome::done || was_set) {
                    *out = WaitEnd::clock_set;
                    return status;
                }
                // Leaves only the switch: a false alarm waits again, with a fresh limit counted
                // from now.
                break;
            }
        }
    }
}
