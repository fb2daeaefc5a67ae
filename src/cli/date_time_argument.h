#pragma once

#include <cstdint>

#include "calendar/calendar.h"

// Reads one command-line argument that is not an option group into either
// `given_time` or `given_date`, never both.  The reading is lenient and never
// fails: a ':' right after the first number makes it a time, anything else a
// date, and any other single character separates the later numbers.  A date
// without a year first takes the system date (never the RTC's).
// Returns which of the two it filled.
enum class ArgumentKind : std::uint8_t { time, date };
ArgumentKind parse_date_time_argument(const char* text, TimeOfDay* given_time, CalendarDate* given_date);
