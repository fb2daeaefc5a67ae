// What both backends share: the DOS rules for which values a set service
// refuses, and the moves between a host time (nanoseconds since the Unix
// epoch) and the local-time registers, through the process's TZ.
#pragma once

#include <cstdint>
#include <ctime>

#include "platform/platform.h"

using EpochNs = std::int64_t;

inline constexpr EpochNs ns_per_second = 1'000'000'000;

bool dos_time_is_valid(const DosTime& time);
bool dos_date_is_valid(const DosDate& date);

// The local time of day and date at `when`.
DosTime dos_time_at(EpochNs when);
DosDate dos_date_at(EpochNs when);

// `when` with its local time of day replaced by `time` (hundredths included)
// and its date kept.  A local time that the zone skips (the hour a change
// to summer time leaves out) moves on by the gap, as mktime moves it; false
// only when the host cannot represent the moment.
bool replace_time_of_day(EpochNs when, const DosTime& time, EpochNs* out);
// `when` with its local date replaced and its time of day (to the
// nanosecond) kept.
bool replace_date(EpochNs when, const DosDate& date, EpochNs* out);

// The RTC registers (packed BCD, local time) at `when`.
RtcTimeRegisters rtc_time_at(EpochNs when);
RtcDateRegisters rtc_date_at(EpochNs when);

// `when`, whole seconds only, with the time (or date) fields replaced by the
// registers' values.  False, changing nothing, when the registers are not
// BCD or name a time or date that does not exist: a Linux RTC cannot hold
// what a PC's CMOS would have stored blindly.
bool replace_rtc_time(EpochNs when, const RtcTimeRegisters& time, EpochNs* out);
bool replace_rtc_date(EpochNs when, const RtcDateRegisters& date, EpochNs* out);

// The values the RTC registers name, in binary; false when they are not BCD
// or name a time or date that does not exist.  The year is the century
// register's hundreds plus the year register; the weekday is left 0.
bool rtc_time_of_registers(const RtcTimeRegisters& time, DosTime* out);
bool rtc_date_of_registers(const RtcDateRegisters& date, DosDate* out);

// Where a DOS set service would move a clock that reads `now`: the time of
// day (or date) replaced and the rest kept.  False, when DOS refuses the
// value or the local time does not exist; the clock must then stay as it is.
bool dos_set_time_target(EpochNs now, const DosTime& time, EpochNs* out);
bool dos_set_date_target(EpochNs now, const DosDate& date, EpochNs* out);

// Broken-down local or UTC fields to host seconds and back.
bool local_fields_to_epoch(const std::tm& fields, std::time_t* out);
bool utc_fields_to_epoch(const std::tm& fields, std::time_t* out);

// The BIOS tick count at `when`: ticks since local midnight.
std::uint32_t timer_ticks_at(EpochNs when);
// The first moment from `now` on at which the tick count reaches `ticks`,
// were the count to run on from now as it does within one local day; `now`
// when it has reached it already.  Midnight and a change of the zone's
// offset make the count jump, not this moment move.
EpochNs moment_of_ticks(EpochNs now, std::uint32_t ticks);
// The start of the whole second that follows `when`.
EpochNs next_whole_second(EpochNs when);

std::uint8_t bcd_from_binary(int value);  // 0..99
int binary_from_bcd(std::uint8_t value);
bool is_bcd(std::uint8_t value);
