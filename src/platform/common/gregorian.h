// The Gregorian leap-year rule and the lengths of the months, which the
// clocks' sets, the RTC conversions and the calendar arithmetic all use.
#pragma once

#include <cstdint>

// Every year 0..65535 has its answer; callers with signed years read them
// as unsigned 16-bit, as the calendar arithmetic does.
constexpr bool is_gregorian_leap_year(std::uint16_t year) {
    return (year & 3) == 0 && (year % 100 != 0 || year % 400 == 0);
}

// Days in `month` (1..12) of `year`.
constexpr std::uint8_t days_in_month(std::uint16_t year, std::uint8_t month) {
    constexpr std::uint8_t lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_gregorian_leap_year(year) ? 29 : lengths[month - 1];
}

// Whether `day`/`month` names a day of `year`.
constexpr bool is_day_of_year(std::uint16_t year, int month, int day) {
    return month >= 1 && month <= 12 && day >= 1 && day <= days_in_month(year, static_cast<std::uint8_t>(month));
}

static_assert(is_gregorian_leap_year(2000) && !is_gregorian_leap_year(2100) && is_gregorian_leap_year(2024));
static_assert(!is_day_of_year(2001, 2, 29) && is_day_of_year(2000, 2, 29) && !is_day_of_year(2026, 13, 1));
