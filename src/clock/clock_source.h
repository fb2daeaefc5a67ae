// The two clocks behind one table of four operations, and the single
// operations that other parts of vok call directly.
#pragma once

#include <cstdint>

#include "calendar/calendar.h"

struct ClockSource {
    void (*read_time)(TimeOfDay* time);
    void (*read_date)(CalendarDate* date);
    void (*read_both)(TimeOfDay* time, CalendarDate* date);
    void (*write_both)(const TimeOfDay& time, const CalendarDate& date);
};

extern const ClockSource system_clock;
extern const ClockSource rtc_clock;

// Hundredths of the last read_system_time (0..99), and the day of the week
// (0 = Sunday, always 0..6) of the last date read from either clock.
extern std::int16_t last_hundredths;
extern std::int16_t last_weekday;

void read_system_time(TimeOfDay* time);
void read_system_date(CalendarDate* date);
void read_system_clock(TimeOfDay* time, CalendarDate* date);
// Sets the time with hundredths 10.  A value out of range (the -1 of a time
// not given among them) is refused silently and changes nothing.
void set_system_time(const TimeOfDay& time);
void set_system_date(const CalendarDate& date);
void write_system_clock(const TimeOfDay& time, const CalendarDate& date);

void read_rtc_time(TimeOfDay* time);
void read_rtc_date(CalendarDate* date);
void read_rtc_clock(TimeOfDay* time, CalendarDate* date);
void set_rtc_time(const TimeOfDay& time);
void set_rtc_date(const CalendarDate& date);
// Skips the time when its hour is -1 and the date when its day is -1.
void write_rtc_clock(const TimeOfDay& time, const CalendarDate& date);
// The RTC time read just after its seconds changed.  Gives up with a fatal
// error when the seconds have not changed within 1.5 s.
void wait_rtc_second(TimeOfDay* time);

// Packed BCD, as the RTC keeps it.  Decoding checks nothing; encoding is
// meant for 0..99 and keeps 8 bits of whatever it is given.
constexpr std::int16_t decode_bcd(std::uint8_t value) {
    return static_cast<std::int16_t>((value >> 4) * 10 + (value & 0x0F));
}
constexpr std::uint8_t encode_bcd(std::int16_t value) {
    return static_cast<std::uint8_t>(((value / 10) << 4 | (value % 10)) & 0xFF);
}
