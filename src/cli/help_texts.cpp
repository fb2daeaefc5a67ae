/*
 * Keeps the help as string literals and writes it to standard output. Usage and selector list each
 * follow the banner, and nothing is formatted, so a percent sign in a text would print as it
 * stands.
 */
#include "cli/help_texts.h"

#include <cstdio>

namespace {

// VOK_VERSION and VOK_RELEASE_DATE must expand to string literals, because they are joined to
// their neighbours at compile time.
constexpr const char banner[] =
    "\n"
    "vok - date, time, real-time clock and drift calibration for Linux\n"
    "Version " VOK_VERSION ", released " VOK_RELEASE_DATE
    "\n"
    "See the manual page vok(1) and the README that comes with vok.\n";

// This wording must be kept in step with the parser by hand: full_year turns 79 into 2079 and 80
// into 1980, the range the notes give.
constexpr const char usage[] =
    "vok [-abcytsknrmdvq] [-e?] [hh:[mm[:ss]]] [dd[/mm[/yy[yy]]]]\n"
    "\n"
    "<none>   display the time, day and date\n"
    "-a       display the approximate time\n"
    "-b[b]    display the date and time briefly [concisely]\n"
    "-c       display as a clock\n"
    "-y       display the current day of the year\n"
    "-t       use the real-time clock instead of the system\n"
    "-tt      display the difference between RTC and system times\n"
    "-s       set the system time/date from the real-time clock\n"
    "-k       set system time/date, keep the RTC as is\n"
    "-n       start a new calibration\n"
    "-r       take the given time/use the current system time as reference\n"
    "-m       monitor the time for external update\n"
    "-d       correct for drift\n"
    "-v       view calibration details\n"
    "-q       quiet, no display\n"
    "-e       select exit code (? for list)\n"
    "\n"
    "Notes: Hour is 24-hour format.\n"
    "       Two-digit year is assumed 1980 to 2079.\n"
    "       Missing minute or second defaults to zero.\n"
    "       Missing month or year defaults to current (system, not RTC).\n"
    "       Return value is in 10-minute intervals (midnight is 0, noon is 72).\n"
    "       Calibration/reference/monitor should not be done near midnight.\n";

// These are the letters is_exit_selector accepts, and case counts: D is the weekday, d the day of
// the month.
constexpr const char exit_code_help[] =
    "Exit code character:\n"
    "\n"
    "h - hour (0..23)\n"
    "m - minute (0..59)\n"
    "s - second (0..59)\n"
    "D - day of week (0..6, 0 = Sunday)\n"
    "d - day of month (1..31)\n"
    "M - month (1..12)\n"
    "y - year (00..99)\n"
    "Y - century (19, 20)\n";

}  // namespace

// puts adds a newline to the banner's own last one, which leaves a blank line before the text that
// follows.
void print_banner() { std::puts(banner); }

void print_usage() {
    print_banner();
    std::fputs(usage, stdout);
}

void print_exit_code_help() {
    print_banner();
    std::fputs(exit_code_help, stdout);
}
