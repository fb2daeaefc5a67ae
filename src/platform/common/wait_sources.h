// What both backends' clock waits are made of: a timer at a moment of the
// host's CLOCK_REALTIME, and one poll over the backend's source of clock
// sets, that timer and the console.
#pragma once

#include <cstdint>

#include "platform/clock_wait.h"
#include "platform/common/host_time.h"
#include "platform/platform.h"

// A timerfd on CLOCK_REALTIME that does not block on read, or -1 with errno.
int realtime_timer_open();
// Arms `fd` to expire at the host moment `at` (already past: at once);
// `cancel_on_set` asks the kernel to cancel it when anyone sets the clock,
// which makes its read fail with ECANCELED.
bool realtime_timer_arm(int fd, EpochNs at, bool cancel_on_set);

enum class WaitSource : std::uint8_t { key, clock_set, deadline, timeout };

// Blocks until the console has a key (or hung up), `set_fd` or `deadline_fd`
// is readable, or `timeout_ms` have passed (-1: no timeout, the deadline's
// timer bounds the wait).  Either descriptor may be -1.  A signal does not
// end the wait; the timeout counts from the call.  When several are ready
// at once the key comes first, then the set: a set says the most.
ServiceStatus await_wait_source(int set_fd, int deadline_fd, int timeout_ms, WaitSource* out);
// The same, until the moment `until` of monotonic_ns's clock (-1: no
// limit), to the nanosecond, and with the console only where `console`
// says so.
ServiceStatus await_wait_source_until(int set_fd, int deadline_fd, std::int64_t until, bool console, WaitSource* out);

// Waits, as the clock waits of both backends do, for the first of a key,
// a set of the clock and the expiry of `deadline_fd` (armed by the caller),
// and says which in `out`.  `take_clock_set` empties the backend's source
// of sets and says whether what woke the wait really was one.
ServiceStatus await_key_set_or_deadline(int set_fd, int deadline_fd, ServiceStatus (*take_clock_set)(bool* was_set),
                                        WaitEnd* out);
