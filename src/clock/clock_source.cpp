#include "clock/clock_source.h"

#include <cerrno>
#include <string>

#include "fatal_error.h"
#include "platform/platform.h"

std::int16_t last_hundredths = 0;
std::int16_t last_weekday = 0;

namespace {

static_assert(decode_bcd(0x59) == 59 && encode_bcd(59) == 0x59);
static_assert(encode_bcd(-1) == 0xFF);

// The longest an RTC second may take before we call the clock stopped.
constexpr std::int64_t rtc_second_limit_ms = 1500;

// A refusal of an out-of-range value is part of how vok works (a time not
// given is written as -1 and so left alone); a failure of the host is not.
void check(ServiceStatus status, const char* what) {
    if (status.outcome == ServiceOutcome::failed) fail_with_errno(what, status.error);
}

void check_rtc(ServiceStatus status, const char* what) {
    if (status.outcome != ServiceOutcome::failed) return;
    // The RTC itself may be fine; saying which file failed tells the user
    // where to look.
    if (status.file != nullptr) fail_with_errno((std::string("cannot read ") + status.file).c_str(), status.error);
    if (status.error == ENOENT || status.error == ENODEV || status.error == ENXIO) {
        fail(what, "no RTC device (tried /dev/rtc0 and /dev/rtc)");
    }
    fail_with_errno(what, status.error);
}

std::uint8_t low_byte(std::int16_t value) { return static_cast<std::uint8_t>(value); }

}  // namespace

void read_system_time(TimeOfDay* time) {
    DosTime registers{};
    check(dos_get_system_time(&registers), "cannot read the system clock");
    time->hour = registers.hour;
    time->minute = registers.minute;
    time->second = registers.second;
    last_hundredths = registers.hundredths;
}

void read_system_date(CalendarDate* date) {
    DosDate registers{};
    check(dos_get_system_date(&registers), "cannot read the system clock");
    date->year = static_cast<std::int16_t>(registers.year);
    date->month = registers.month;
    date->day = registers.day;
    last_weekday = registers.weekday;
}

void read_system_clock(TimeOfDay* time, CalendarDate* date) {
    read_system_time(time);
    read_system_date(date);
}

void set_system_time(const TimeOfDay& time) {
    DosTime registers{low_byte(time.hour), low_byte(time.minute), low_byte(time.second), 10};
    check(dos_set_system_time(registers), "cannot set the system clock");
}

void set_system_date(const CalendarDate& date) {
    DosDate registers{static_cast<std::uint16_t>(date.year), low_byte(date.month), low_byte(date.day), 0};
    check(dos_set_system_date(registers), "cannot set the system clock");
}

void write_system_clock(const TimeOfDay& time, const CalendarDate& date) {
    set_system_time(time);
    set_system_date(date);
}

void read_rtc_time(TimeOfDay* time) {
    RtcTimeRegisters registers{};
    check_rtc(bios_read_rtc_time(&registers), "cannot read the RTC");
    time->hour = decode_bcd(registers.hours);
    time->minute = decode_bcd(registers.minutes);
    time->second = decode_bcd(registers.seconds);
}

void read_rtc_date(CalendarDate* date) {
    RtcDateRegisters registers{};
    check_rtc(bios_read_rtc_date(&registers), "cannot read the RTC");
    date->year = static_cast<std::int16_t>(decode_bcd(registers.century) * 100 + decode_bcd(registers.year));
    date->month = decode_bcd(registers.month);
    date->day = decode_bcd(registers.day);
    // 1980-01-01, day 0, was a Tuesday; the remainder is kept in 0..6 for
    // dates before it too.
    std::int32_t weekday = (day_number(*date) + 2) % 7;
    last_weekday = static_cast<std::int16_t>(weekday < 0 ? weekday + 7 : weekday);
}

void read_rtc_clock(TimeOfDay* time, CalendarDate* date) {
    read_rtc_time(time);
    read_rtc_date(date);
}

void set_rtc_time(const TimeOfDay& time) {
    RtcTimeRegisters registers{encode_bcd(time.hour), encode_bcd(time.minute), encode_bcd(time.second), 0};
    check_rtc(bios_set_rtc_time(registers), "cannot set the RTC");
}

void set_rtc_date(const CalendarDate& date) {
    RtcDateRegisters registers{encode_bcd(static_cast<std::int16_t>(date.year / 100)),
                               encode_bcd(static_cast<std::int16_t>(date.year % 100)), encode_bcd(date.month),
                               encode_bcd(date.day)};
    check_rtc(bios_set_rtc_date(registers), "cannot set the RTC");
}

void write_rtc_clock(const TimeOfDay& time, const CalendarDate& date) {
    if (time.hour != -1) set_rtc_time(time);
    if (date.day != -1) set_rtc_date(date);
}

void wait_rtc_second(TimeOfDay* time) {
    TimeOfDay first{};
    read_rtc_time(&first);
    std::int64_t deadline = monotonic_ms() + rtc_second_limit_ms;
    for (;;) {
        std::int64_t left = deadline - monotonic_ms();
        if (left <= 0) fail("cannot read the RTC", "its seconds did not change for 1.5 seconds");
        check_rtc(rtc_await_update(static_cast<int>(left)), "cannot read the RTC");
        read_rtc_time(time);
        if (time->second != first.second) return;
    }
}

const ClockSource system_clock{read_system_time, read_system_date, read_system_clock, write_system_clock};
const ClockSource rtc_clock{read_rtc_time, read_rtc_date, read_rtc_clock, write_rtc_clock};
