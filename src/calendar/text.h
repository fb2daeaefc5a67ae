// A moment and a length of time as text.
#pragma once

#include <cstdint>
#include <string>

#include "calendar/calendar.h"

// "9:05:03 7/6/01": the time first, then day/month/two-digit year.
std::string format_timestamp(const TimeOfDay& time, const CalendarDate& date);

// The magnitude of `count` seconds, "less than a second" for 0; in words
// ("1 day, 2 hours and 3 minutes"), or concisely ("1d 2h 3m") when the brief
// option is given.
std::string format_duration(std::int32_t count);
