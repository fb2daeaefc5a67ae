#include "cli/display.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "calendar/text.h"
#include "cli/name_tables.h"
#include "fatal_error.h"
#include "options.h"
#include "platform/clock_wait.h"
#include "platform/common/console.h"
#include "platform/platform.h"
#include "run_record.h"

namespace {

const char* const hour_words[12] = {"twelve", "one",   "two",   "three", "four", "five",
                                    "six",    "seven", "eight", "nine",  "ten",  "eleven"};
const char* const minute_words[7] = {"o'clock", "Five", "Ten", "Quarter", "Twenty", "Twenty-five", "Half"};
const char* const relation_words[2] = {"past", "to"};
const char* const ordinal_suffixes[4] = {"th", "st", "nd", "rd"};

// An index into a table of `size` entries, whatever a broken RTC reported.
std::int32_t clamp_index(std::int32_t index, std::int32_t size) {
    if (index < 0) return 0;
    return index >= size ? size - 1 : index;
}

}  // namespace

void show_date_time_line(const TimeOfDay& time, const CalendarDate& date) {
    std::printf("%2d:%02d:%02d  %s, %d %s, %d\n", time.hour, time.minute, time.second,
                weekday_names[clamp_index(last_weekday, 7)], date.day, month_name(date.month), date.year);
}

void show_approximate_time(const TimeOfDay& time) {
    std::int32_t h = time.hour;
    if (h > 11) h -= 12;
    // The nearest five-minute step; half-way goes to the later one.
    std::int32_t step = (time.minute * 60 + time.second + 150) / 300;  // 0..12 for a sane clock
    std::int32_t relation = 0;
    if (step > 6) {
        step = 12 - step;
        h += 1;
        relation = 1;
    }
    if (h == 12) h = 0;
    const char* hour = hour_words[clamp_index(h, 12)];
    if (step == 0) {
        std::printf("%c%s %s.\n", std::toupper(static_cast<unsigned char>(hour[0])), hour + 1, minute_words[0]);
    } else {
        std::printf("%s %s %s.\n", minute_words[clamp_index(step, 7)], relation_words[relation], hour);
    }
}

const char* ordinal_suffix(std::int32_t n) {
    std::int32_t r = n % 100;
    if (r >= 4 && r <= 20) return "th";
    std::int32_t d = r % 10;
    if (d > 3) d = 0;
    return ordinal_suffixes[clamp_index(d, 4)];
}

void show_day_of_year(const ClockSource& source, CalendarDate* date) {
    source.read_date(date);
    CalendarDate first_of_year{1, 1, date->year};
    std::int32_t n = day_number(*date) - day_number(first_of_year) + 1;
    if (options.brief == 0) {
        std::printf("%d %s is the %d%s day of %d.\n", date->day, month_name(date->month), n, ordinal_suffix(n),
                    date->year);
    } else if (options.brief == 1) {
        std::printf("Day %d, Year %d.\n", n, date->year);
    } else {
        std::printf("%d\n", n);
    }
}

void show_brief_line(const TimeOfDay& time, const CalendarDate& date) {
    std::printf("%s\n", format_timestamp(time, date).c_str());
}

void show_concise_line(const TimeOfDay& time, const CalendarDate& date) {
    std::printf("%d%02d%02d%02d%02d%02d\n", date.year, date.month, date.day, time.hour, time.minute, time.second);
}

namespace {

// The running clock's row on the console.  Its destructor leaves the screen
// as a key press does and gives the terminal its settings back, also when a
// clock read fails and ends the run.
class ClockRow {
public:
    explicit ClockRow(bool quiet) : quiet_(quiet) {
        if (quiet_) console_line_feed();
    }
    ~ClockRow() {
        if (quiet_) {
            // Blanks over the widest reading shown: eight characters, more
            // only after a failed RTC read.
            char blanks[64];
            std::size_t count = width_ < sizeof blanks - 2 ? width_ : sizeof blanks - 2;
            blanks[0] = '\r';
            std::memset(blanks + 1, ' ', count);
            blanks[count + 1] = '\0';
            console_write(blanks);
            console_cursor_up_to_column_one();
        } else {
            // Column 1 of the next row, where a shell writes its prompt next.
            console_write("\r");
            console_line_feed();
        }
        console_close();
    }
    ClockRow(const ClockRow&) = delete;
    ClockRow& operator=(const ClockRow&) = delete;

    // Draws `time` unless it is on the screen already.
    void show(const TimeOfDay& time) {
        if (width_ > 0 && time.hour == shown_.hour && time.minute == shown_.minute && time.second == shown_.second) {
            return;
        }
        char text[64];
        int length = std::snprintf(text, sizeof text, "\r%2d:%02d:%02d", time.hour, time.minute, time.second);
        console_write(text);
        std::size_t drawn = static_cast<std::size_t>(length - 1);
        if (drawn > width_) width_ = drawn;
        shown_ = time;
    }

private:
    bool quiet_;
    std::size_t width_ = 0;  // of the widest reading on screen; 0 before the first
    TimeOfDay shown_{-1, -1, -1};
};

}  // namespace

void show_running_clock(const ClockSource& source, TimeOfDay* time) {
    // Whatever the run printed before must be out before the clock takes
    // the screen; standard output may be a file or pipe with a full buffer,
    // and a write to it that failed ends the run before the clock starts.
    check_standard_output();
    int error = 0;
    if (!console_open(&error)) {
        // Without a terminal no key could ever end the clock.
        fail("cannot show the running clock", error == ENXIO ? "no terminal to read a key from" : std::strerror(error));
    }
    ClockRow row(options.quiet != 0);
    ServiceStatus status = clock_watch_open();
    if (status.outcome != ServiceOutcome::done) fail_with_errno("cannot show the running clock", status.error);
    // The platform knows where the source's seconds begin and wakes the
    // clock there; a set of the clock wakes it at once, so that the new
    // time shows without waiting for the next second.
    WaitDeadline next_second = &source == &rtc_clock ? WaitDeadline::rtc_second : WaitDeadline::system_second;
    // A key typed ahead ends the clock before anything is read or drawn.
    while (!console_key_waiting()) {
        source.read_time(time);
        row.show(*time);
        WaitEnd end;
        status = await_clock_event(next_second, 0, &end);
        if (status.outcome != ServiceOutcome::done) {
            clock_watch_close();
            fail_with_errno("cannot show the running clock", status.error);
        }
        if (end == WaitEnd::key) break;
    }
    clock_watch_close();
    console_drain_keys();
}
