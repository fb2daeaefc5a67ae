#pragma once

#include <cstdint>
#include <string>

#include "calendar/calendar.h"

// Reads one command-line argument that is not an option group into either
// `given_time` or `given_date`, never both.  The reading is lenient and never
// fails: a ':' right after the first number makes it a time, anything else a
// date, and any other single character separates the later numbers.  A date
// without a year first takes the system date (never the RTC's).
// Returns which of the two it filled.
enum class ArgumentKind : std::uint8_t { time, date };
ArgumentKind parse_date_time_argument(const char* text, TimeOfDay* given_time, CalendarDate* given_date);

// Text that the reading above would pass over in silence, and so read as
// something else than was meant: a letter (2:30pm, 12:30Z), a sign or zone
// after a time (12:30+01:00), a second time or date in the same argument
// ("12:30:00 05/02/2027"), more numbers than a time or date has, or a
// separator other than those of the forms vok reads.  `at` points into the
// argument, where the text begins; `kind` says what it is.
struct UnreadText {
    const char* at;
    const char* kind;
};
// Whether `text` holds such text, and where.  Every form the reading
// documents passes: 12:, 12::30, 12:30.45, 9.10.01, 9-10-2001, 9/10/, 12.
bool find_unread_text(const char* text, UnreadText* out);
// The message that refuses `argument` for it, line end included.
std::string unread_text_message(const char* argument, const UnreadText& unread);
