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
// The algorithm is the same on both backends; each gives it the few things
// it needs (RtcFollowHooks), and the tests give it chips of their own.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// What a write does to the chip's second, as far as the follow has learnt.
enum class RtcChipKind : std::uint8_t {
    unknown,      // not told apart: both kinds would have done what was seen
    keeps_phase,  // its seconds go on beginning where they did before the write
    restarts,     // it begins a new second a fixed delay after every write
};

// What a driver knows of its chip before any write, from what the chip is:
// its kind where every chip of that make behaves alike, and whether its
// update interrupt is an alarm that says nothing of where the edge of its
// second lies.  Where a driver knows nothing, the follow learns both from
// the chip.
struct RtcChipFacts {
    RtcChipKind kind = RtcChipKind::unknown;
    bool interrupt_not_at_edge = false;
};

struct RtcFollowHooks {
    // Sets the RTC to show the whole second `second` of the system clock's
    // count (seconds since the Unix epoch), in whatever the RTC counts in;
    // `*field` receives the seconds field written, 0 to 59.  done,
    // beyond_years or failed.
    ServiceStatus (*write_second)(std::int64_t second, int* field);
    // The seconds field that the RTC shows, 0 to 59.
    ServiceStatus (*read_second_field)(int* field);
    // Blocks until the RTC has most likely begun a new second (its update
    // interrupt, where it has one; `*interrupted` says whether that woke
    // it), or until the monotonic moment `until`, or for a short slice
    // where there is no interrupt; the caller reads the RTC again and
    // decides.
    ServiceStatus (*await_update)(std::int64_t until, bool* interrupted);
    // The system clock less the monotonic clock, in nanoseconds.
    std::int64_t (*system_less_monotonic)();
    // The monotonic clock (monotonic_ns), and a sleep until a moment of it.
    std::int64_t (*now)();
    void (*sleep_until)(std::int64_t moment);
    // What the driver knows of its chip; null where it knows nothing.
    RtcChipFacts (*chip_facts)() = nullptr;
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
