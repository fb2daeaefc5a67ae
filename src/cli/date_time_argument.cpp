#include "cli/date_time_argument.h"

#include <cstdint>
#include <cstdlib>

#include "clock/clock_source.h"

namespace {

// A decimal number at `text`, read as a 32-bit long is (leading blanks and
// a sign allowed; no digit reads as 0 and uses nothing up; beyond its range
// it stays at its limit), then kept to its low 16 bits.  So 4294967296
// reads as 2147483647, whose low bits are -1.
std::int16_t read_number(const char* text, const char** end) {
    char* stop;
    long value = std::strtol(text, &stop, 10);
    *end = stop;
    if (value > INT32_MAX) value = INT32_MAX;
    if (value < INT32_MIN) value = INT32_MIN;
    return static_cast<std::int16_t>(static_cast<std::uint32_t>(value) & 0xFFFFu);
}

std::int16_t full_year(std::int16_t year) {
    if (year >= 100) return year;
    return static_cast<std::int16_t>(year + (year < 80 ? 2000 : 1900));
}

// The hour of a time or the day of a date, where -1 says "not given": a
// number given there is never taken for that.
std::int16_t given_marker(std::int16_t value) { return value == not_given ? given_as_minus_one : value; }

}  // namespace

ArgumentKind parse_date_time_argument(const char* text, TimeOfDay* given_time, CalendarDate* given_date) {
    const char* rest;
    std::int16_t n1 = read_number(text, &rest);
    bool is_time = *rest == ':';
    // A later number is absent only where the text ends before it; one that
    // reads as -1 (65535, or 5/-1) is a number given like any other.
    bool has_n2 = false, has_n3 = false;
    std::int16_t n2 = 0, n3 = 0;
    if (*rest != '\0') {
        has_n2 = true;
        n2 = read_number(rest + 1, &rest);
        if (*rest != '\0') {
            has_n3 = true;
            n3 = read_number(rest + 1, &rest);
        }
    }

    if (is_time) {
        *given_time = TimeOfDay{given_marker(n1), n2, has_n3 ? n3 : std::int16_t{0}};
        return ArgumentKind::time;
    }
    if (!has_n3) read_system_date(given_date);
    given_date->day = given_marker(n1);
    if (!has_n2) return ArgumentKind::date;
    given_date->month = n2;
    if (!has_n3) return ArgumentKind::date;
    given_date->year = full_year(n3);
    return ArgumentKind::date;
}
