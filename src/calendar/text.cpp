#include "calendar/text.h"

#include <cstdio>

#include "options.h"

std::string format_timestamp(const TimeOfDay& time, const CalendarDate& date) {
    // Fields out of range (before 1980 they are zero or negative) only make
    // the text longer; the buffer holds the widest 16-bit fields.
    char text[64];
    std::snprintf(text, sizeof text, "%d:%02d:%02d %d/%d/%02d", time.hour, time.minute, time.second, date.day,
                  date.month, static_cast<std::int16_t>(date.year % 100));
    return text;
}

namespace {

constexpr int unit_count = 4;

// Days, hours, minutes and seconds of a count's magnitude, in 64 bits so
// that -2,147,483,648 has its magnitude too.
void split_into_units(std::int32_t count, std::int64_t parts[unit_count]) {
    std::int64_t magnitude = count < 0 ? -static_cast<std::int64_t>(count) : count;
    parts[0] = magnitude / 86'400;
    parts[1] = magnitude % 86'400 / 3'600;
    parts[2] = magnitude % 3'600 / 60;
    parts[3] = magnitude % 60;
}

bool any_after(const std::int64_t parts[unit_count], int unit) {
    for (int later = unit + 1; later < unit_count; ++later) {
        if (parts[later] != 0) return true;
    }
    return false;
}

// What stands before an item: nothing before the first, a blank in the
// concise form, else a comma, or "and" before the last.
const char* separator_before(bool first, bool concise, bool more_follow) {
    if (first) return "";
    if (concise) return " ";
    return more_follow ? ", " : " and ";
}

// One item: "3d" concise, "3 days" or "1 day" in full.
std::string unit_item(std::int64_t amount, int unit, bool concise) {
    static const char* const long_units[unit_count] = {"day", "hour", "minute", "second"};
    static const char letters[unit_count] = {'d', 'h', 'm', 's'};
    char item[48];
    if (concise) {
        std::snprintf(item, sizeof item, "%lld%c", static_cast<long long>(amount), letters[unit]);
    } else {
        std::snprintf(item, sizeof item, "%lld %s%s", static_cast<long long>(amount), long_units[unit],
                      amount == 1 ? "" : "s");
    }
    return item;
}

}  // namespace

std::string format_duration(std::int32_t count) {
    if (count == 0) return "less than a second";
    std::int64_t parts[unit_count];
    split_into_units(count, parts);
    bool concise = options.brief != 0;
    std::string text;
    for (int unit = 0; unit < unit_count; ++unit) {
        if (parts[unit] == 0) continue;
        text += separator_before(text.empty(), concise, any_after(parts, unit));
        text += unit_item(parts[unit], unit, concise);
    }
    return text;
}
