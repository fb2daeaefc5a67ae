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

// The years the system clock holds.  A set to a date outside them, or a
// step that would take the clock out of them, is refused before the clock
// is asked, and the clock is left as it was.
inline constexpr std::int16_t system_clock_first_year = 1980;
inline constexpr std::int16_t system_clock_last_year = 2099;
constexpr bool system_clock_holds_year(std::int32_t year) {
    return year >= system_clock_first_year && year <= system_clock_last_year;
}

// Hundredths of the last read_system_time (0..99), and the day of the week
// (0 = Sunday, always 0..6) of the last date read from either clock.
extern std::int16_t last_hundredths;
extern std::int16_t last_weekday;

void read_system_time(TimeOfDay* time);
void read_system_date(CalendarDate* date);
void read_system_clock(TimeOfDay* time, CalendarDate* date);

// The moment the command was given, which the values typed stand for: a set
// to a time given carries it on from then, by however long the run took to
// get there (a lock held elsewhere, a slow disk).  Taken once, as the run
// begins.
void mark_command_given();

// Each set takes one whole moment: the values given, with a time whose hour
// is -1 or a date whose day is -1 (a value not given) filled from one
// reading of the clock being set; both not given, nothing is set.  Any
// value the clock refuses (a field out of range, a year it cannot hold, a
// local time the zone skips) ends the run with a message that names it;
// nothing has changed then.  The time is set with hundredths 10, as it was
// when the command was given.
//
// write_system_clock and set_system_time then bring the RTC to the same
// moment, as closely as its chip allows; the RTC's refusal does not undo
// the system set, and end_run_if_rtc_left_behind tells of it once the run's
// actions are done.  write_system_clock_keeping_rtc leaves the RTC alone,
// as does set_system_clock_at_rtc_second, which sets the system clock to
// what the RTC showed as the second that wait_rtc_second met began, carried
// on from that moment.
void set_system_time(const TimeOfDay& time);
void write_system_clock(const TimeOfDay& time, const CalendarDate& date);
void write_system_clock_keeping_rtc(const TimeOfDay& time, const CalendarDate& date);
void set_system_clock_at_rtc_second(const TimeOfDay& time, const CalendarDate& date);
// Moves the system clock by exactly `seconds`, keeping its fraction of a
// second, and leaves the RTC alone.
void step_system_clock_by(std::int32_t seconds);
// Brings the RTC to the moment the system clock shows, as after a set of
// the system clock that was booked first.
void bring_rtc_to_system_clock();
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
// The RTC time read just after its seconds changed, and (unless `date` is
// null) the date of that second.  Gives up with a fatal error when the
// seconds have not changed within 1.5 s.  Notes when that second began, for
// set_system_clock_at_rtc_second and read_system_clock_at_rtc_second.
void wait_rtc_second(TimeOfDay* time, CalendarDate* date = nullptr);
// The system clock as it read when the second that wait_rtc_second met
// began, however long after that vok got to read it; sets last_hundredths
// and last_weekday as the reads do.
void read_system_clock_at_rtc_second(TimeOfDay* time, CalendarDate* date);
