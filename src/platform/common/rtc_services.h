// The RTC's services of platform.h, written once over the program's RTC
// driver (rtc_driver.h) and linked into each backend, and the clock watch's
// wait for the RTC's next second.
#pragma once

#include "platform/clock_wait.h"
#include "platform/platform.h"

// Waits, as the clock waits of both backends do for an RTC second, for the
// first of the RTC's next second (or the driver's next read of it), a set
// of the clock on `set_fd` and a key on the console, and says which in
// `out`.  `take_clock_set` empties the backend's source of sets and says
// whether what woke the wait really was one.
ServiceStatus await_rtc_second_or_set(int set_fd, ServiceStatus (*take_clock_set)(bool* was_set), WaitEnd* out);
