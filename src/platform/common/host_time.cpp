#include "platform/common/host_time.h"

#include "platform/common/floor_division.h"
#include "platform/common/gregorian.h"

namespace {

// The local fields at `when`.  Every EpochNs lies in years that std::tm
// holds, so the conversion cannot fail.
std::tm local_fields_at(EpochNs when, long* nanoseconds) {
    std::tm fields{};
    local_fields_of_seconds(seconds_of_moment(when, nanoseconds), &fields);
    return fields;
}

// Leaves `out` alone when the local time is skipped; `now` goes to the lookup as its point of
// reference.
ServiceOutcome moment_of_local_fields(const std::tm& fields, EpochNs now, long nanoseconds, EpochNs* out) {
    std::time_t seconds;
    if (seconds_of_local_fields(fields, seconds_of_moment(now, nullptr), &seconds) == LocalMatch::skipped) {
        return ServiceOutcome::skipped;
    }
    return moment_of_seconds(seconds, nanoseconds, out) ? ServiceOutcome::done : ServiceOutcome::beyond_years;
}

}  // namespace

LocalTimeFields local_time_fields_of(EpochNs when) {
    long nanoseconds;
    std::tm fields = local_fields_at(when, &nanoseconds);
    return LocalTimeFields{static_cast<std::uint8_t>(fields.tm_hour), static_cast<std::uint8_t>(fields.tm_min),
                           // A leap second shows as :59 held twice, as a PC would show it.
                           static_cast<std::uint8_t>(fields.tm_sec > 59 ? 59 : fields.tm_sec),
                           static_cast<std::uint8_t>(nanoseconds / 10'000'000)};
}

LocalDateFields local_date_fields_of(EpochNs when) {
    std::tm fields = local_fields_at(when, nullptr);
    return LocalDateFields{static_cast<std::uint16_t>(fields.tm_year + 1900),
                           static_cast<std::uint8_t>(fields.tm_mon + 1), static_cast<std::uint8_t>(fields.tm_mday),
                           static_cast<std::uint8_t>(fields.tm_wday)};
}

RtcFields rtc_fields_of_moment(EpochNs when) {
    LocalTimeFields time = local_time_fields_of(when);
    LocalDateFields date = local_date_fields_of(when);
    return RtcFields{date.year, date.month, date.day, time.hour, time.minute, time.second};
}

bool local_fields_name_a_moment(const LocalTimeFields* time, const LocalDateFields* date) {
    if (time != nullptr && (time->hour > 23 || time->minute > 59 || time->second > 59 || time->hundredths > 99)) {
        return false;
    }
    return date == nullptr || is_day_of_year(date->year, date->month, date->day);
}

bool rtc_fields_name_a_moment(const RtcFields& fields, FieldsGiven given) {
    if (given.date && fields.year > rtc_fields_last_year) return false;
    LocalTimeFields time{fields.hour, fields.minute, fields.second, 0};
    LocalDateFields date{fields.year, fields.month, fields.day, 0};
    return local_fields_name_a_moment(given.time ? &time : nullptr, given.date ? &date : nullptr);
}

ServiceOutcome moment_after_set(EpochNs now, const LocalTimeFields* time, const LocalDateFields* date, EpochNs* out) {
    if (!local_fields_name_a_moment(time, date)) return ServiceOutcome::refused;
    long nanoseconds;
    std::tm fields = local_fields_at(now, &nanoseconds);
    if (time != nullptr) {
        fields.tm_hour = time->hour;
        fields.tm_min = time->minute;
        fields.tm_sec = time->second;
        nanoseconds = static_cast<long>(time->hundredths) * 10'000'000;
    } else if (fields.tm_sec > 59) {
        // A leap second's :60 has no place on another day.
        fields.tm_sec = 59;
    }
    if (date != nullptr) {
        fields.tm_year = date->year - 1900;
        fields.tm_mon = date->month - 1;
        fields.tm_mday = date->day;
    }
    return moment_of_local_fields(fields, now, nanoseconds, out);
}

namespace {

// Nanoseconds since the local midnight of `when`'s day, by its time of day.
std::int64_t local_time_of_day_ns(EpochNs when) {
    long nanoseconds;
    std::tm fields = local_fields_at(when, &nanoseconds);
    // Built from the clock's fields, so on a day when the zone's offset changes it differs from
    // the time elapsed since midnight.
    return (std::int64_t{fields.tm_hour} * 3600 + std::int64_t{fields.tm_min} * 60 + fields.tm_sec) * ns_per_second +
           nanoseconds;
}

}  // namespace

std::uint32_t timer_ticks_at(EpochNs when) {
    // Whole microseconds of the day times the rate stay below 2^57.
    std::int64_t microseconds_of_day = local_time_of_day_ns(when) / 1000;
    // Multiplies before dividing to keep precision, and rounds down, so a tick counts only once it
    // is complete.
    return static_cast<std::uint32_t>(microseconds_of_day * timer_input_hz / (timer_divisor * 1'000'000));
}

EpochNs moment_of_ticks(EpochNs now, std::uint32_t ticks) {
    // The count reaches `ticks` at the first whole microsecond of the day
    // whose product with the rate reaches ticks times the divisor.
    std::int64_t product = static_cast<std::int64_t>(ticks) * timer_divisor * 1'000'000;
    // Rounds up, to match the rounding down in timer_ticks_at: one microsecond earlier would still
    // give the count before `ticks`.
    std::int64_t reached_us = (product + timer_input_hz - 1) / timer_input_hz;
    std::int64_t ahead = reached_us * 1000 - local_time_of_day_ns(now);
    // A count already reached today gives `now`, not tomorrow's moment.
    return ahead > 0 ? now + ahead : now;
}

EpochNs next_whole_second(EpochNs when) { return when - positive_mod(when, ns_per_second) + ns_per_second; }
