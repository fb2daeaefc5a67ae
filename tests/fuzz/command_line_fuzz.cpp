// The whole command line, from bytes to what the run driver acts on.  The
// input is split at NUL bytes into arguments 1 onward; the real parser reads
// them over the recording platform, and the outcome, the counters, the run
// settings and the given time and date are checked against a reading of the
// option table that knows nothing of the parser's code:
//
//   - letters are counted case-blind, the selector after e keeps its case;
//   - the first letter outside the table ends the reading with the usage
//     text, a missing or bad selector with the exit-code help, and the
//     first date or time argument with text its reading would pass over
//     (find_unread_text) with that argument named;
//   - the given time and date are what the date and time arguments that
//     come before the stop give, read in command-line order into one pair
//     of records, whatever option groups stand between them;
//   - reading the command line sets no clock and never reads the RTC.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/date_time_argument.h"
#include "cli/option_parser.h"
#include "fuzz_check.h"
#include "options.h"
#include "recording_platform.h"

namespace {

struct Expected {
    ParseOutcome outcome = ParseOutcome::run;
    std::int16_t letters[26] = {};  // a..z, as counted
    char exit_selector = 0;
    std::int16_t action_count = 0;
    std::vector<std::size_t> values;  // indexes of the time and date arguments read
    std::size_t unread_index = 0;     // the argument that stopped the reading with unread_text
};

void bump(std::int16_t* counter) { *counter = static_cast<std::int16_t>(*counter + 1); }

Expected expect(const std::vector<std::string>& arguments) {
    Expected e;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument.empty() || (argument[0] != '-' && argument[0] != '/')) {
            UnreadText unread;
            if (find_unread_text(argument.c_str(), &unread)) {
                e.outcome = ParseOutcome::unread_text;
                e.unread_index = i;
                return e;
            }
            e.values.push_back(i);
            continue;
        }
        for (std::size_t j = 1; j < argument.size(); ++j) {
            char c = static_cast<char>(std::tolower(static_cast<unsigned char>(argument[j])));
            if (c == '/') continue;
            if (c == 'e') {
                char next = j + 1 < argument.size() ? argument[j + 1] : '\0';
                if (next == '\0' || std::strchr("hmsDdMyY", next) == nullptr) {
                    e.outcome = ParseOutcome::exit_code_help;
                    return e;
                }
                e.exit_selector = next;
                ++j;
                continue;
            }
            if (c < 'a' || c > 'z' || std::strchr("abcqydkmnrsvt", c) == nullptr) {
                e.outcome = ParseOutcome::usage;
                return e;
            }
            bump(&e.letters[c - 'a']);
            if (std::strchr("dkmnrsv", c) != nullptr || (c == 't' && e.letters['t' - 'a'] > 1)) bump(&e.action_count);
        }
    }
    return e;
}

// The one record an argument alone writes, by the rule that a ':' right
// after the first number makes a time.
bool is_time_argument(const char* text) {
    char* end;
    std::strtol(text, &end, 10);
    return *end == ':';
}

struct Parsed {
    ParseOutcome outcome;
    Options counters;
    RunSettings settings;
    TimeOfDay time;
    CalendarDate date;
};

Parsed parse(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    options = Options{};
    Parsed p{};
    p.settings = RunSettings{0, 0, 0, 0, &system_clock};
    p.time = TimeOfDay{-1, -1, -1};
    p.date = CalendarDate{-1, -1, -1};
    p.outcome = parse_arguments(static_cast<int>(arguments.size()), argv.data(), &p.settings, &p.time, &p.date);
    p.counters = options;
    return p;
}

