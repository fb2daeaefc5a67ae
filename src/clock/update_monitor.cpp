// The update monitor: it watches the timer tick count, which follows the
// system clock's time of day, for a jump that only a set of the clock makes.
#include "clock/update_monitor.h"

#include <cstdint>
#include <cstdio>

#include "calibration/calibration.h"
#include "calibration/calibration_file.h"
#include "options.h"
#include "clock/clock_source.h"
#include "platform/console.h"
#include "platform/platform.h"

namespace {

// A window lasts 4 ticks; one that ends below its start, or more than 4
// ticks late, has seen the clock set.
constexpr std::int32_t window_ticks = 4;
constexpr std::int32_t detection_bound_ticks = 8;

// Ticks come 55 ms apart, so a pass every 5 ms sees each one and the wait
// costs next to nothing.
constexpr int pass_interval_ms = 5;

constexpr char spinner_characters[] = "|/-\\";

std::int32_t ticks_now() { return static_cast<std::int32_t>(read_timer_ticks()); }

// Whole timer ticks (1193182/65536 a second) in `ms` milliseconds.
std::int64_t ticks_in_ms(std::int64_t ms) { return ms * 1193182 / 65'536'000; }

// Whether a window that began at `start` and ended at `end` has seen the
// clock set.  A window normally lasts its 4 ticks, so that a count more than
// 4 ticks beyond that has jumped.  But a process can be held up, stopped by
// Ctrl-Z or starved by a busy machine, and then the count runs on by as much
// time as really passed; only a jump beyond that time is an update, or fg
// would book the stop as the clock's error.
bool window_saw_update(std::int32_t start, std::int32_t end, std::int64_t lasted_ms) {
    if (end < start) return true;
    if (end <= static_cast<std::int32_t>(static_cast<std::uint32_t>(start) + detection_bound_ticks)) return false;
    std::int64_t lasted = ticks_in_ms(lasted_ms);
    if (lasted <= detection_bound_ticks) return true;
    std::int64_t advance = static_cast<std::int64_t>(end) - start;
    return advance - lasted > detection_bound_ticks - window_ticks;
}

// Whether a key ended the wait; the spinner is drawn only on a console.
bool wait_for_update(bool has_console, TimeOfDay* before) {
    char spinner_text[3] = {'\b', spinner_characters[0], '\0'};
    int spinner_index = 0;
    char drawn = '\0';
    for (;;) {
        if (has_console && console_key_waiting(0)) return true;
        read_system_time(before);
        std::int32_t start = ticks_now();
        std::int64_t started_ms = monotonic_ms();
        std::int32_t limit = static_cast<std::int32_t>(static_cast<std::uint32_t>(start) + window_ticks);
        for (;;) {
            if (ticks_now() >= limit) break;
            if (ticks_now() < start) break;
            // The screen shows the same as redrawing on every pass would.
            if (has_console && drawn != spinner_text[1]) {
                console_write(spinner_text);
                drawn = spinner_text[1];
            }
            sleep_ms(pass_interval_ms);
        }
        std::int32_t end = ticks_now();
        if (window_saw_update(start, end, monotonic_ms() - started_ms)) return false;
        spinner_index = (spinner_index + 1) % 4;
        spinner_text[1] = spinner_characters[spinner_index];
    }
}

}  // namespace

void monitor_for_update() {
    std::fputs("Waiting for update...  ", stdout);
    std::fflush(stdout);
    // Without a terminal (cron, a batch job) there is no key to end the wait
    // and no spinner to draw; the update is still waited for.
    bool has_console = console_open();
    TimeOfDay before{};
    if (wait_for_update(has_console, &before)) {
        std::puts("\bAborted.");
        console_drain_keys();
        console_close();
        return;
    }
    TimeOfDay after_time{};
    CalendarDate after_date{};
    read_system_clock(&after_time, &after_date);
    console_close();
    std::puts("\bFound.");
    if (options.quiet == 0) std::putchar('\n');

    if (options.new_calibration != 0 || !calibration_exists()) {
        record_reference(nullptr, nullptr, &before, &after_date);
    } else {
        record_reference(&before, &after_date, &after_time, &after_date);
    }
}
