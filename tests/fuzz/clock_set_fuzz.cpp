// A set of either clock with any 16-bit fields, over the recording
// platform.  The first byte picks the clock (even: system, odd: RTC); the
// next twelve are the time and the date, three little-endian 16-bit fields
// each.  Whatever they hold:
//
//   - a record whose first field is -1 was not given and changes nothing;
//   - every other record is either held exactly (the clock reads back the
//     very fields) or refused with one line in our message form, and then
//     neither half of the clock has changed.
#include <cstring>
#include <string>

#include "clock/clock_source.h"
#include "fatal_error.h"
#include "fuzz_check.h"
#include "recording_platform.h"

namespace {

std::int16_t field_at(const std::uint8_t* bytes) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8));
}

bool same(const TimeOfDay& a, const TimeOfDay& b) {
    return a.hour == b.hour && a.minute == b.minute && a.second == b.second;
}
bool same(const CalendarDate& a, const CalendarDate& b) {
    return a.day == b.day && a.month == b.month && a.year == b.year;
}

void read_clock(bool rtc, TimeOfDay* time, CalendarDate* date) {
    if (rtc) {
        read_rtc_clock(time, date);
    } else {
        read_system_clock(time, date);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 13) return 0;
    bool rtc = (data[0] & 1) != 0;
    TimeOfDay time{field_at(data + 1), field_at(data + 3), field_at(data + 5)};
    CalendarDate date{field_at(data + 7), field_at(data + 9), field_at(data + 11)};

    reset_recording();
    TimeOfDay time_before;
    CalendarDate date_before;
    read_clock(rtc, &time_before, &date_before);
    bool refused = false;
    try {
        (rtc ? rtc_clock : system_clock).write_both(time, date);
    } catch (const FatalError& error) {
        refused = true;
        const char* prefix = rtc ? "vok: cannot set the RTC: " : "vok: cannot set the system clock: ";
        FUZZ_CHECK(error.message.compare(0, std::strlen(prefix), prefix) == 0, "message: %s", error.message.c_str());
        FUZZ_CHECK(error.message.find('\n') == error.message.size() - 1, "not one line: %s", error.message.c_str());
    }
    TimeOfDay time_after;
    CalendarDate date_after;
    read_clock(rtc, &time_after, &date_after);
    // The recorded RTC moves on a second when waited for, never by itself.
    if (refused) {
        FUZZ_CHECK(same(time_after, time_before) && same(date_after, date_before), "a refused set changed the clock");
        return 0;
    }
    const TimeOfDay& time_wanted = time.hour == -1 ? time_before : time;
    const CalendarDate& date_wanted = date.day == -1 ? date_before : date;
    FUZZ_CHECK(same(time_after, time_wanted), "time %d:%d:%d was held as %d:%d:%d", time.hour, time.minute, time.second,
               time_after.hour, time_after.minute, time_after.second);
    FUZZ_CHECK(same(date_after, date_wanted), "date %d/%d/%d was held as %d/%d/%d", date.day, date.month, date.year,
               date_after.day, date_after.month, date_after.year);
    return 0;
}
