// The clock watch (clock_wait.h), written once for every platform: the
// watch keeps the system clock as it runs without sets, as an offset from a
// clock that nobody sets, read while no set is pending, so that each set it
// reports is measured against the clock as it was just before that set.  A
// set that comes between the reading of the offset and the emptying of the
// source of sets may be in the offset: the offset read before it stays,
// and the next wait reports the set at once.
//
// Each platform gives the watch what it needs (ClockWatchHooks, defined by
// each backend as clock_watch_hooks): Linux a timerfd that the kernel
// cancels when the clock is set, and CLOCK_REALTIME less CLOCK_BOOTTIME;
// vok-sim an inotify watch on its state file's directory, and the file's
// system offset; the tests' in-memory platform its scripted events and its
// fake clock.
#pragma once

#include <cstdint>

#include "platform/clock_wait.h"
#include "platform/common/local_time.h"
#include "platform/platform.h"

struct ClockWatchHooks {
    // Starts the platform's source of sets, and whatever its waits need; a
    // set from here on shows in take_set.
    ServiceStatus (*start)();
    // Stops it.
    void (*stop)();
    // Empties the source of sets, and says whether a set was in it.
    ServiceStatus (*take_set)(bool* was_set);
    // The system clock less unset_now's clock, read now.
    ServiceStatus (*read_offset)(EpochNs* offset);
    // A clock that nobody sets, in nanoseconds.
    EpochNs (*unset_now)();
    // Blocks until the deadline, a set of the system clock (taken from the
    // source of sets with take_set) or a key, as await_clock_event does.
    ServiceStatus (*await_event)(WaitDeadline deadline, std::uint32_t ticks, WaitEnd* out);
    // What the system clock shows at the moment `moment` of it.
    ClockBeforeSet (*reading_at)(EpochNs moment);
};

// The watch over one platform's hooks.  clock_wait.h's services are those
// of the watch over clock_watch_hooks; a test may make a watch of its own.
class ClockWatch {
public:
    explicit constexpr ClockWatch(const ClockWatchHooks& hooks) : hooks_(hooks) {}
    ClockWatch(const ClockWatch&) = delete;
    ClockWatch& operator=(const ClockWatch&) = delete;

    // As clock_watch_open, clock_watch_close, await_clock_event and
    // clock_before_set (clock_wait.h).
    ServiceStatus open();
    void close();
    ServiceStatus await_event(WaitDeadline deadline, std::uint32_t ticks, WaitEnd* out);
    ClockBeforeSet before_set() const;

private:
    ServiceStatus renew_unset_offset(EpochNs* read);

    const ClockWatchHooks& hooks_;
    bool open_ = false;
    bool set_pending_ = false;  // taken from the source of sets, not yet reported
    EpochNs unset_offset_ = 0;  // the system clock less the unset clock, read while no set was pending
    EpochNs before_set_ = 0;    // the moment before_set reports
    EpochNs moved_ = 0;         // how far the set it reports moved the clock
};

// Each backend's, and the in-memory platform's of the tests.
extern const ClockWatchHooks clock_watch_hooks;

// reading_at for a system clock whose moments are the host's: the local
// time of day and date through the process's TZ, and their tick count.
ClockBeforeSet host_reading_at(EpochNs moment);
