#include "cli/date_time_argument.h"

#include <cstdint>
#include <cstdlib>
#include <string>

#include "clock/clock_refusal.h"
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

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_sign(char c) { return c == '+' || c == '-'; }
// The white space that strtol passes over before a number.
bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The separators of the forms vok reads: 12:30:45 and 12:30.45, 9/10/2001,
// 9.10.01 and 9-10-2001.  In a time a '-' or '+' is a zone's sign.
bool is_separator(char c, bool is_time) { return is_time ? c == ':' || c == '.' : c == '/' || c == '.' || c == '-'; }

bool holds(const char* text, bool (*test)(char)) {
    for (const char* p = text; *p != '\0'; ++p) {
        if (test(*p)) return true;
    }
    return false;
}

// What the reading would pass over at `at`: in the place of a number or of
// the separator after `numbers` numbers.
const char* kind_of_unread(const char* at, int numbers, bool at_number, bool is_time) {
    if (holds(at, is_letter)) return "a letter";
    if (is_blank(*at)) return holds(at, is_digit) ? "a second time or date" : "a blank";
    if (is_time && is_sign(*at) && !at_number) return "a sign or time zone after the time";
    if (numbers == 3 && (is_separator(*at, is_time) || is_sign(*at))) {
        return is_time ? "more numbers than a time has" : "more numbers than a date has";
    }
    if (is_sign(*at)) return "a sign";
    return "a character that is no separator";
}

UnreadText unread_at(const char* at, int numbers, bool at_number, bool is_time) {
    const char* named = at;
    while (is_blank(*named)) ++named;
    if (*named == '\0') named = at;
    return UnreadText{named, kind_of_unread(at, numbers, at_number, is_time)};
}

}  // namespace

bool find_unread_text(const char* text, UnreadText* out) {
    // The reading decides between a time and a date by the character after
    // the first number, as read_number finds it.
    const char* after_first;
    read_number(text, &after_first);
    bool is_time = *after_first == ':';
    const char* p = text;
    for (int numbers = 0;; ++numbers) {
        // A number: blanks only before digits, and no sign, which the
        // reading would take as one.  No digits at all read as 0.
        const char* digits = p;
        while (is_blank(*digits)) ++digits;
        if (is_sign(*digits)) {
            *out = unread_at(digits, numbers, true, is_time);
            return true;
        }
        if (is_digit(*digits)) {
            p = digits;
            while (is_digit(*p)) ++p;
        }
        if (*p == '\0') return false;
        // The separator after it; after the third number, nothing.
        if (numbers == 2 || !is_separator(*p, is_time)) {
            *out = unread_at(p, numbers + 1, false, is_time);
            return true;
        }
        ++p;
    }
}

std::string unread_text_message(const char* argument, const UnreadText& unread) {
    return "vok: cannot read " + quoted(argument) + ": it holds " + unread.kind + " (" + quoted(unread.at) +
           "); a time is read as hh:mm:ss on the 24-hour clock, a date as day/month/year\n";
}
