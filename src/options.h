// The option counters, which every layer may read.
#pragma once

#include <cstdint>

// One counter a letter, raised once for every time the letter is given.
// Only `brief` counts as a number: 0 full, 1 brief, 2 or more concise.
struct Options {
    std::int16_t approximate;      // a
    std::int16_t brief;            // b
    std::int16_t clock;            // c
    std::int16_t set_from_rtc;     // s
    std::int16_t keep_rtc;         // k
    std::int16_t new_calibration;  // n, and -r without a calibration file
    std::int16_t reference;        // r
    std::int16_t monitor;          // m
    std::int16_t drift;            // d
    std::int16_t view;             // v
    std::int16_t quiet;            // q
};

extern Options options;

// Raises a counter by one; past 32767 it wraps, as 16 bits do.
inline void count(std::int16_t* counter) { *counter = static_cast<std::int16_t>(*counter + 1); }
