// One way of reaching an RTC.  Every service of vok that touches the RTC
// (platform.h's reads, writes and waits, the running clock of -ct, the
// follow of a set of the system clock) goes through the one driver the
// program was built with, rtc_driver().  The Linux device
// (platform/linux/rtc_device.cpp) and vok-sim's simulated chip
// (platform/simulated/clocks.cpp) are each one driver; the tests give fake
// chips of their own to the follow.  A new way to reach an RTC is a file
// that defines its driver and rtc_driver(), and the line in CMakeLists.txt
// that links it in place of the other (doc/architecture.md shows one).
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

// How late after the RTC's edge an update interrupt that the kernel makes
// of polls may come: the CMOS clock of a PC with an HPET is read 64 times
// a second, 16 ms apart.  A wake this late still shows a new second in
// time, and the follow places its edges within as much.
inline constexpr std::int64_t rtc_polled_interrupt_within_ns = 20'000'000;

// What a caller asks of a wait for the RTC's next second: how soon after
// the edge it must wake, and what else ends the wait.  The driver waits on
// the chip's update interrupt alone where that comes within `wake_within`
// of the edge, and reads the RTC in a narrow window around the edge where
// it may come later or not at all.  `set_fd` becomes readable when the
// system clock is set (-1: none); a key on the console ends the wait where
// the console is open and `console` asks for it.
struct RtcWaitTerms {
    std::int64_t wake_within = rtc_interrupt_within_ns;
    int set_fd = -1;
    bool console = false;
};

enum class RtcWaitEnd : std::uint8_t {
    edge,        // the chip's update interrupt came (a simulated chip: its edge)
    read_again,  // the wait's time ran out: the caller reads the RTC and sees
    key,         // a key waits on the console, or it hung up
    clock_set,   // the descriptor of sets was readable
};

// How a wait ended: `at_edge` when it was the update interrupt and the
// driver knows it to come within rtc_interrupt_within_ns of the edge, `at`
// (monotonic_ns) the moment the wait ended.
struct RtcEdgeWake {
    RtcWaitEnd end = RtcWaitEnd::read_again;
    bool at_edge = false;
    std::int64_t at = 0;
};

struct RtcDriver {
    // Opens the RTC unless it is open, and learns what it counts in; every
    // other entry opens it too where it needs it.  The kernel lets one
    // process at a time hold an RTC device, so the driver keeps it until
    // `close`.
    ServiceStatus (*open)();
    // As read_rtc_fields and write_rtc_fields (platform.h).  A driver that
    // only the follow is given (the tests' fake chips) may leave them null.
    ServiceStatus (*read)(RtcFields* out);
    ServiceStatus (*write)(const RtcFields& wanted, FieldsGiven given);
    // The seconds field the RTC shows, 0 to 59, read once, whatever the
    // fields around it hold: what a meeting with its edge reads.
    ServiceStatus (*read_second)(int* field);
    // Sets the RTC to show the whole second `second` of the system clock's
    // count (seconds since the Unix epoch), in whatever the RTC counts in;
    // `*field` receives the seconds field written, 0 to 59.  done,
    // beyond_years or failed.
    ServiceStatus (*write_second)(std::int64_t second, int* field);
    // Blocks until the RTC has most likely begun its next second, or until
    // the monotonic moment `until`, or what `terms` names: on the update
    // interrupt where it comes soon enough after the edge for the caller,
    // and otherwise until the driver's next read of the RTC, which it makes
    // only in a narrow window around the edge its reads last placed.
    // Either way the caller reads the RTC again and decides.  A signal that
    // the process survives does not end the wait early.
    ServiceStatus (*wait_edge)(std::int64_t until, RtcWaitTerms terms, RtcEdgeWake* wake);
    // What the driver knows of its chip; nothing known where it cannot tell.
    RtcChipFacts (*facts)();
    // Gives the RTC up; nothing when it is not open.
    void (*close)();
    // Only a chip that takes a moment to the nanosecond (a simulated one)
    // has this: it puts the RTC at the system clock's moment at once, and
    // says so in `*followed`.  Null for every real chip.
    ServiceStatus (*follow_exactly)(bool* followed) = nullptr;
};

// The driver this program reaches its RTC through, chosen once, by the
// file that CMake links.
const RtcDriver& rtc_driver();
