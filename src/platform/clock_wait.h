// Waiting for the clocks: the running clock and the update monitor block in
// one service until the first of a deadline on a clock, a set of the system
// clock by anyone, or a key on the console, and learn which it was.  Nothing
// polls: each backend waits on what its clocks can tell it (linux/, on a
// timerfd that the kernel cancels when the clock is set; simulated/, on the
// rewrite of its state file).
#pragma once

#include <cstdint>

#include "platform/platform.h"

// Where a wait's deadline lies.
enum class WaitDeadline : std::uint8_t {
    system_second,  // the next whole second of the system clock
    system_ticks,   // the timer tick count reaching a given count
    rtc_second,     // the RTC beginning its next second
    none,           // no deadline and no limit: only a set or a key ends the wait
};

enum class WaitEnd : std::uint8_t {
    deadline,   // the deadline came; for the RTC: it has most likely begun a new second
    clock_set,  // the system clock was set (on vok-sim: its state file rewritten)
    key,        // a key is waiting on the open console, or the console hung up
};

// The longest any wait with a deadline lasts: a tick count that the clock
// only reaches after midnight or a change of the zone's offset, and an RTC
// that has stopped, end the wait here, and the caller reads again.
inline constexpr int wait_limit_ms = 1000;

// Starts watching the system clock for sets: a set from here on ends the
// wait that is running or the next one.  Opening it again changes nothing.
// From the moment it returns the watch also keeps the system clock as it
// runs without sets, so that a set it reports can be measured against the
// clock as it was before that set (clock_before_set).
ServiceStatus clock_watch_open();
// Stops watching; nothing when it is not open.
void clock_watch_close();

// Blocks until the deadline (`ticks` is the count for system_ticks and
// ignored otherwise), a set of the system clock, or a key on the console if
// it is open; at most wait_limit_ms.  Opens the watch if it is not open.  A
// signal that the process survives (a stop and a continue) does not end the
// wait.  On Linux a wait for anything but an RTC second closes the RTC
// device, so that a long wait on the system clock never holds it.
ServiceStatus await_clock_event(WaitDeadline deadline, std::uint32_t ticks, WaitEnd* out);

// The system clock as it would read at the end of the last wait that ended
// with clock_set, had that set not been made: its local time and date, and
// the timer tick count it would give.  The watch measures it from a reading
// taken while no set was pending, carried on by the time that has passed
// since (the boot-time clock on Linux, the host's clock on vok-sim), so a
// set made between two waits is measured too, and a change of the zone's
// offset in between is the zone's, not the set's.
// `moved_ns` is how far that set moved the clock: its moment after the set
// less the moment it would have shown, whole days and all, where the tick
// count of a time of day cannot tell a set of a day from none.
struct ClockBeforeSet {
    LocalTimeFields time;
    LocalDateFields date;
    std::uint32_t ticks;
    std::int64_t moved_ns;
};
ClockBeforeSet clock_before_set();
