// The kernel's clocks as the Linux backend reads them, in nanoseconds.
#pragma once

#include <ctime>

#include "platform/common/local_time.h"

EpochNs nanoseconds_of(const timespec& value);
EpochNs clock_now(clockid_t clock);

// The system clock less another of the kernel's clocks, read between two
// reads of the other that lie close together, so that a preemption between
// the two clocks' reads does not end up in it.
EpochNs realtime_less(clockid_t other);
