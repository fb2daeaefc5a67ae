// Calendar arithmetic on the proleptic Gregorian calendar, in the 16- and
// 32-bit integers that the calibration file and the clock services use.
// Every wrap below is written out as a conversion, so that it is defined.
#pragma once

#include <cstdint>

#include "platform/common/gregorian.h"

// A given time whose hour is -1, or a given date whose day is -1, was not
// given at all.  Every other field holds the number given, -1 included.
struct TimeOfDay {
    std::int16_t hour;    // 0..23
    std::int16_t minute;  // 0..59
    std::int16_t second;  // 0..59
};

struct CalendarDate {
    std::int16_t day;    // 1..31
    std::int16_t month;  // 1..12
    std::int16_t year;   // full year: 2000, not 0
};

inline constexpr std::int16_t not_given = -1;
constexpr bool is_given(const TimeOfDay& time) { return time.hour != not_given; }
constexpr bool is_given(const CalendarDate& date) { return date.day != not_given; }
// A record that was not given: every field -1.
inline constexpr TimeOfDay no_time_given{not_given, not_given, not_given};
inline constexpr CalendarDate no_date_given{not_given, not_given, not_given};
// A given hour or day whose 16 bits read as -1 (65535 is given so) cannot be
// held as -1, which says "not given".  It is held as this instead: no clock
// takes it either, so it is refused as any other hour or day out of range,
// and messages show it as -1, as its 16 bits read.  An hour or day given as
// 32768, whose 16 bits are these already, is shown as -1 too.
inline constexpr std::int16_t given_as_minus_one = INT16_MIN;

// An hour or day as a message shows it.
constexpr int shown_marker_field(std::int16_t value) { return value == given_as_minus_one ? -1 : value; }

// Seconds since 1980-01-01 00:00:00 local time; the last one is
// 2048-01-19 03:14:07.
using ClockSeconds = std::int32_t;
// Days since 1980-01-01, a Tuesday.
using DayNumber = std::int32_t;

inline constexpr ClockSeconds first_clock_seconds = 0;  // 1980-01-01 00:00:00
inline constexpr ClockSeconds last_clock_seconds = INT32_MAX;
// The Gregorian ordinal of 1980-01-01, counting 1 January of year 1 as day 1.
inline constexpr std::int32_t ordinal_of_1980 = 722'815;

// 1 when `year` (read as unsigned 16-bit) is a leap year, else 0.
constexpr std::int16_t is_leap_year(std::int16_t year) {
    return is_gregorian_leap_year(static_cast<std::uint16_t>(year)) ? 1 : 0;
}

// Days before the first of `month` on a scale where February has 30 days.
// The sum runs in unsigned 16 bits: December's 33,677 is above INT16_MAX.
constexpr std::int16_t days_before_month(std::int16_t month) {
    std::uint16_t product = static_cast<std::uint16_t>(static_cast<std::uint16_t>(month) * 3057u);
    std::uint16_t difference = static_cast<std::uint16_t>(product - 3007u);
    return static_cast<std::int16_t>(difference / 100u);  // 0..655
}

// Days in the years 1 to y, y read as unsigned 16-bit.
constexpr std::uint32_t days_through_year(std::int16_t year) {
    std::uint32_t y = static_cast<std::uint16_t>(year);
    return 365u * y + y / 4 - y / 100 + y / 400;  // below 24,000,000
}

// The DayNumber of `date`.  Nothing is checked: a day past the month's end
// counts on into the next month.
constexpr DayNumber day_number(const CalendarDate& date) {
    std::uint32_t s = static_cast<std::uint16_t>(date.day + days_before_month(date.month));
    if (date.month > 2) s -= is_leap_year(date.year) ? 1u : 2u;
    s += days_through_year(static_cast<std::int16_t>(date.year - 1));
    return static_cast<DayNumber>(s - static_cast<std::uint32_t>(ordinal_of_1980));
}

// The ClockSeconds of `date` at `time`, wrapping as signed 32-bit sums do.
constexpr ClockSeconds to_seconds(const CalendarDate& date, const TimeOfDay& time) {
    std::uint32_t count = static_cast<std::uint32_t>(day_number(date)) * 86'400u +
                          static_cast<std::uint32_t>(time.hour) * 3'600u +
                          static_cast<std::uint32_t>(time.minute) * 60u + static_cast<std::uint32_t>(time.second);
    return static_cast<ClockSeconds>(count);
}

// The date and time of `count`.  Division truncates toward zero, so for a
// negative count that is not a whole number of days the date is that of the
// following day and the time fields are zero or negative; to_seconds of
// those fields still gives `count` back.
constexpr void from_seconds(ClockSeconds count, CalendarDate* date, TimeOfDay* time) {
    std::int32_t r = count % 86'400;
    time->hour = static_cast<std::int16_t>(r / 3'600);
    r %= 3'600;
    time->minute = static_cast<std::int16_t>(r / 60);
    time->second = static_cast<std::int16_t>(r % 60);

    std::int32_t ordinal = count / 86'400 + ordinal_of_1980;  // 697,960..747,670
    std::int16_t y = static_cast<std::int16_t>(ordinal * 400 / 146'097);
    // The estimate is never above the year sought.
    while (static_cast<std::int32_t>(days_through_year(y)) < ordinal) ++y;
    date->year = y;

    std::int32_t d = ordinal - static_cast<std::int32_t>(days_through_year(static_cast<std::int16_t>(y - 1)));
    if (d > 59) {  // onto the 30-day-February scale: 1..367, never 61
        d += 2;
        if (is_leap_year(y)) d -= d <= 62 ? 2 : 1;
    }
    std::uint16_t month = static_cast<std::uint16_t>(static_cast<std::uint16_t>(d * 100 + 3007) / 3057u);
    date->month = static_cast<std::int16_t>(month);
    date->day = static_cast<std::int16_t>(d - days_before_month(date->month));
}
