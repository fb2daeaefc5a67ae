// The display formats: one line on standard output, or the running clock on
// the console.
#pragma once

#include <cstdint>

#include "calendar/calendar.h"
#include "clock/clock_source.h"

void show_date_time_line(const TimeOfDay& time, const CalendarDate& date);
void show_approximate_time(const TimeOfDay& time);
void show_day_of_year(const ClockSource& source, CalendarDate* date);
void show_brief_line(const TimeOfDay& time, const CalendarDate& date);
void show_concise_line(const TimeOfDay& time, const CalendarDate& date);

// The time of `source`, redrawn on the console as each second begins, until
// a key is pressed; the key is read and thrown away.  Ends the run with 255
// when the process has no terminal to read a key from.
void show_running_clock(const ClockSource& source, TimeOfDay* time);

// "st", "nd", "rd" or "th" for the n-th day of a year.
const char* ordinal_suffix(std::int32_t n);
