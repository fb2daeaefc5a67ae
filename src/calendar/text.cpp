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

std::string format_duration(std::int32_t count) {
    if (count == 0) return "less than a second";
    // In 64 bits, so that -2,147,483,648 has its magnitude too.
    std::int64_t magnitude = count < 0 ? -static_cast<std::int64_t>(count) : count;
    std::int64_t parts[4] = {magnitude / 86'400, magnitude % 86'400 / 3'600, magnitude % 3'600 / 60, magnitude % 60};
    static const char* const long_units[4] = {"day", "hour", "minute", "second"};
    static const char letters[4] = {'d', 'h', 'm', 's'};
    bool concise = options.brief != 0;

    std::string text;
    char item[48];
    for (int i = 0; i < 4; ++i) {
        if (parts[i] == 0) continue;
        bool more_follow = false;
        for (int j = i + 1; j < 4; ++j) more_follow = more_follow || parts[j] != 0;
        const char* prefix = "";
        if (!text.empty()) prefix = concise ? " " : more_follow ? ", " : " and ";
        if (concise) {
            std::snprintf(item, sizeof item, "%s%lld%c", prefix, static_cast<long long>(parts[i]), letters[i]);
        } else {
            std::snprintf(item, sizeof item, "%s%lld %s%s", prefix, static_cast<long long>(parts[i]), long_units[i],
                          parts[i] == 1 ? "" : "s");
        }
        text += item;
    }
    return text;
}