bool same(const TimeOfDay& a, const TimeOfDay& b) {
    return a.hour == b.hour && a.minute == b.minute && a.second == b.second;
}
bool same(const CalendarDate& a, const CalendarDate& b) {
    return a.day == b.day && a.month == b.month && a.year == b.year;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> arguments{"vok"};
    std::string current;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            arguments.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    if (size > 0) arguments.push_back(current);

    reset_recording();
    Parsed got = parse(arguments);
    Expected want = expect(arguments);

    FUZZ_CHECK(got.outcome == want.outcome, "outcome %d, expected %d", static_cast<int>(got.outcome),
               static_cast<int>(want.outcome));
    if (want.outcome == ParseOutcome::unread_text) {
        FUZZ_CHECK(got.settings.unread_argument != nullptr &&
                       got.settings.unread_argument == arguments[want.unread_index].c_str(),
                   "the argument with unread text is not named");
    }
    const struct {
        char letter;
        std::int16_t value;
    } counters[] = {
        {'a', got.counters.approximate},  {'b', got.counters.brief},    {'c', got.counters.clock},
        {'s', got.counters.set_from_rtc}, {'k', got.counters.keep_rtc}, {'n', got.counters.new_calibration},
        {'r', got.counters.reference},    {'m', got.counters.monitor},  {'d', got.counters.drift},
        {'v', got.counters.view},         {'q', got.counters.quiet},    {'y', got.settings.day_of_year},
        {'t', got.settings.use_rtc},
    };
    for (const auto& counter : counters) {
        FUZZ_CHECK(counter.value == want.letters[counter.letter - 'a'], "letter %c counted %d times, expected %d",
                   counter.letter, counter.value, want.letters[counter.letter - 'a']);
    }
    FUZZ_CHECK(got.settings.action_count == want.action_count, "action count %d, expected %d",
               got.settings.action_count, want.action_count);
    FUZZ_CHECK(got.settings.exit_selector == want.exit_selector, "exit selector %d, expected %d",
               got.settings.exit_selector, want.exit_selector);
    FUZZ_CHECK(got.settings.source == (got.settings.use_rtc != 0 ? &rtc_clock : &system_clock),
               "clock source does not follow %d t letters", got.settings.use_rtc);

    FUZZ_CHECK(recording.system_sets + recording.rtc_sets + recording.refused_sets == 0,
               "reading the command line tried to set a clock");
    FUZZ_CHECK(recording.rtc_reads == 0 && recording.system_time_reads == 0,
               "reading the command line read the RTC or the time of day");
    FUZZ_CHECK(recording.system_date_reads <= static_cast<int>(want.values.size()),
               "%d system date reads for %zu date and time arguments", recording.system_date_reads, want.values.size());

    TimeOfDay want_time{-1, -1, -1};
    CalendarDate want_date{-1, -1, -1};
    for (std::size_t index : want.values) parse_date_time_argument(arguments[index].c_str(), &want_time, &want_date);
    FUZZ_CHECK(same(got.time, want_time), "given time %d:%d:%d, expected %d:%d:%d", got.time.hour, got.time.minute,
               got.time.second, want_time.hour, want_time.minute, want_time.second);
    FUZZ_CHECK(same(got.date, want_date), "given date %d/%d/%d, expected %d/%d/%d", got.date.day, got.date.month,
               got.date.year, want_date.day, want_date.month, want_date.year);
    // A time replaces every field of the time it follows.
    if (!want.values.empty() && is_time_argument(arguments[want.values.back()].c_str())) {
        TimeOfDay alone{-1, -1, -1};
        CalendarDate unused{-1, -1, -1};
        parse_date_time_argument(arguments[want.values.back()].c_str(), &alone, &unused);
        FUZZ_CHECK(same(got.time, alone), "the last time argument did not replace the whole given time");
    }

    // Nothing of one reading may leak into the next: the run driver reads
    // the command line once, but it does so from the globals' start values.
    Parsed again = parse(arguments);
    FUZZ_CHECK(again.outcome == got.outcome && std::memcmp(&again.counters, &got.counters, sizeof got.counters) == 0 &&
                   same(again.time, got.time) && same(again.date, got.date),
               "a second reading of the same command line differs");
    return 0;
}
