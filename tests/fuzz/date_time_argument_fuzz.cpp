// One date or time argument.  The first four bytes are the system date the
// recording platform answers with (any bytes: the reading copies them, it
// does not check them); the rest is the argument's text, up to its first
// NUL.  Whatever the text:
//
//   - exactly one of the two records is written, the time when a ':'
//     follows the first number and the date otherwise, and the other keeps
//     its bytes;
//   - the written record is written whole, nothing of what it held before
//     showing through (a number that reads as -1, as in 5/-1/0, is a
//     number given like any other);
//   - its first field is the first number, held to the 32-bit range (a
//     long on the platform the reading comes from) and cut to 16 bits,
//     except that one reading -1 is held as given_as_minus_one: it was given;
//   - a plain day/month/two-digit-year lies in 1980..2079;
//   - only a date reads a clock, the system date and at most once, and the
//     year then is the system's;
//   - text that passes the check for unread text holds no letter, no '+'
//     and, in a time, no '-', at most three numbers, and reads the same without its blanks
//     (they stand only before a number); text that fails it is named from
//     a place inside it.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cli/date_time_argument.h"
#include "fuzz_check.h"
#include "recording_platform.h"

namespace {

// The two-digit year of a text "d/m/yy" (one or two digits for d and m, any
// non-digit separators but a ':' first), or -1 for any other text.
int two_digit_year(const std::string& text) {
    std::size_t p = 0;
    for (int field = 0; field < 2; ++field) {
        std::size_t digits = 0;
        while (p < text.size() && std::isdigit(static_cast<unsigned char>(text[p])) && digits < 3) ++p, ++digits;
        if (digits == 0 || digits > 2 || p >= text.size() || std::isdigit(static_cast<unsigned char>(text[p])) ||
            (field == 0 && text[p] == ':')) {
            return -1;
        }
        ++p;
    }
    if (text.size() != p + 2 || !std::isdigit(static_cast<unsigned char>(text[p])) ||
        !std::isdigit(static_cast<unsigned char>(text[p + 1]))) {
        return -1;
    }
    return (text[p] - '0') * 10 + (text[p + 1] - '0');
}

struct Records {
    TimeOfDay time;
    CalendarDate date;
};

bool same(const TimeOfDay& a, const TimeOfDay& b) {
    return a.hour == b.hour && a.minute == b.minute && a.second == b.second;
}
bool same(const CalendarDate& a, const CalendarDate& b) {
    return a.day == b.day && a.month == b.month && a.year == b.year;
}

Records parse_from(const std::string& text, const Records& start, const LocalDateFields& system_date, int* date_reads) {
    reset_recording();
    recording.system_date = system_date;
    Records r = start;
    parse_date_time_argument(text.c_str(), &r.time, &r.date);
    FUZZ_CHECK(recording.system_time_reads == 0 && recording.rtc_reads == 0,
               "the argument read the time of day or the RTC");
    FUZZ_CHECK(recording.system_sets + recording.rtc_sets + recording.refused_sets == 0,
               "the argument tried to set a clock");
    FUZZ_CHECK(recording.system_date_reads <= 1, "the system date was read %d times", recording.system_date_reads);
    *date_reads = recording.system_date_reads;
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    LocalDateFields system_date{static_cast<std::uint16_t>(data[0] | data[1] << 8), data[2], data[3], 0};
    std::string text(reinterpret_cast<const char*>(data + 4), size - 4);
    text = text.c_str();  // an argument ends at its first NUL

    const Records unset{{-1, -1, -1}, {-1, -1, -1}};
    const Records stale{{0x1111, -0x2222, 0x3333}, {-0x4444, 0x5555, -0x6666}};
    int reads_unset;
    int reads_stale;
    Records a = parse_from(text, unset, system_date, &reads_unset);
    Records b = parse_from(text, stale, system_date, &reads_stale);

    char* end;
    long first = std::strtol(text.c_str(), &end, 10);
    if (first > INT32_MAX) first = INT32_MAX;
    if (first < INT32_MIN) first = INT32_MIN;
    std::int16_t n1 = static_cast<std::int16_t>(static_cast<std::uint32_t>(first) & 0xFFFFu);
    if (n1 == not_given) n1 = given_as_minus_one;
    bool is_time = *end == ':';

    if (is_time) {
        FUZZ_CHECK(same(a.date, unset.date) && same(b.date, stale.date), "a time argument changed the date");
        FUZZ_CHECK(same(a.time, b.time), "the old time shows through the new one");
        FUZZ_CHECK(a.time.hour == n1, "hour %d is not the first number %d", a.time.hour, n1);
        FUZZ_CHECK(reads_unset == 0, "a time argument read the system date");
    } else {
        FUZZ_CHECK(same(a.time, unset.time) && same(b.time, stale.time), "a date argument changed the time");
        FUZZ_CHECK(a.date.day == n1 && b.date.day == n1, "day %d is not the first number %d", a.date.day, n1);
        FUZZ_CHECK(same(a.date, b.date), "the old date shows through the new one: %d/%d/%d and %d/%d/%d", a.date.day,
                   a.date.month, a.date.year, b.date.day, b.date.month, b.date.year);
        FUZZ_CHECK(reads_unset == reads_stale, "the system date was read in one run and not the other");
        int yy = two_digit_year(text);
        if (yy >= 0) {
            FUZZ_CHECK(a.date.year == (yy < 80 ? 2000 + yy : 1900 + yy), "\"%s\" gives the year %d", text.c_str(),
                       a.date.year);
        }
        if (reads_unset == 1) {
            FUZZ_CHECK(a.date.year == static_cast<std::int16_t>(system_date.year),
                       "year %d is neither given nor the system's %d", a.date.year, system_date.year);
        }
    }

    UnreadText unread{nullptr, nullptr};
    if (find_unread_text(text.c_str(), &unread)) {
        FUZZ_CHECK(unread.kind != nullptr && unread.at >= text.c_str() && unread.at < text.c_str() + text.size(),
                   "\"%s\" is refused without naming a place in it", text.c_str());
    } else {
        int numbers = 0;
        std::string without_blanks;
        for (std::size_t i = 0; i < text.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(text[i]);
            FUZZ_CHECK(!std::isalpha(c) && c != '+' && (c != '-' || !is_time), "\"%s\" passes with a letter or sign",
                       text.c_str());
            if (std::isdigit(c) && (i == 0 || !std::isdigit(static_cast<unsigned char>(text[i - 1])))) ++numbers;
            if (!std::isspace(c)) without_blanks += text[i];
        }
        FUZZ_CHECK(numbers <= 3, "\"%s\" passes with %d numbers", text.c_str(), numbers);
        int reads;
        Records c = parse_from(without_blanks, unset, system_date, &reads);
        FUZZ_CHECK(same(a.time, c.time) && same(a.date, c.date), "\"%s\" reads otherwise without its blanks",
                   text.c_str());
    }
    return 0;
}
