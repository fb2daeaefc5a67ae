// The two clocks behind one table of four operations, and the single
// operations that other parts of vok call directly.
#pragma once

#include <cstdint>
#include <ctime>

#include "calendar/calendar.h"

struct ClockSource {
    void (*read_time)(TimeOfDay* time);
    void (*read_date)(CalendarDate* date);
    void (*read_both)(TimeOfDay* time, CalendarDate* date);
    void (*write_both)(const TimeOfDay& time, const CalendarDate& date);
};

extern const ClockSource system_clock;
extern const ClockSource rtc_clock;

// Hundredths of the last read_system_time (0..99), and the day of the week
// (0 = Sunday, always 0..6) of the last date read from either clock.
extern std::int16_t last_hundredths;
extern std::int16_t last_weekday;

void read_system_time(TimeOfDay* time);
void read_system_date(CalendarDate* date);
void read_system_clock(TimeOfDay* time, CalendarDate* date);
// Each set takes one whole moment: the values given, with a time whose hour
// is -1 or a date whose day is -1 (a value not given) filled from one
// reading of the clock being set; both not given, nothing is set.  Any
// value the clock refuses (a field out of range, a year it cannot hold, a
// local time the zone skips) ends the run with a message that names it;
// nothing has changed then.  The time is set with hundredths 10.
//
// A set of the system clock also sets the RTC to the same moment, unless it
// keeps the RTC as it is.  The RTC's refusal does not undo the system set;
// end_run_if_rtc_left_behind tells of it once the run's actions are done.
void set_system_time(const TimeOfDay& time);
void write_system_clock(const TimeOfDay& time, const CalendarDate& date);
void write_system_clock_keeping_rtc(const TimeOfDay& time, const CalendarDate& date);
void end_run_if_rtc_left_behind();
// Ends the run, as write_system_clock would, when the system clock would
// refuse `time` or `date` (leaving out the ones not given); changes nothing.
void refuse_what_system_clock_refuses(const TimeOfDay& time, const CalendarDate& date);

// The C library's fields of a time on a date (tm_year from 1900, tm_mon
// from 0), as the local-time functions of the platform take them.
std::tm fields_of_moment(const TimeOfDay& time, const CalendarDate& date);

void read_rtc_time(TimeOfDay* time);
void read_rtc_date(CalendarDate* date);
void read_rtc_clock(TimeOfDay* time, CalendarDate* date);
// Ends the run with "vok: <what>: h:mm:ss is not a time of day" unless
// `time` is one (0:00:00 to 23:59:59).
void refuse_unless_time_of_day(const TimeOfDay& time, const char* what);

// As write_system_clock, for the RTC alone.
void write_rtc_clock(const TimeOfDay& time, const CalendarDate& date);
// The RTC time read just after its seconds changed.  Gives up with a fatal
// error when the seconds have not changed within 1.5 s.
void wait_rtc_second(TimeOfDay* time);
