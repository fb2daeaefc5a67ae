// The update monitor: it waits for the platform's word that the system
// clock was set and measures the set against the clock as it would be
// without it, as moments, so that a set by whole days is as plain as one by
// seconds; the timer tick count, which follows the system clock's time of
// day, paces its windows.
#include "clock/update_monitor.h"

#include <cstdint>
#include <cstdio>

#include "clock/clock_source.h"
#include "fatal_error.h"
#include "options.h"
#include "platform/clock_wait.h"
#include "platform/common/console.h"
#include "platform/platform.h"
#include "run_record.h"

namespace {

constexpr char spinner_characters[] = "|/-\\";

std::int32_t ticks_now() { return static_cast<std::int32_t>(read_timer_ticks()); }

std::int32_t ticks_after(std::int32_t start, std::int32_t ticks) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(start) + static_cast<std::uint32_t>(ticks));
}

void check(ServiceStatus status) {
    if (status.outcome == ServiceOutcome::failed)
        fail_with_errno("cannot wait for the system clock to be set", status.error);
}

enum class WaitOutcome : std::uint8_t { update, key };

// Without a console nothing is drawn and no key can come: the wait sleeps
// until a set, however long that takes, and wakes for nothing else.
WaitOutcome sleep_until_update() {
    for (;;) {
        WaitEnd end;
        check(await_clock_event(WaitDeadline::none, 0, &end));
        if (end == WaitEnd::key) return WaitOutcome::key;
        if (end == WaitEnd::clock_set && set_is_update(clock_before_set().moved_ns)) {
            return WaitOutcome::update;
        }
    }
}

// On a console the spinner turns once a window, and a key ends the wait.
WaitOutcome spin_until_update() {
    char spinner_text[3] = {'\b', spinner_characters[0], '\0'};
    int spinner_index = 0;
    char drawn = '\0';
    for (;;) {
        if (console_key_waiting()) return WaitOutcome::key;
        std::int32_t start = ticks_now();
        std::int32_t limit = ticks_after(start, window_ticks);
        // The screen shows the same as redrawing on every pass would.
        if (drawn != spinner_text[1]) {
            console_write(spinner_text);
            drawn = spinner_text[1];
        }
        for (;;) {
            WaitEnd end;
            check(await_clock_event(WaitDeadline::system_ticks, static_cast<std::uint32_t>(limit), &end));
            if (end == WaitEnd::key) return WaitOutcome::key;
            if (end == WaitEnd::clock_set && set_is_update(clock_before_set().moved_ns)) {
                return WaitOutcome::update;
            }
            if (window_is_over(start, ticks_now())) break;
        }
        spinner_index = (spinner_index + 1) % 4;
        spinner_text[1] = spinner_characters[spinner_index];
    }
}

}  // namespace

bool window_is_over(std::int32_t start, std::int32_t now) {
    return now >= ticks_after(start, window_ticks) || now < start;
}

bool set_is_update(std::int64_t moved_ns) {
    // Midnight and a change of the zone move the count of a time of day,
    // and nobody set the clock then; the moment moves only for a set.
    constexpr std::int64_t one_second_ns = 1'000'000'000;
    if (moved_ns >= one_second_ns || moved_ns <= -one_second_ns) return true;
    std::int64_t magnitude = moved_ns < 0 ? -moved_ns : moved_ns;
    // More than the bound's ticks of timer_divisor / timer_input_hz seconds.
    std::int64_t bound = detection_bound_ticks - window_ticks;
    return magnitude * timer_input_hz > bound * timer_divisor * one_second_ns;
}

bool monitor_for_update(ClockUpdate* update) {
    // The watch starts before the waiting line and keeps the clock as it
    // runs unset from then on, so that a set made as soon as the line shows
    // is seen and measured against the clock as it was before it.
    check(clock_watch_open());
    std::fputs("Waiting for update...  ", stdout);
    // Nobody would hear of a set that a wait with no reader saw.
    check_standard_output();
    // Without a terminal (cron, a batch job) there is no key to end the wait
    // and no spinner to draw; the update is still waited for.
    bool has_console = console_open();
    WaitOutcome outcome = has_console ? spin_until_update() : sleep_until_update();
    if (outcome == WaitOutcome::key) {
        std::puts("\bAborted.");
        console_drain_keys();
        console_close();
        clock_watch_close();
        return false;
    }
    ClockBeforeSet before = clock_before_set();
    update->before_time = TimeOfDay{before.time.hour, before.time.minute, before.time.second};
    update->before_date = CalendarDate{before.date.day, before.date.month, static_cast<std::int16_t>(before.date.year)};
    read_system_clock(&update->after_time, &update->after_date);
    console_close();
    std::puts("\bFound.");
    if (options.quiet == 0) std::putchar('\n');
    // Only now: giving up an inotify watch waits for the kernel's grace
    // period, some milliseconds that "Found." need not wait for.
    clock_watch_close();
    return true;
}
