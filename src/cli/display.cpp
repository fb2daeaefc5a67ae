#include "cli/display.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "calendar/text.h"
#include "cli/name_tables.h"
#include "fatal_error.h"
#include "options.h"
#include "platform/console.h"
#include "platform/platform.h"

namespace {

const char* const hour_words[12] = {"twelve", "one", "two",   "three", "four",  "five",
                                    "six",    "seven", "eight", "nine",  "ten", "eleven"};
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

// When the running clock reads its source next.  The sources tell whole
// seconds only, so the clock learns where its seconds begin by watching one
// second follow another.  From then on it sleeps until just before the next
// is due and reads every `near_ms` until it comes, which shows each second
// within a few milliseconds at some 25 readings a second.  Between, it still
// reads every `far_ms`, so that a clock set by someone else shows soon.
// Until it has seen a second begin, and after any reading that is not the
// second it expected (a clock set, an RTC that stands still), it reads every
// `search_ms`.
class SecondSchedule {
public:
    // The wait before the next reading, given this reading and its time.
    int after_reading(std::int64_t now_ms, const TimeOfDay& time) {
        std::int32_t second = second_of_day(time);
        if (read_before_ && second != last_second_) {
            if (second == next_second(last_second_) && (!locked_ || now_ms >= due_from_ms_)) {
                // The second began after the reading before this one; the
                // next begins a second later.  Clocks and the monotonic
                // clock run a few hundred ppm apart at most, which the
                // margin covers.
                due_from_ms_ = last_read_ms_ + 1000 - margin_ms;
                due_by_ms_ = now_ms + 1000 + margin_ms;
                locked_ = true;
            } else {
                locked_ = false;
            }
        }
        if (locked_ && now_ms > due_by_ms_) locked_ = false;
        read_before_ = true;
        last_second_ = second;
        last_read_ms_ = now_ms;
        if (!locked_) return search_ms;
        if (now_ms >= due_from_ms_) return near_ms;
        std::int64_t until_due = due_from_ms_ - now_ms;
        return until_due < far_ms ? static_cast<int>(until_due) : far_ms;
    }

private:
    static constexpr int search_ms = 10;
    static constexpr int near_ms = 2;
    static constexpr int far_ms = 50;
    static constexpr int margin_ms = 3;

    static std::int32_t second_of_day(const TimeOfDay& time) {
        return time.hour * 3600 + time.minute * 60 + time.second;
    }
    static std::int32_t next_second(std::int32_t second) { return second == 86'399 ? 0 : second + 1; }

    bool read_before_ = false;
    bool locked_ = false;
    std::int32_t last_second_ = 0;
    std::int64_t last_read_ms_ = 0;
    std::int64_t due_from_ms_ = 0;
    std::int64_t due_by_ms_ = 0;
};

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
    // the screen; standard output may be a file or pipe with a full buffer.
    std::fflush(stdout);
    int error = 0;
    if (!console_open(&error)) {
        // Without a terminal no key could ever end the clock.
        fail("cannot show the running clock",
             error == ENXIO ? "no terminal to read a key from" : std::strerror(error));
    }
    ClockRow row(options.quiet != 0);
    SecondSchedule schedule;
    int wait_ms = 0;
    while (!console_key_waiting(wait_ms)) {
        source.read_time(time);
        row.show(*time);
        wait_ms = schedule.after_reading(monotonic_ms(), *time);
    }
    console_drain_keys();
}
