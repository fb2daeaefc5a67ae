#pragma once

#include <cstdint>

// Waits until something outside vok sets the system clock, then books the
// step as a calibration reference (or starts a calibration); a key gives up.
void monitor_for_update();

// A window lasts 4 ticks; one in which the clock was set and whose count
// ended below its start, or more than 4 ticks late, has seen an update.
inline constexpr std::int32_t window_ticks = 4;
inline constexpr std::int32_t detection_bound_ticks = 8;

enum class WindowVerdict : std::uint8_t {
    keep_waiting,  // the window goes on
    over,          // the window has ended without an update; the next begins
    update,        // the clock was set, and the window's tick test sees it
};

// What the tick count `now` says of a window that began at the count
// `start` and has lasted `lasted_ms` so far, when the wait that ended just
// now saw the clock set or not.
WindowVerdict judge_window(std::int32_t start, std::int32_t now, std::int64_t lasted_ms, bool clock_set);
