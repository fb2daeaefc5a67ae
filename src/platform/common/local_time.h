// Moments and the wall-clock fields that name them, in the process's TZ or
// in UTC.  A zone's changes make the way back from local fields to a moment
// ambiguous (an hour shown twice) or impossible (an hour skipped); the
// functions here say which, instead of letting mktime guess.
#pragma once

#include <cstdint>
#include <ctime>

// Nanoseconds since the Unix epoch: 1677-09-21 to 2262-04-11.
using EpochNs = std::int64_t;

inline constexpr EpochNs ns_per_second = 1'000'000'000;

// The whole seconds of `when`, rounded down, and the nanoseconds past them
// (0..999,999,999).
std::time_t seconds_of_moment(EpochNs when, long* nanoseconds);
// `seconds` plus `nanoseconds` as a moment; false when EpochNs cannot hold it.
bool moment_of_seconds(std::time_t seconds, long nanoseconds, EpochNs* out);

// The local (or UTC) fields at `seconds`; false only for a second whose year
// does not fit the fields.
bool local_fields_of_seconds(std::time_t seconds, std::tm* out);
bool utc_fields_of_seconds(std::time_t seconds, std::tm* out);

// The second that UTC fields name.  The fields must be in their ranges
// (tm_mon 0..11, tm_mday a day of that month, and so on); tm_year may be
// any int.
std::time_t seconds_of_utc_fields(const std::tm& fields);

enum class LocalMatch : std::uint8_t {
    found,    // the zone shows the fields once, or twice and one was taken
    skipped,  // the zone never shows them: a change of offset leaps over them
};

// The second at which the local clock shows `fields` (in their ranges, as
// for seconds_of_utc_fields).  Where it shows them twice, the pass with the
// UTC offset in force at `now` is taken, so that a clock set at `now` moves
// by the difference its reader sees; when `now`'s offset is neither, the
// earlier pass.
LocalMatch seconds_of_local_fields(const std::tm& fields, std::time_t now, std::time_t* out);

// The UTC offsets, in seconds east, with which the local clock shows
// `fields` (in their ranges): one, or two where the zone shows them twice.
// Where it leaps over them, the offsets on either side of the leap, and
// `*skipped` is set.  Gives how many offsets `out` holds.
int offsets_showing_local_fields(const std::tm& fields, long out[2], bool* skipped);
