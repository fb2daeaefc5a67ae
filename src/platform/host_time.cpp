/*
 * Converts between nanoseconds since the epoch and local date and time fields, BCD clock registers
 * and timer ticks. Reading splits a moment into local fields and repacks them. Setting runs the
 * other way: a request is decoded and checked, its fields replace those of a given moment, and
 * mktime turns the result back into a moment. No clock is set here; callers receive the target
 * through `out`, which is written only on success.
 */
#include "platform/host_time.h"

namespace {

bool is_gregorian_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
    static constexpr int lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // `month` must already be 1 to 12, since it indexes the table; callers check it first.
    return month == 2 && is_gregorian_leap(year) ? 29 : lengths[month - 1];
}

std::tm local_fields_at(EpochNs when, long* nanoseconds) {
    // Floor division, so that a moment before 1970 keeps a positive fraction.
    EpochNs seconds = when / ns_per_second;
    EpochNs fraction = when % ns_per_second;
    // Division truncates toward zero, so -1 ns gives second 0 and fraction -1, which becomes
    // second -1 and fraction 999,999,999.
    if (fraction < 0) {
        fraction += ns_per_second;
        seconds -= 1;
    }
    std::time_t host_seconds = static_cast<std::time_t>(seconds);
    std::tm fields{};
    localtime_r(&host_seconds, &fields);
    if (nanoseconds != nullptr) *nanoseconds = static_cast<long>(fraction);
    return fields;
}

// The fraction bypasses mktime, which knows whole seconds only, and is added back afterwards.
bool epoch_of(const std::tm& fields, long nanoseconds, EpochNs* out) {
    std::time_t seconds;
    if (!local_fields_to_epoch(fields, &seconds)) return false;
    *out = static_cast<EpochNs>(seconds) * ns_per_second + nanoseconds;
    return true;
}

}  // namespace

bool dos_time_is_valid(const DosTime& time) {
    return time.hour <= 23 && time.minute <= 59 && time.second <= 59 && time.hundredths <= 99;
}

bool dos_date_is_valid(const DosDate& date) {
    if (date.year < 1980 || date.year > 2099) return false;
    // The month is checked before the day because days_in_month indexes its table with it.
    if (date.month < 1 || date.month > 12) return false;
    return date.day >= 1 && date.day <= days_in_month(date.year, date.month);
}

DosTime dos_time_at(EpochNs when) {
    long nanoseconds;
    std::tm fields = local_fields_at(when, &nanoseconds);
    return DosTime{static_cast<std::uint8_t>(fields.tm_hour), static_cast<std::uint8_t>(fields.tm_min),
                   // A leap second shows as :59 held twice, as a PC would show it.
                   static_cast<std::uint8_t>(fields.tm_sec > 59 ? 59 : fields.tm_sec),
                   static_cast<std::uint8_t>(nanoseconds / 10'000'000)};
}

DosDate dos_date_at(EpochNs when) {
    std::tm fields = local_fields_at(when, nullptr);
    return DosDate{static_cast<std::uint16_t>(fields.tm_year + 1900), static_cast<std::uint8_t>(fields.tm_mon + 1),
                   static_cast<std::uint8_t>(fields.tm_mday), static_cast<std::uint8_t>(fields.tm_wday)};
}

bool local_fields_to_epoch(const std::tm& fields, std::time_t* out) {
    std::tm copy = fields;
    // Makes mktime work out daylight saving for the new fields. Those copied from another moment
    // carry that moment's flag, which would shift the result by the saving when a January date is
    // replaced by a July one.
    copy.tm_isdst = -1;
    // mktime answers -1 both for failure and for 1969-12-31 23:59:59 UTC;
    // tm_wday, which it fills only on success, tells the two apart.
    copy.tm_wday = -1;
    std::time_t seconds = mktime(&copy);
    if (seconds == static_cast<std::time_t>(-1) && copy.tm_wday == -1) return false;
    *out = seconds;
    return true;
}

bool utc_fields_to_epoch(const std::tm& fields, std::time_t* out) {
    std::tm copy = fields;
    // The same failure test as in local_fields_to_epoch: timegm also answers -1 for a valid
    // moment, one second before the epoch.
    copy.tm_wday = -1;
    std::time_t seconds = timegm(&copy);
    if (seconds == static_cast<std::time_t>(-1) && copy.tm_wday == -1) return false;
    *out = seconds;
    return true;
}

// Keeps the local date of `when` but none of its fraction: the hundredths replace it, so 25 gives
// 250,000,000 ns. The time is not checked here, and mktime would carry an out-of-range field into
// the next one.
bool replace_time_of_day(EpochNs when, const DosTime& time, EpochNs* out) {
    std::tm fields = local_fields_at(when, nullptr);
    fields.tm_hour = time.hour;
    fields.tm_min = time.minute;
    fields.tm_sec = time.second;
    return epoch_of(fields, static_cast<long>(time.hundredths) * 10'000'000, out);
}

// Keeps the local time of day down to the nanosecond, so changing the date does not disturb the
// running second. The weekday in `date` is not read.
bool replace_date(EpochNs when, const DosDate& date, EpochNs* out) {
    long nanoseconds;
    std::tm fields = local_fields_at(when, &nanoseconds);
    fields.tm_year = date.year - 1900;
    fields.tm_mon = date.month - 1;
    fields.tm_mday = date.day;
    return epoch_of(fields, nanoseconds, out);
}

// Holds for 0 to 99, one decimal digit in each half of the byte: 59 becomes 5 << 4 | 9, which is
// 0x59.
std::uint8_t bcd_from_binary(int value) { return static_cast<std::uint8_t>((value / 10) << 4 | (value % 10)); }

