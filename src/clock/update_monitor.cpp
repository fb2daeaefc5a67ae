// The update monitor: it waits in windows of the timer tick count, which
// follows the system clock's time of day, for a set of the system clock that
// makes the count jump.
#include "clock/update_monitor.h"

#include <cstdint>
#include <cstdio>

#include "calibration/calibration.h"
#include "calibration/calibration_file.h"
#include "clock/clock_source.h"
#include "fatal_error.h"
#include "options.h"
#include "platform/clock_wait.h"
#include "platform/console.h"
#include "platform/platform.h"

namespace {

constexpr char spinner_characters[] = "|/-\\";

std::int32_t ticks_now() { return static_cast<std::int32_t>(read_timer_ticks()); }

// Whole timer ticks in `ms` milliseconds.
std::int64_t ticks_in_ms(std::int64_t ms) { return ms * timer_input_hz / (timer_divisor * 1000); }

std::int32_t ticks_after(std::int32_t start, std::int32_t ticks) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(start) + static_cast<std::uint32_t>(ticks));
}

// Whether a count of `end` in a window that began at `start` says that the
// clock was set.  A window normally lasts its 4 ticks, so that a count more
// than 4 ticks beyond that has jumped.  But a process can be held up,
// stopped by Ctrl-Z or starved by a busy machine, and then the count runs on
// by as much time as really passed; only a jump beyond that time is an
// update, or fg would book the stop as the clock's error.
bool count_jumped(std::int32_t start, std::int32_t end, std::int64_t lasted_ms) {
    if (end < start) return true;
    if (end <= ticks_after(start, detection_bound_ticks)) return false;
    std::int64_t lasted = ticks_in_ms(lasted_ms);
    if (lasted <= detection_bound_ticks) return true;
    std::int64_t advance = static_cast<std::int64_t>(end) - start;
    return advance - lasted > detection_bound_ticks - window_ticks;
}

// Reads the clock with the date that belongs to the time read.  The date
// read first is the time's unless midnight came between the two reads, and
// then the time is in the new day's first second.
void read_clock_with_its_date(TimeOfDay* time, CalendarDate* date) {
    read_system_date(date);
    read_system_time(time);
    if (time->hour == 0 && time->minute == 0 && time->second == 0) read_system_date(date);
}

void check(ServiceStatus status) {
    if (status.outcome == ServiceOutcome::failed)
        fail_with_errno("cannot wait for the system clock to be set", status.error);
}

// Whether a key ended the wait; the spinner is drawn only on a console.
// Until then `before_time` and `before_date` hold the clock as it was at the
// start of the window in which it was set.
bool wait_for_update(bool has_console, TimeOfDay* before_time, CalendarDate* before_date) {
    char spinner_text[3] = {'\b', spinner_characters[0], '\0'};
    int spinner_index = 0;
    char drawn = '\0';
    for (;;) {
        if (has_console && console_key_waiting()) return true;
        read_clock_with_its_date(before_time, before_date);
        std::int32_t start = ticks_now();
        std::int64_t started_ms = monotonic_ms();
        std::int32_t limit = ticks_after(start, window_ticks);
        // The screen shows the same as redrawing on every pass would.
        if (has_console && drawn != spinner_text[1]) {
            console_write(spinner_text);
            drawn = spinner_text[1];
        }
        WindowVerdict verdict = WindowVerdict::keep_waiting;
        while (verdict == WindowVerdict::keep_waiting) {
            WaitEnd end;
            check(await_clock_event(WaitDeadline::system_ticks, static_cast<std::uint32_t>(limit), &end));
            if (end == WaitEnd::key) return true;
            verdict = judge_window(start, ticks_now(), monotonic_ms() - started_ms, end == WaitEnd::clock_set);
        }
        if (verdict == WindowVerdict::update) return false;
        spinner_index = (spinner_index + 1) % 4;
        spinner_text[1] = spinner_characters[spinner_index];
    }
}

}  // namespace

WindowVerdict judge_window(std::int32_t start, std::int32_t now, std::int64_t lasted_ms, bool clock_set) {
    // Only a set makes an update: the count also jumps at local midnight and
    // when the zone changes to or from summer time, and nobody set the clock
    // then.  Of the sets, the window's tick test decides which are seen.
    if (clock_set && count_jumped(start, now, lasted_ms)) return WindowVerdict::update;
    if (now >= ticks_after(start, window_ticks) || now < start) return WindowVerdict::over;
    return WindowVerdict::keep_waiting;
}

void monitor_for_update() {
    // Watching begins before the waiting line, so that a set made as soon as
    // the line shows is seen.
    check(clock_watch_open());
    std::fputs("Waiting for update...  ", stdout);
    std::fflush(stdout);
    // Without a terminal (cron, a batch job) there is no key to end the wait
    // and no spinner to draw; the update is still waited for.
    bool has_console = console_open();
    TimeOfDay before_time{};
    CalendarDate before_date{};
    if (wait_for_update(has_console, &before_time, &before_date)) {
        std::puts("\bAborted.");
        console_drain_keys();
        console_close();
        clock_watch_close();
        return;
    }
    TimeOfDay after_time{};
    CalendarDate after_date{};
    read_system_clock(&after_time, &after_date);
    console_close();
    std::puts("\bFound.");
    if (options.quiet == 0) std::putchar('\n');

    if (options.new_calibration != 0 || !calibration_exists()) {
        record_reference(nullptr, nullptr, &before_time, &after_date);
    } else {
        // The time before keeps the date it was read with, so that a set
        // across midnight books the seconds it moved the clock, not a day.
        record_reference(&before_time, &before_date, &after_time, &after_date);
    }
    // Only now: giving up an inotify watch waits for the kernel's grace
    // period, some milliseconds that "Found." need not wait for.
    clock_watch_close();
}
