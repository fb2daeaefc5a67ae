// The command line read into the option counters, the run settings and the
// given time and date.
#include "cli/option_parser.h"

#include <cctype>
#include <cstring>

#include "cli/date_time_argument.h"
#include "fatal_error.h"
#include "options.h"

namespace {

// The letters that only count: each raises its counter, and the letters of
// actions raise the count of actions too.
struct CountedLetter {
    char letter;
    std::int16_t Options::*counter;
    bool action;
};

constexpr CountedLetter counted_letters[] = {
    {'a', &Options::approximate, false}, {'b', &Options::brief, false},
    {'c', &Options::clock, false},       {'q', &Options::quiet, false},
    {'d', &Options::drift, true},        {'k', &Options::keep_rtc, true},
    {'m', &Options::monitor, true},      {'n', &Options::new_calibration, true},
    {'r', &Options::reference, true},    {'s', &Options::set_from_rtc, true},
    {'v', &Options::view, true},
};

bool is_exit_selector(char c) { return c != '\0' && std::strchr("hmsDdMyY", c) != nullptr; }

bool is_option_letter(char c) {
    int letter = std::tolower(static_cast<unsigned char>(c));
    for (const CountedLetter& entry : counted_letters) {
        if (entry.letter == letter) return true;
    }
    return letter != '\0' && std::strchr("yt/e", letter) != nullptr;
}

// The letters of one option argument, after its '-' or '/'.
ParseOutcome take_letters(const char* letters, RunSettings* settings) {
    for (const char* p = letters; *p != '\0'; ++p) {
        int letter = std::tolower(static_cast<unsigned char>(*p));
        bool counted = false;
        for (const CountedLetter& entry : counted_letters) {
            if (entry.letter != letter) continue;
            count(&(options.*entry.counter));
            if (entry.action) count(&settings->action_count);
            counted = true;
        }
        if (counted) continue;
        switch (letter) {
            case 'y': count(&settings->day_of_year); break;
            case 't':
                count(&settings->use_rtc);
                if (settings->use_rtc > 1) count(&settings->action_count);
                settings->source = &rtc_clock;
                break;
            case '/': break;
            case 'e':
                // The selector keeps its case: -eM is the month, -em the minute.
                if (!is_exit_selector(p[1])) return ParseOutcome::exit_code_help;
                settings->exit_selector = *++p;
                break;
            default: settings->unknown_letter = p; return ParseOutcome::usage;
        }
    }
    return ParseOutcome::run;
}

// The letter to name where the reading stopped at `stop`.  A dash that
// doubles the group's own ("--utc": a long option, which vok does not have)
// is where it stopped, but what the user mistyped is the first letter after
// the dashes that vok does not know; a group of nothing else names the dash.
const char* letter_to_name(const char* argument, const char* stop) {
    const char* after_dashes = argument + 1;
    while (*after_dashes == '-') ++after_dashes;
    if (*stop != '-' || stop >= after_dashes) return stop;
    for (const char* p = after_dashes; *p != '\0'; ++p) {
        if (!is_option_letter(*p)) return p;
        if (std::tolower(static_cast<unsigned char>(*p)) == 'e' && p[1] != '\0') ++p;  // its selector
    }
    return stop;
}

}  // namespace

ParseOutcome parse_arguments(int argument_count, char** arguments, RunSettings* settings, TimeOfDay* given_time,
                             CalendarDate* given_date) {
    for (int i = 1; i < argument_count; ++i) {
        const char* argument = arguments[i];
        if (argument[0] != '-' && argument[0] != '/') {
            if (find_unread_text(argument, &settings->unread)) {
                settings->unread_argument = argument;
                return ParseOutcome::unread_text;
            }
            if (parse_date_time_argument(argument, given_time, given_date) == ArgumentKind::time) {
                settings->time_text = argument;
            } else {
                settings->date_text = argument;
            }
            continue;
        }
        ParseOutcome outcome = take_letters(argument + 1, settings);
        if (outcome == ParseOutcome::usage) settings->unknown_argument = argument;
        if (outcome != ParseOutcome::run) return outcome;
    }
    return ParseOutcome::run;
}

std::string unknown_letter_message(const RunSettings& settings) {
    if (settings.unknown_argument == nullptr || settings.unknown_letter == nullptr) return "";
    const char* letter = letter_to_name(settings.unknown_argument, settings.unknown_letter);
    if (*letter == '?') return "";
    // A letter outside ASCII is named whole, with the bytes that continue
    // its UTF-8 sequence.
    const char* end = letter + 1;
    while ((static_cast<unsigned char>(*end) & 0xC0u) == 0x80u) ++end;
    return "vok: unknown option letter '" + shown_name(std::string(letter, end).c_str()) + "' in \"" +
           shown_name(settings.unknown_argument) + "\"\n";
}
