// The names of the months and of the days of the week.
#pragma once

#include <cstdint>

extern const char* const month_names[12];
extern const char* const weekday_names[7];
// The name of `month` (1..12), or "?" for a month that only a failed RTC read
// can give.
const char* month_name(std::int16_t month);
