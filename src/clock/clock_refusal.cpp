/*
 * Turns a refused clock value into the sentence the user reads, and throws it. refuse fills a
 * ClockRefusal and words its message from the fields alone; refusal_reason can later be called on
 * the same object with the typed texts to name the value as typed. Either way the time and date
 * become strings, moment joins them and verdict ends the sentence.
 */
#include "clock/clock_refusal.h"

#include <cstdio>
#include <cstring>

namespace {

std::string time_fields(const TimeOfDay& time) {
    char text[32];
    std::snprintf(text, sizeof text, "%d:%02d:%02d", shown_marker_field(time.hour), time.minute, time.second);
    return text;
}

std::string date_fields(const CalendarDate& date) {
    char text[32];
    std::snprintf(text, sizeof text, "%d/%d/%d", shown_marker_field(date.day), date.month, date.year);
    return text;
}

// The moment a refusal is about: its time, its date, or the time on the date.
std::string moment(const std::string& time, const std::string& date) {
    if (time.empty()) return date;
    if (date.empty()) return time;
    return time + " on " + date;
}

const char* verdict(RefusalKind kind) {
    switch (kind) {
        case RefusalKind::not_a_time: return " is not a time of day";
        case RefusalKind::not_a_date: return " is not a date";
        case RefusalKind::beyond_years: return " is outside the years it can hold";
        case RefusalKind::skipped: return " does not occur in the local time zone";
    }
    // Reached only by a value that is none of the enumerators, since each of those returns above.
    return "";
}

}  // namespace

// The most of an argument a message echoes: enough to tell a mistyped value
// by, where a whole argument of any length would fill the terminal.
constexpr std::size_t longest_echo = 40;

std::string quoted(const char* text) {
    std::size_t length = std::strlen(text);
    if (length <= longest_echo) return "\"" + shown_name(text) + "\"";
    // Cut before a character, not inside its UTF-8 sequence.
    std::size_t cut = longest_echo;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0u) == 0x80u) --cut;
    // With a two-byte character at bytes 39 and 40, cut steps back to 39 and drops it whole. The
    // copy gives shown_name a terminated string.
    return "\"" + shown_name(std::string(text, cut).c_str()) + "...\" (the rest left out)";
}

std::string refusal_reason(const ClockRefusal& refusal, const char* time_text, const char* date_text) {
    bool has_time = is_given(refusal.time);
    bool has_date = is_given(refusal.date);
    // An empty string marks an absent half, which moment then leaves out.
    std::string time_read = has_time ? time_fields(refusal.time) : "";
    std::string date_read = has_date ? date_fields(refusal.date) : "";
    bool time_typed = has_time && time_text != nullptr;
    bool date_typed = has_date && date_text != nullptr;
    std::string reason =
        moment(time_typed ? quoted(time_text) : time_read, date_typed ? quoted(date_text) : date_read) +
        verdict(refusal.kind);
    // Compares characters, so 5/03/2024 counts as read otherwise: date_fields prints the month as
    // 3. The typed flags keep null out of the comparison.
    bool read_otherwise = (time_typed && time_read != time_text) || (date_typed && date_read != date_text);
    // A typed 31/2/2023 gets the reading and the form even though it reads back unchanged.
    bool tell_form = date_typed && refusal.kind == RefusalKind::not_a_date;
    if (read_otherwise || tell_form) {
        reason += " (read as " + moment(time_read, date_read);
        if (tell_form) reason += "; dates are day/month/year";
        reason += ")";
    }
    return reason;
}

void refuse(RefusalKind kind, const char* what, const TimeOfDay& time, const CalendarDate& date) {
    ClockRefusal refusal{{""}, kind, what, time, date};
    // Worded after construction because refusal_reason needs the filled fields.
    refusal.message = "vok: " + refusal.what + ": " + refusal_reason(refusal, nullptr, nullptr) + "\n";
    throw refusal;
}
