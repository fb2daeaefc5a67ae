// A value that a clock refuses, kept as the fields it was refused for, so
// that the run driver can name it as the user typed it.
#pragma once

#include <cstdint>
#include <string>

#include "calendar/calendar.h"
#include "fatal_error.h"

enum class RefusalKind : std::uint8_t {
    not_a_time,    // no time of day: an hour above 23, a minute of 60
    not_a_date,    // no day of the calendar: 31/2, month 13
    beyond_years,  // a moment in a year the clock cannot hold
    skipped,       // a local time that the zone leaps over
};

// The message is the refusal named by its fields; `time` has hour -1 and
// `date` day -1 where that half has no part in the refusal.
struct ClockRefusal : FatalError {
    RefusalKind kind;
    std::string what;  // "cannot set the RTC"
    TimeOfDay time;
    CalendarDate date;
};

// A typed text as a message echoes it: in double quotes, its control
// characters shown (shown_name), and cut after 40 bytes, before a
// character, with "..." (the rest left out)".
std::string quoted(const char* text);

// Why the clock refused, as the part of the message after "vok: <what>: ".
// Where a half was typed on the command line (`time_text`, `date_text`; null
// where not), it is named as typed and in quotes, with how it was read
// after it when that reads otherwise; a date that is none also tells the
// form a date takes.
std::string refusal_reason(const ClockRefusal& refusal, const char* time_text, const char* date_text);

[[noreturn]] void refuse(RefusalKind kind, const char* what, const TimeOfDay& time, const CalendarDate& date);
