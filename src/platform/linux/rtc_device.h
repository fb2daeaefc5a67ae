// What the clock waits (clock_watch.cpp) need of the RTC device
// (rtc_device.cpp): its update interrupt to wait on, and the device given
// up while they wait for anything else.
#pragma once

#include "platform/platform.h"

// Without an update interrupt, the running clock of -ct reads the RTC this
// often until it has seen one of its edges; it shows the RTC's first new
// second this late at most, and the later ones within a millisecond.
inline constexpr int rtc_fallback_slice_ms = 10;

// How long to wait before the next read of the RTC while its next second is
// awaited without an interrupt that marks it: until the window around the
// edge that the last one seen by the reads places a second on, and then a
// millisecond at a time; `coarse_ms` while no edge has been placed.
int rtc_read_slice_before_edge(int coarse_ms);

// Opens the device unless it is open, and turns its update interrupt on
// where it has one: `*fd` is then the descriptor that becomes readable when
// the interrupt comes, and -1 where there is none.
ServiceStatus rtc_update_interrupt(int* fd);
// After the interrupt has made the device readable: takes what it counted.
// The interrupt stays on, so that the next second's wakes the next wait.
ServiceStatus take_rtc_update_interrupt();
// Closes the device; nothing when it is not open.  Turning the update
// interrupt off is the kernel's business on close.
void close_rtc_device();
