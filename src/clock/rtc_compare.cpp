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
    read_system_time(&system);
    std::int32_t h = last_hundredths;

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
}
