// What both backends share: the moves between a moment (nanoseconds since
// the Unix epoch) and its local fields, through the process's TZ, and the
// check every set makes that its fields name a moment at all.
//
// Names: "local time/date fields" are a moment's local fields, "rtc fields"
// the RTC's, "moment" an EpochNs.
#pragma once

#include <cstdint>
#include <ctime>

#include "platform/common/local_time.h"
#include "platform/platform.h"

// The local time of day and date at `when`.
LocalTimeFields local_time_fields_of(EpochNs when);
LocalDateFields local_date_fields_of(EpochNs when);
// The RTC's fields (local time) at `when`.
RtcFields rtc_fields_of_moment(EpochNs when);

// Whether the halves `given` of the fields name a real time of day and a
// real date, as the kernel checks each RTC_SET_TIME; a set of any others is
// refused.
bool rtc_fields_name_a_moment(const RtcFields& fields, FieldsGiven given);

// Whether the fields given (either may be null, not given) name a real time
// of day, hundredths up to 99, and a real date; no clock is set to others.
bool local_fields_name_a_moment(const LocalTimeFields* time, const LocalDateFields* date);

// Where a set moves a clock that shows `now`: to the local time of day
// `time` (hundredths included) on the local date `date`, either of which
// may be null to keep what the clock shows (the time of day to the
// nanosecond).  done with the moment in `out`; refused when the fields
// given name no time of day (hundredths up to 99) or no date, which no
// clock is set to; skipped when the zone leaps over that local time;
// beyond_years when no moment can hold it.  A time shown twice is taken
// with the offset in force at `now`.
ServiceOutcome moment_after_set(EpochNs now, const LocalTimeFields* time, const LocalDateFields* date, EpochNs* out);

// The tick count at `when`: ticks since local midnight.
std::uint32_t timer_ticks_at(EpochNs when);
// The first moment from `now` on at which the tick count reaches `ticks`,
// were the count to run on from now as it does within one local day; `now`
// when it has reached it already.  Midnight and a change of the zone's
// offset make the count jump, not this moment move.
EpochNs moment_of_ticks(EpochNs now, std::uint32_t ticks);
// The start of the whole second that follows `when`.
EpochNs next_whole_second(EpochNs when);
