// How far the RTC is ahead of or behind the system clock, to the hundredth.
#include "clock/rtc_compare.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "clock/clock_source.h"
#include "platform/common/local_time.h"

namespace {

constexpr std::int32_t seconds_per_day = 86'400;

bool is_moment(const TimeOfDay& time, const CalendarDate& date) {
    return time.hour >= 0 && time.hour <= 23 && time.minute >= 0 && time.minute <= 59 && time.second >= 0 &&
           time.second <= 59 && date.month >= 1 && date.month <= 12 && date.day >= 1 && date.day <= 31;
}

// The seconds between the moments the two clocks show: the RTC's time of day
// taken on the day that puts it within half a day of the system clock's
// reading (so that an RTC a day or years off, as after a flat battery, is
// still compared by its time of day), and each reading turned into a moment
// with a UTC offset the zone shows it with.  Near a change of summer time
// the two readings may need different offsets, and where a reading occurs
// twice both passes are tried: of the pairs, the one whose moments lie
// nearest each other is the one the two readings, taken together, name.
std::int32_t seconds_between_readings(const TimeOfDay& rtc, const TimeOfDay& system, const CalendarDate& system_date) {
    std::int32_t wall =
        (rtc.hour - system.hour) * 3600 + (rtc.minute - system.minute) * 60 + (rtc.second - system.second);
    // Only the short way round the day is the true difference.
    if (wall > seconds_per_day / 2) wall -= seconds_per_day;
    if (wall < -seconds_per_day / 2) wall += seconds_per_day;
    if (!is_moment(system, system_date)) return wall;
    std::tm system_fields = fields_of_moment(system, system_date);
    std::tm rtc_fields{};
    if (!utc_fields_of_seconds(seconds_of_utc_fields(system_fields) + wall, &rtc_fields)) return wall;
    long system_offsets[2], rtc_offsets[2];
    bool skipped;
    int system_count = offsets_showing_local_fields(system_fields, system_offsets, &skipped);
    int rtc_count = offsets_showing_local_fields(rtc_fields, rtc_offsets, &skipped);
    std::int64_t best = wall;
    bool found = false;
    for (int s = 0; s < system_count; ++s) {
        for (int r = 0; r < rtc_count; ++r) {
            std::int64_t between = static_cast<std::int64_t>(wall) - rtc_offsets[r] + system_offsets[s];
            if (!found || std::llabs(between) < std::llabs(best)) best = between;
            found = true;
        }
    }
    return static_cast<std::int32_t>(best);
}

}  // namespace

void compare_rtc_with_system() {
    TimeOfDay rtc{};
    TimeOfDay system{};
    // At the RTC's second edge its hundredths are 0, which makes up for an
    // RTC that reports whole seconds only.
    // The system clock is taken as it stood when that edge began, however
    // late vok got to read it.
    CalendarDate rtc_date{};
    wait_rtc_second(&rtc, &rtc_date);
    CalendarDate system_date{};
    read_system_clock_at_rtc_second(&system, &system_date);
    std::int32_t h = last_hundredths;

    std::int32_t d = seconds_between_readings(rtc, system, system_date) * 100 - h;
    const char* word = d < 0 ? "behind" : "ahead";
    std::int32_t m = d < 0 ? -d : d;
    std::printf(
        "RTC time:    %2d:%02d:%02d\nSystem time: %2d:%02d:%02d.%02d\n\nThe RTC time is %s by %d.%02d seconds.\n",
        rtc.hour, rtc.minute, rtc.second, system.hour, system.minute, system.second, h, word, m / 100, m % 100);
    // The report compares times of day only, which says nothing of an RTC
    // a day or years off (a flat battery); so a difference of date is said
    // after it.
    if (rtc_date.day != system_date.day || rtc_date.month != system_date.month || rtc_date.year != system_date.year) {
        std::printf("The RTC's date is %d/%d/%d, the system's %d/%d/%d.\n", rtc_date.day, rtc_date.month, rtc_date.year,
                    system_date.day, system_date.month, system_date.year);
    }
}
