// Bringing the RTC to the moment the system clock shows, as closely as its
// chip allows.  An RTC takes whole seconds, and chips differ in what a
// write does to the second under way: some keep the phase of their second
// across a write (the MC146818 where Linux leaves its divider alone, as on
// AMD's PCs; the PL031 of ARM boards), so the best they can show is the
// second nearest the system clock's; others begin a new second a fixed
// delay after a write (the MC146818 whose divider Linux resets, 0.5 s; the
// DS1307 family, 1 s), so a write made that long before the system clock's
// second begins leaves the two level.  Which kind a chip is, and its delay,
// are learnt from the chip itself: a write, the next edge of its second, a
// second write timed as if the chip restarts, and where the edge after that
// one falls.
//
// The algorithm is the same on both backends; it reaches the chip through
// the program's RTC driver (rtc_driver.h), and the tests give it chips of
// their own, each a driver.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "platform/rtc_driver.h"

struct RtcFollowHooks {
    // The chip: its writes of whole seconds, reads of its seconds field,
    // waits for its edges and what its driver knows of it.
    const RtcDriver* driver;
    // The system clock less the monotonic clock, in nanoseconds.
    std::int64_t (*system_less_monotonic)();
    // The monotonic clock (monotonic_ns), and a sleep until a moment of it.
    std::int64_t (*now)();
    void (*sleep_until)(std::int64_t moment);
};

struct RtcFollowReport {
    RtcChipKind kind;
    int writes;
    // For a chip that restarts: from a write to the start of its next
    // second, in nanoseconds, as last measured.
    std::int64_t delay;
    // The RTC less the system clock, in nanoseconds, where the follow left
    // them: at the edge of the RTC's second it met last, or as planned by
    // its last write.
    std::int64_t rtc_less_system;
};

// Writes the RTC to the system clock's second, then learns the chip and
// writes again, within a few of the RTC's seconds.  Fails only as the RTC
// fails: a write or read the backend refuses, or ETIMEDOUT when its seconds
// do not change after a write (the RTC has been written then).
ServiceStatus follow_system_clock(const RtcFollowHooks& hooks, RtcFollowReport* report);

// Each backend's: the system clock less monotonic_ns's clock, in
// nanoseconds, read now.
std::int64_t system_less_monotonic_ns();
