/*
 * Answers the platform's clock services from one shared record, so a test can prepare the clocks,
 * run the code under test and read back both clocks and counts. Reads copy a record out; system
 * clock sets are checked before they are stored, while RTC sets are stored as given. Counts and
 * clocks carry over from one case to the next until reset_recording runs.
 */
#include "recording_platform.h"

#include "calendar/calendar.h"
#include "platform/bcd.h"
#include "platform/gregorian.h"
#include "platform/host_time.h"

RecordingPlatform recording;

void reset_recording() {
    recording = RecordingPlatform{};
    recording.system_time = DosTime{12, 0, 0, 0};
    recording.system_date = DosDate{2026, 12, 22, 0};
    recording.rtc_time = RtcTimeRegisters{0x12, 0x00, 0x00, 0};
    recording.rtc_date = RtcDateRegisters{0x20, 0x26, 0x12, 0x22};
}

namespace {

std::uint8_t weekday_of(const DosDate& date) {
    CalendarDate calendar{static_cast<std::int16_t>(date.day), static_cast<std::int16_t>(date.month),
                          static_cast<std::int16_t>(date.year)};
    // Day 0, 1980-01-01, was a Tuesday.
    std::int32_t weekday = (day_number(calendar) + 2) % 7;
    // Sunday is 0. The remainder is negative for days before 1980: day -3 gives -1, and adding 7
    // makes it 6, a Saturday.
    return static_cast<std::uint8_t>(weekday < 0 ? weekday + 7 : weekday);
}

}  // namespace

DosTime dos_time_from_bytes(const unsigned char bytes[4]) {
    return DosTime{static_cast<std::uint8_t>(bytes[0] % 24), static_cast<std::uint8_t>(bytes[1] % 60),
                   static_cast<std::uint8_t>(bytes[2] % 60), static_cast<std::uint8_t>(bytes[3] % 100)};
}

DosDate dos_date_from_bytes(const unsigned char bytes[4]) {
    DosDate date{};
    // Year and month come before the day, whose range depends on both. Bytes FF FF give 65535 %
    // 120 = 15, so 1995.
    date.year = static_cast<std::uint16_t>(1980 + (bytes[0] | bytes[1] << 8) % 120);
    date.month = static_cast<std::uint8_t>(1 + bytes[2] % 12);
    date.day = static_cast<std::uint8_t>(1 + bytes[3] % days_in_month(date.year, date.month));
    return date;
}

ServiceStatus dos_get_system_time(DosTime* out) {
    ++recording.system_time_reads;
    *out = recording.system_time;
    return service_done;
}

ServiceStatus dos_get_system_date(DosDate* out) {
    ++recording.system_date_reads;
    *out = recording.system_date;
    out->weekday = weekday_of(recording.system_date);
    return service_done;
}

ServiceStatus dos_set_system_time(const DosTime& time) {
    if (!dos_accepts_time(time)) {
        ++recording.refused_sets;
        return service_refused;
    }
    ++recording.system_time_sets;
    recording.system_time = time;
    return service_done;
}

ServiceStatus dos_set_system_date(const DosDate& date) {
    if (!dos_accepts_date(date)) {
        ++recording.refused_sets;
        // A real day that DOS does not accept, such as 1 January 2100, is told apart from one that
        // does not exist, such as 29 February 2001.
        return is_day_of_year(date.year, date.month, date.day) ? service_beyond_years : service_refused;
    }
    ++recording.system_date_sets;
    recording.system_date = date;
    return service_done;
}

ServiceStatus bios_read_rtc_time(RtcTimeRegisters* out) {
    ++recording.rtc_reads;
    *out = recording.rtc_time;
    return service_done;
}

ServiceStatus bios_read_rtc_date(RtcDateRegisters* out) {
    ++recording.rtc_reads;
    *out = recording.rtc_date;
    return service_done;
}

// The CMOS clock stores what it is given, BCD or not.
ServiceStatus bios_set_rtc_time(const RtcTimeRegisters& time) {
    ++recording.rtc_sets;
    recording.rtc_time = time;
    return service_done;
}

ServiceStatus bios_set_rtc_date(const RtcDateRegisters& date) {
    ++recording.rtc_sets;
    recording.rtc_date = date;
    return service_done;
}

// The recorded RTC only moves when set, so waiting for its next second
// moves it on by one: a wait never has to run into its time limit.
ServiceStatus rtc_await_update(int) {
    // 59h becomes 00h with no carry into the minutes.
    std::int16_t seconds = static_cast<std::int16_t>((binary_from_bcd(recording.rtc_time.seconds) + 1) % 60);
    recording.rtc_time.seconds = bcd_from_binary(seconds);
    return service_done;
}

std::uint32_t read_timer_ticks() {
    const DosTime& t = recording.system_time;
    // The ticks follow the recorded system time, so they stand still until it is set. Noon is
    // 4320000 hundredths and gives 786521 ticks; the product needs more than 32 bits.
    std::uint64_t hundredths = ((t.hour * 60u + t.minute) * 60u + t.second) * 100u + t.hundredths;
    return static_cast<std::uint32_t>(hundredths * 1193182u / 6553600u);
}

const char* platform_problem() { return nullptr; }
