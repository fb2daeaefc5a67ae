// The option counters, the name tables and the help texts.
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

// The full path of vok.dat beside the executable.
extern const char* calibration_path;
void build_calibration_path(const char* program_path);

extern const char* const month_names[12];
extern const char* const weekday_names[7];
// The name of `month` (1..12), or "?" for a month that only a failed RTC read
// can give.
const char* month_name(std::int16_t month);

void print_banner();
void print_usage();
void print_exit_code_help();
