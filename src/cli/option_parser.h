// The command line read into the option counters, the run settings and the
// given time and date.  Kept apart from the run driver so that the reading
// can be driven on its own, with a platform that only records.
#pragma once

#include <cstdint>
#include <string>

#include "calendar/calendar.h"
#include "cli/date_time_argument.h"
#include "clock/clock_source.h"

// What the command line asked for besides the option counters.
struct RunSettings {
    std::int16_t day_of_year;   // y letters
    std::int16_t use_rtc;       // t letters: 1 selects the RTC, 2 also compares
    char exit_selector;         // the character after e, 0 when none
    std::int16_t action_count;  // d k m n r s v, and every t after the first
    const ClockSource* source;
    // The arguments that gave the time and the date, as typed (the last of
    // each wins); null when none did.
    const char* time_text = nullptr;
    const char* date_text = nullptr;
    // The argument that held text the reading would pass over, and where.
    const char* unread_argument = nullptr;
    UnreadText unread{};
    // Where the reading stopped at a letter outside the option table: the
    // argument, and the letter within it.
    const char* unknown_argument = nullptr;
    const char* unknown_letter = nullptr;
};

enum class ParseOutcome { run, usage, exit_code_help, unread_text };

// Reads arguments 1 onward into `options`, `settings`, `given_time` and
// `given_date`, which the caller starts at zero, zero with the system clock,
// and -1.  Stops at the first letter outside the option table (usage), a
// bad exit-code selector (exit-code help), or a time or date argument that
// holds text its reading would pass over (unread_text, the argument in
// `settings`); nothing is printed here.
ParseOutcome parse_arguments(int argument_count, char** arguments, RunSettings* settings, TimeOfDay* given_time,
                             CalendarDate* given_date);

// The line that names the unknown letter of a usage outcome, as in
// "vok: unknown option letter 'u' in \"--utc\"\n"; empty for '?', which asks
// for the list of options rather than mistypes one.
std::string unknown_letter_message(const RunSettings& settings);
