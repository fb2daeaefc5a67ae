#include "cli/display.h"

#include <cctype>
#include <cstdio>

#include "calendar/text.h"
#include "cli/options.h"

namespace {

const char* const hour_words[12] = {"twelve", "one", "two",   "three", "four",  "five",
                                    "six",    "seven", "eight", "nine",  "ten", "eleven"};
const char* const minute_words[7] = {"o'clock", "Five", "Ten", "Quarter", "Twenty", "Twenty-five", "Half"};
const char* const relation_words[2] = {"past", "to"};
const char* const ordinal_suffixes[4] = {"th", "st", "nd", "rd"};

// An index into a table of `size` entries, whatever a broken RTC reported.
std::int32_t clamp_index(std::int32_t index, std::int32_t size) {
    if (index < 0) return 0;
    return index >= size ? size - 1 : index;
}

}  // namespace

void show_date_time_line(const TimeOfDay& time, const CalendarDate& date) {
    std::printf("%2d:%02d:%02d  %s, %d %s, %d\n", time.hour, time.minute, time.second,
                weekday_names[clamp_index(last_weekday, 7)], date.day, month_name(date.month), date.year);
}

void show_approximate_time(const TimeOfDay& time) {
    std::int32_t h = time.hour;
    if (h > 11) h -= 12;
    // The nearest five-minute step; half-way goes to the later one.
    std::int32_t step = (time.minute * 60 + time.second + 150) / 300;  // 0..12 for a sane clock
    std::int32_t relation = 0;
    if (step > 6) {
        step = 12 - step;
        h += 1;
        relation = 1;
    }
    if (h == 12) h = 0;
    const char* hour = hour_words[clamp_index(h, 12)];
    if (step == 0) {
        std::printf("%c%s %s.\n", std::toupper(static_cast<unsigned char>(hour[0])), hour + 1, minute_words[0]);
    } else {
        std::printf("%s %s %s.\n", minute_words[clamp_index(step, 7)], relation_words[relation], hour);
    }
}

const char* ordinal_suffix(std::int32_t n) {
    std::int32_t r = n % 100;
    if (r >= 4 && r <= 20) return "th";
    std::int32_t d = r % 10;
    if (d > 3) d = 0;
    return ordinal_suffixes[clamp_index(d, 4)];
}

void show_day_of_year(const ClockSource& source, CalendarDate* date) {
    source.read_date(date);
    CalendarDate first_of_year{1, 1, date->year};
    std::int32_t n = day_number(*date) - day_number(first_of_year) + 1;
    if (options.brief == 0) {
        std::printf("%d %s is the %d%s day of %d.\n", date->day, month_name(date->month), n, ordinal_suffix(n),
                    date->year);
    } else if (options.brief == 1) {
        std::printf("Day %d, Year %d.\n", n, date->year);
    } else {
        std::printf("%d\n", n);
    }
}

void show_brief_line(const TimeOfDay& time, const CalendarDate& date) {
    std::printf("%s\n", format_timestamp(time, date).c_str());
}

void show_concise_line(const TimeOfDay& time, const CalendarDate& date) {
    std::printf("%d%02d%02d%02d%02d%02d\n", date.year, date.month, date.day, time.hour, time.minute, time.second);
}
