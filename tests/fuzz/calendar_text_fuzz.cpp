// Any signed 32-bit count of seconds (the input's first four bytes, least
// significant first) through the calendar and the duration text.
//
//   - from_seconds then to_seconds gives the count back, for every count;
//   - from 0 on, from_seconds names the moment the C library's UTC calendar
//     names for 1980-01-01 plus the count, every field in its range; before
//     0 its date is that of the truncated day count and the time fields are
//     zero or negative;
//   - format_duration, in both styles, reads back by its grammar to the
//     magnitude of the count, never shows a sign, and keeps to the lengths
//     its buffers were made for; format_timestamp of a moment from 0 on has
//     at most 17 characters.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "calendar/calendar.h"
#include "calendar/text.h"
#include "fuzz_check.h"
#include "options.h"

namespace {

constexpr std::time_t epoch_of_1980 = 315'532'800;

// The components a duration text names, read back by its grammar; false
// when the text does not follow it.
bool read_back(const std::string& text, bool concise, std::int64_t* total, std::string* why) {
    static const char* const words[4] = {"day", "hour", "minute", "second"};
    static const char letters[4] = {'d', 'h', 'm', 's'};
    static const std::int64_t unit_seconds[4] = {86'400, 3'600, 60, 1};
    static const std::int64_t limits[4] = {INT64_MAX, 24, 60, 60};
    *total = 0;
    if (text == "less than a second") return true;
    std::size_t p = 0;
    int last_unit = -1;
    std::string separators;  // one letter a separator: ' ', ',' or 'a'
    while (p < text.size()) {
        if (last_unit >= 0) {
            if (concise) {
                if (text.compare(p, 1, " ") != 0) return *why = "no blank between items", false;
                p += 1;
            } else if (text.compare(p, 2, ", ") == 0) {
                separators += ',';
                p += 2;
            } else if (text.compare(p, 5, " and ") == 0) {
                separators += 'a';
                p += 5;
            } else {
                return *why = "no separator between items", false;
            }
        }
        if (p >= text.size() || text[p] < '1' || text[p] > '9') return *why = "an item without a number", false;
        std::int64_t n = 0;
        while (p < text.size() && text[p] >= '0' && text[p] <= '9') n = n * 10 + (text[p++] - '0');
        int unit = -1;
        for (int u = 0; u < 4 && unit < 0; ++u) {
            if (concise ? p < text.size() && text[p] == letters[u]
                        : text.compare(p, 1 + std::strlen(words[u]), std::string(" ") + words[u]) == 0) {
                unit = u;
            }
        }
        if (unit < 0) return *why = "an unknown unit", false;
        if (unit <= last_unit) return *why = "units out of order", false;
        if (n >= limits[unit]) return *why = "a component beyond its range", false;
        p += concise ? 1 : 1 + std::strlen(words[unit]);
        if (!concise) {
            bool plural = p < text.size() && text[p] == 's';
            if (plural != (n != 1)) return *why = "a wrong plural", false;
            if (plural) ++p;
        }
        last_unit = unit;
        *total += n * unit_seconds[unit];
    }
    if (last_unit < 0) return *why = "no item", false;
    // Long style: ", " between items, " and " before the last one.
    for (std::size_t i = 0; i < separators.size(); ++i) {
        if (separators[i] != (i + 1 == separators.size() ? 'a' : ',')) return *why = "a wrong separator", false;
    }
    return true;
}

void check_duration(std::int32_t count) {
    std::int64_t magnitude = count < 0 ? -static_cast<std::int64_t>(count) : count;
    for (std::int16_t brief : {std::int16_t{0}, std::int16_t{1}, std::int16_t{2}}) {
        options.brief = brief;
        std::string text = format_duration(count);
        std::int64_t total;
        std::string why;
        FUZZ_CHECK(read_back(text, brief != 0, &total, &why), "duration %d, brief %d: \"%s\": %s", count, brief,
                   text.c_str(), why.c_str());
        FUZZ_CHECK(total == magnitude, "duration %d reads back as %lld: \"%s\"", count, static_cast<long long>(total),
                   text.c_str());
        if (brief != 0) {
            FUZZ_CHECK(text.size() <= 18, "concise duration %d has %zu characters", count, text.size());
        } else if (magnitude < 86'400'000) {
            FUZZ_CHECK(text.size() <= 45, "duration %d has %zu characters", count, text.size());
        }
    }
    options.brief = 0;
}

void check_calendar(std::int32_t count) {
    CalendarDate date{};
    TimeOfDay time{};
    from_seconds(count, &date, &time);
    std::int32_t back = to_seconds(date, time);
    FUZZ_CHECK(back == count, "count %d comes back as %d", count, back);

    // Truncated toward zero, as from_seconds divides.
    std::int32_t whole_days = count / 86'400;
    std::time_t host = epoch_of_1980 + static_cast<std::time_t>(whole_days) * 86'400;
    if (count >= 0) host = epoch_of_1980 + count;
    std::tm utc{};
    FUZZ_CHECK(gmtime_r(&host, &utc) != nullptr, "no UTC calendar for %d", count);
    FUZZ_CHECK(date.year == utc.tm_year + 1900 && date.month == utc.tm_mon + 1 && date.day == utc.tm_mday,
               "count %d gives %d/%d/%d, the C library %d/%d/%d", count, date.day, date.month, date.year, utc.tm_mday,
               utc.tm_mon + 1, utc.tm_year + 1900);
    if (count >= 0) {
        FUZZ_CHECK(time.hour == utc.tm_hour && time.minute == utc.tm_min && time.second == utc.tm_sec,
                   "count %d gives %d:%d:%d, the C library %d:%d:%d", count, time.hour, time.minute, time.second,
                   utc.tm_hour, utc.tm_min, utc.tm_sec);
        std::string stamp = format_timestamp(time, date);
        FUZZ_CHECK(stamp.size() <= 17, "timestamp \"%s\" of count %d is too long", stamp.c_str(), count);
    } else {
        FUZZ_CHECK(time.hour <= 0 && time.minute <= 0 && time.second <= 0 && time.hour > -24 && time.minute > -60 &&
                       time.second > -60,
                   "count %d gives the time %d:%d:%d", count, time.hour, time.minute, time.second);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    std::uint32_t bits = static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
                         static_cast<std::uint32_t>(data[2]) << 16 | static_cast<std::uint32_t>(data[3]) << 24;
    std::int32_t count = static_cast<std::int32_t>(bits);
    check_calendar(count);
    check_duration(count);
    // The neighbours too, so that an input near a day, month or year edge
    // checks both sides of it.
    if (count != INT32_MIN) check_calendar(count - 1);
    if (count != INT32_MAX) check_calendar(count + 1);
    return 0;
}
