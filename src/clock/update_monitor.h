#pragma once

#include <cstdint>

#include "calendar/calendar.h"

// What the monitor saw when the system clock was set: the clock as it was
// just before the set, and as it read just after it.
struct ClockUpdate {
    TimeOfDay before_time;
    CalendarDate before_date;
    TimeOfDay after_time;
    CalendarDate after_date;
};

// Waits until something outside vok sets the system clock and fills
// `update` with what it saw (the caller books it); false when a key gave up
// the wait.  Writes the waiting line and its ending ("Found." or
// "Aborted."); on a console a spinner turns once a window while it waits.
bool monitor_for_update(ClockUpdate* update);

// A window lasts 4 ticks of the timer tick count (about 0.22 s): the
// spinner's pace.  A set is an update when it moved the clock more than the
// time of the difference of the two bounds, 4 ticks, away from where it
// would be without it.
inline constexpr std::int32_t window_ticks = 4;
inline constexpr std::int32_t detection_bound_ticks = 8;

// Whether a window that began at the count `start` has ended at `now`: it
// has run its 4 ticks, or the count went back (midnight, a zone's change).
bool window_is_over(std::int32_t start, std::int32_t now);

// Whether a set that moved the system clock by `moved_ns` (its moment after
// the set less the one it would show without it) is an update: any move of
// more than 4 ticks either way, a whole day or years as much as a second.
bool set_is_update(std::int64_t moved_ns);
