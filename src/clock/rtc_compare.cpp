// How far the RTC is ahead of or behind the system clock, to the hundredth.
#include "clock/rtc_compare.h"

#include <cstdio>

#include "clock/clock_source.h"

namespace {

constexpr std::int32_t hundredths_per_day = 86'400 * 100;

}  // namespace

void compare_rtc_with_system() {
    TimeOfDay rtc{};
    TimeOfDay system{};
    // At the RTC's second edge its hundredths are 0, which makes up for an
    // RTC that reports whole seconds only.
    wait_rtc_second(&rtc);
    // The system's date is read first, as its reading of the time must
    // follow the RTC's edge at once; only a time read in midnight's first
    // second can be of a later day than the date just read.
    CalendarDate system_date{};
    read_system_date(&system_date);
    read_system_time(&system);
    std::int32_t h = last_hundredths;
    if (system.hour == 0 && system.minute == 0 && system.second == 0) read_system_date(&system_date);
    // The RTC's date is still that of its second just begun.
    CalendarDate rtc_date{};
    read_rtc_date(&rtc_date);

    // Only times of day are compared, so readings on either side of
    // midnight are a day apart; the short way round is the true difference.
    std::int32_t d =
        ((rtc.hour - system.hour) * 3600 + (rtc.minute - system.minute) * 60 + (rtc.second - system.second)) * 100 - h;
    if (d > hundredths_per_day / 2) d -= hundredths_per_day;
    if (d < -hundredths_per_day / 2) d += hundredths_per_day;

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
