#include "platform/common/local_time.h"

#include <climits>

#include "platform/common/floor_division.h"

namespace {

// Days from 1970-01-01 to the given proleptic Gregorian date, after Howard
// Hinnant's days_from_civil; in 64 bits, so any int year is exact.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
    year -= month <= 2 ? 1 : 0;
    std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    unsigned year_of_era = static_cast<unsigned>(year - era * 400);                        // 0..399
    unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;  // 0..365
    unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146'097 + static_cast<std::int64_t>(day_of_era) - 719'468;
}

bool same_wall_clock(const std::tm& a, const std::tm& b) {
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday && a.tm_hour == b.tm_hour &&
           a.tm_min == b.tm_min && a.tm_sec == b.tm_sec;
}

bool offset_at(std::time_t seconds, long* out) {
    std::tm fields{};
    if (!local_fields_of_seconds(seconds, &fields)) return false;
    *out = fields.tm_gmtoff;
    return true;
}

}  // namespace

std::time_t seconds_of_moment(EpochNs when, long* nanoseconds) {
    EpochNs seconds = floor_div(when, ns_per_second);
    EpochNs fraction = positive_mod(when, ns_per_second);
    if (nanoseconds != nullptr) *nanoseconds = static_cast<long>(fraction);
    return static_cast<std::time_t>(seconds);
}

bool moment_of_seconds(std::time_t seconds, long nanoseconds, EpochNs* out) {
    EpochNs whole;
    if (__builtin_mul_overflow(static_cast<EpochNs>(seconds), ns_per_second, &whole)) return false;
    return !__builtin_add_overflow(whole, static_cast<EpochNs>(nanoseconds), out);
}

bool local_fields_of_seconds(std::time_t seconds, std::tm* out) { return localtime_r(&seconds, out) != nullptr; }

bool utc_fields_of_seconds(std::time_t seconds, std::tm* out) { return gmtime_r(&seconds, out) != nullptr; }

std::time_t seconds_of_utc_fields(const std::tm& fields) {
    std::int64_t days =
        days_from_civil(static_cast<std::int64_t>(fields.tm_year) + 1900, static_cast<unsigned>(fields.tm_mon + 1),
                        static_cast<unsigned>(fields.tm_mday));
    return static_cast<std::time_t>(days * 86'400 + std::int64_t{fields.tm_hour} * 3'600 +
                                    std::int64_t{fields.tm_min} * 60 + fields.tm_sec);
}

LocalMatch seconds_of_local_fields(const std::tm& fields, std::time_t now, std::time_t* out) {
    // The wall clock read as if it were UTC lies within a day of the moment
    // sought, and no zone changes its offset twice within two days: the
    // offsets in force a day before and a day after are the only ones that
    // can name these fields.  The offset at `now` joins them to decide a
    // repeated hour.
    std::time_t as_utc = seconds_of_utc_fields(fields);
    long now_offset = LONG_MIN;
    offset_at(now, &now_offset);
    long candidates[3] = {LONG_MIN, LONG_MIN, now_offset};
    offset_at(as_utc - 86'400, &candidates[0]);
    offset_at(as_utc + 86'400, &candidates[1]);

    bool found = false;
    bool took_now_offset = false;
    for (int i = 0; i < 3; ++i) {
        long offset = candidates[i];
        if (offset == LONG_MIN || (i > 0 && offset == candidates[0]) || (i > 1 && offset == candidates[1])) continue;
        std::time_t moment = as_utc - offset;
        std::tm shown{};
        if (!local_fields_of_seconds(moment, &shown) || !same_wall_clock(shown, fields)) continue;
        if (took_now_offset) continue;
        if (offset == now_offset || !found || moment < *out) *out = moment;
        took_now_offset = offset == now_offset;
        found = true;
    }
    return found ? LocalMatch::found : LocalMatch::skipped;
}

int offsets_showing_local_fields(const std::tm& fields, long out[2], bool* skipped) {
    // As above, the offsets a day before and a day after are the only ones
    // that can name the fields.
    std::time_t as_utc = seconds_of_utc_fields(fields);
    long around[2] = {LONG_MIN, LONG_MIN};
    offset_at(as_utc - 86'400, &around[0]);
    offset_at(as_utc + 86'400, &around[1]);
    int count = 0;
    int tried = 0;
    for (long offset : around) {
        if (offset == LONG_MIN || (tried > 0 && offset == around[0])) continue;
        tried = 1;
        std::tm shown{};
        if (local_fields_of_seconds(as_utc - offset, &shown) && same_wall_clock(shown, fields)) out[count++] = offset;
    }
    *skipped = count == 0;
    if (count > 0) return count;
    for (long offset : around) {
        if (offset != LONG_MIN && (count == 0 || offset != out[0])) out[count++] = offset;
    }
    return count;
}
