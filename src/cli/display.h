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

// "st", "nd", "rd" or "th" for the n-th day of a year.
const char* ordinal_suffix(std::int32_t n);