int binary_from_bcd(std::uint8_t value) { return (value >> 4) * 10 + (value & 0x0F); }

// Needed before decoding, because binary_from_bcd would turn 0x5A into 60 without complaint.
bool is_bcd(std::uint8_t value) { return (value >> 4) <= 9 && (value & 0x0F) <= 9; }

RtcTimeRegisters rtc_time_at(EpochNs when) {
    DosTime time = dos_time_at(when);
    return RtcTimeRegisters{bcd_from_binary(time.hour), bcd_from_binary(time.minute), bcd_from_binary(time.second), 0};
}

RtcDateRegisters rtc_date_at(EpochNs when) {
    DosDate date = dos_date_at(when);
    // The year is split over two registers: 2024 gives century 0x20 and year 0x24.
    return RtcDateRegisters{bcd_from_binary(date.year / 100), bcd_from_binary(date.year % 100),
                            bcd_from_binary(date.month), bcd_from_binary(date.day)};
}

bool rtc_time_of_registers(const RtcTimeRegisters& time, DosTime* out) {
    if (!is_bcd(time.hours) || !is_bcd(time.minutes) || !is_bcd(time.seconds)) return false;
    DosTime wanted{static_cast<std::uint8_t>(binary_from_bcd(time.hours)),
                   static_cast<std::uint8_t>(binary_from_bcd(time.minutes)),
                   static_cast<std::uint8_t>(binary_from_bcd(time.seconds)), 0};
    // Valid BCD may still be no time of day, such as hour 0x24, so the decoded values get the
    // range check too.
    if (!dos_time_is_valid(wanted)) return false;
    *out = wanted;
    return true;
}

bool rtc_date_of_registers(const RtcDateRegisters& date, DosDate* out) {
    if (!is_bcd(date.century) || !is_bcd(date.year) || !is_bcd(date.month) || !is_bcd(date.day)) return false;
    int year = binary_from_bcd(date.century) * 100 + binary_from_bcd(date.year);
    int month = binary_from_bcd(date.month);
    int day = binary_from_bcd(date.day);
    // Unlike dos_date_is_valid, this sets no limits on the year itself; it matters only for the
    // length of February. The weekday is left 0 in the result, which replace_date ignores.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;
    *out = DosDate{static_cast<std::uint16_t>(year), static_cast<std::uint8_t>(month), static_cast<std::uint8_t>(day), 0};
    return true;
}

bool replace_rtc_time(EpochNs when, const RtcTimeRegisters& time, EpochNs* out) {
    DosTime wanted;
    // `wanted` is filled only when decoding succeeds, so the short circuit keeps an unset value
    // from being used.
    return rtc_time_of_registers(time, &wanted) && replace_time_of_day(when, wanted, out);
}

bool replace_rtc_date(EpochNs when, const RtcDateRegisters& date, EpochNs* out) {
    DosDate wanted;
    return rtc_date_of_registers(date, &wanted) && replace_date(when, wanted, out);
}

bool dos_set_time_target(EpochNs now, const DosTime& time, EpochNs* out) {
    return dos_time_is_valid(time) && replace_time_of_day(now, time, out);
}

bool dos_set_date_target(EpochNs now, const DosDate& date, EpochNs* out) {
    return dos_date_is_valid(date) && replace_date(now, date, out);
}

namespace {

// Nanoseconds since the local midnight of `when`'s day, by its time of day.
std::int64_t local_time_of_day_ns(EpochNs when) {
    long nanoseconds;
    // Counts by the fields the local clock shows, not by time elapsed since midnight, so a
    // daylight saving change earlier in the day shifts the result: 01:00:00.5 is always
    // 3,600,500,000,000.
    std::tm fields = local_fields_at(when, &nanoseconds);
    return (static_cast<std::int64_t>(fields.tm_hour) * 3600 + fields.tm_min * 60 + fields.tm_sec) * ns_per_second +
           nanoseconds;
}

}  // namespace

std::uint32_t timer_ticks_at(EpochNs when) {
    // Whole microseconds of the day times the rate stay below 2^57.
    std::int64_t microseconds_of_day = local_time_of_day_ns(when) / 1000;
    // Multiplies before dividing, so the only rounding of the rate is the final one, downwards: a
    // tick counts once it has been reached in full.
    return static_cast<std::uint32_t>(microseconds_of_day * timer_input_hz / (timer_divisor * 1'000'000));
}

EpochNs moment_of_ticks(EpochNs now, std::uint32_t ticks) {
    // The count reaches `ticks` at the first whole microsecond of the day
    // whose product with the rate reaches ticks times the divisor.
    std::int64_t product = static_cast<std::int64_t>(ticks) * timer_divisor * 1'000'000;
    // Rounds up, the counterpart of the rounding down in timer_ticks_at. One microsecond less
    // would still read as the tick before.
    std::int64_t reached_us = (product + timer_input_hz - 1) / timer_input_hz;
    std::int64_t ahead = reached_us * 1000 - local_time_of_day_ns(now);
    // A tick already reached today gives `now` itself, not the same tick tomorrow, so the result
    // is never before `now`.
    return ahead > 0 ? now + ahead : now;
}

EpochNs next_whole_second(EpochNs when) {
    EpochNs into = when % ns_per_second;
    if (into < 0) into += ns_per_second;
    // Always later than `when`: exactly 5 s gives 6 s, not 5 s. Before the epoch, -0.3 s has 0.7 s
    // behind it in its second, and the result is 0.
    return when - into + ns_per_second;
}
