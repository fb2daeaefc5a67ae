// The fixed points of the calendar, checked by the compiler.
#include "calendar/calendar.h"

namespace {

// Evaluated in the assertions below, so a change that stops to_seconds undoing from_seconds at a
// tested count fails the build.
constexpr bool round_trips(ClockSeconds count) {
    CalendarDate date{};
    TimeOfDay time{};
    from_seconds(count, &date, &time);
    return to_seconds(date, time) == count;
}

static_assert(day_number({1, 1, 1980}) == 0);
static_assert(days_through_year(1979) + 1 == ordinal_of_1980);
static_assert(days_before_month(12) == 336);
static_assert(to_seconds({19, 1, 2048}, {3, 14, 7}) == last_clock_seconds);
// -1 splits into 1980-01-01 with second -1, so negative fields must sum back too.
static_assert(round_trips(0) && round_trips(-1) && round_trips(INT32_MIN) && round_trips(INT32_MAX));

}  // namespace
