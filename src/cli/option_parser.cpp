// The command line read into the option counters, the run settings and the
// given time and date.
#include "cli/option_parser.h"

#include <cctype>
#include <cstring>

#include "cli/date_time_argument.h"
#include "options.h"

namespace {

void count(std::int16_t* counter) { *counter = static_cast<std::int16_t>(*counter + 1); }

bool is_exit_selector(char c) { return c != '\0' && std::strchr("hmsDdMyY", c) != nullptr; }

}  // namespace

ParseOutcome parse_arguments(int argument_count, char** arguments, RunSettings* settings, TimeOfDay* given_time,
                             CalendarDate* given_date) {
    for (int i = 1; i < argument_count; ++i) {
        const char* argument = arguments[i];
        if (argument[0] != '-' && argument[0] != '/') {
            if (parse_date_time_argument(argument, given_time, given_date) == ArgumentKind::time) {
                settings->time_text = argument;
            } else {
                settings->date_text = argument;
            }
            continue;
        }
        for (const char* p = argument + 1; *p != '\0'; ++p) {
            switch (std::tolower(static_cast<unsigned char>(*p))) {
                case 'a': count(&options.approximate); break;
                case 'b': count(&options.brief); break;
                case 'c': count(&options.clock); break;
                case 'q': count(&options.quiet); break;
                case 'y': count(&settings->day_of_year); break;
                case 'd':
                    count(&options.drift);
                    count(&settings->action_count);
                    break;
                case 'k':
                    count(&options.keep_rtc);
                    count(&settings->action_count);
                    break;
                case 'm':
                    count(&options.monitor);
                    count(&settings->action_count);
                    break;
                case 'n':
                    count(&options.new_calibration);
                    count(&settings->action_count);
                    break;
                case 'r':
                    count(&options.reference);
                    count(&settings->action_count);
                    break;
                case 's':
                    count(&options.set_from_rtc);
                    count(&settings->action_count);
                    break;
                case 'v':
                    count(&options.view);
                    count(&settings->action_count);
                    break;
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
                default: return ParseOutcome::usage;
            }
        }
    }
    return ParseOutcome::run;
}
