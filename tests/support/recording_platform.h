// The in-memory platform of the fuzz targets and the unit tests.  Its
// clocks are plain records that the target sets up and reads back; every
// service call is counted, and a set changes a record only where the host
// would have accepted the value.  No host clock is read or set, so a fuzz
// run can try any command line and any calibration action on any machine.
//
// Time passes only in the clock waits (clock_wait.h), which move a fake
// clock on to their deadline, and to the events a test has scripted on the
// way: another program setting the system clock, the zone changing its
// offset, a key.  So a test of the running clock or the update monitor runs
// at once and the same on every machine, whatever its load.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/clock_wait.h"
#include "platform/platform.h"

enum class RecordedEventKind : std::uint8_t {
    clock_set,   // another program moves the system clock by `amount_ns`
    zone_shift,  // the local time moves by `amount_ns`, which no wait is told of
    key,         // a key is pressed
};

struct RecordedEvent {
    std::int64_t at_ns;  // on the fake clock, from reset_recording
    RecordedEventKind kind;
    std::int64_t amount_ns;
};

struct RecordingPlatform {
    LocalTimeFields system_time;
    LocalDateFields system_date;      // the weekday is worked out on every read
    std::int64_t system_fraction_ns;  // the system clock's part of a hundredth, 0..9,999,999
    std::int64_t zone_shifted_ns;     // by the zone_shift events so far, which no set made
    RtcFields rtc;

    std::int64_t elapsed_ns;            // the fake clock, which monotonic_ms reads
    std::vector<RecordedEvent> events;  // in the order of at_ns; each happens once
    std::size_t events_done;
    std::vector<WaitEnd> wait_ends;  // what each clock wait returned
    bool watch_open;

    int system_time_reads;
    int system_date_reads;
    int rtc_reads;
    int system_sets;   // accepted sets only
    int rtc_sets;      // the RTC's own, and those that follow the system clock
    int refused_sets;  // fields that named no time or date

    // The host's failures: an RTC whose seconds stand
    // still (each wait for its next second runs to the limit it is given),
    // no RTC device at all (ENOENT from every RTC service), and sets that
    // the host refuses to an unprivileged user (EPERM).
    bool rtc_stopped;
    bool rtc_missing;
    bool sets_denied;
    // How a missing RTC fails: ENOENT (no device node), or ENODEV or ENXIO
    // (a node with no driver, or no device, behind it).
    int rtc_missing_error;
    // An RTC that is there but will not follow the system clock (EBUSY, as
    // when another program holds the device).
    bool rtc_refuses_follow;
    // How long each wait for the RTC's next second takes, in turn, as a busy
    // machine leaves the edge in doubt by as long; once used up, waits take
    // no time.
    std::vector<std::int64_t> rtc_update_waits_ns;
};

extern RecordingPlatform recording;

// Everything counted back to zero, no events, no failures; the clocks at
// 12:00:00.00 on 22 December 2026, both of them.
void reset_recording();

// Moves the system clock on by `ns` (and through midnight into the next
// day), as time passing or a set would.
void advance_recorded_system_clock(std::int64_t ns);

// A wait that would have to move the fake clock this far without reaching
// its deadline or an event ends as a key instead, so that a test whose
// program never stops waiting fails rather than hangs.
inline constexpr std::int64_t recorded_wait_give_up_ns = 3600 * 1'000'000'000LL;

// A system clock's reading built from arbitrary bytes, but one that a
// working clock could give: every field in its range, the year within the
// system clock's 1980..2099.
LocalTimeFields system_time_from_bytes(const unsigned char bytes[4]);
LocalDateFields system_date_from_bytes(const unsigned char bytes[4]);
