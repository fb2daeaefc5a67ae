// What both backends share: the DOS rules for which values a set service
// refuses, and the moves between a moment (nanoseconds since the Unix
// epoch) and the local-time registers, through the process's TZ.
//
// Names: "dos time/date" are the system clock's fields, "rtc fields" the
// RTC's, "moment" an EpochNs.
#pragma once

#include <cstdint>
#include <ctime>

#include "platform/common/local_time.h"
#include "platform/platform.h"

// Whether a DOS set service takes the value: an hour up to 23, minutes and
// seconds up to 59, hundredths up to 99; a real date in 1980..2099.
bool dos_accepts_time(const DosTime& time);
bool dos_accepts_date(const DosDate& date);

// The local time of day and date at `when`.
DosTime dos_time_of_moment(EpochNs when);
DosDate dos_date_of_moment(EpochNs when);
// The RTC's fields (local time) at `when`.
RtcFields rtc_fields_of_moment(EpochNs when);

// Whether the halves `given` of the fields name a real time of day and a
// real date, as the kernel checks each RTC_SET_TIME; a set of any others is
// refused.
bool rtc_fields_name_a_moment(const RtcFields& fields, FieldsGiven given);

// Where a set moves a clock that shows `now`: to the local time of day
// `time` (hundredths included) on the local date `date`, either of which
// may be null to keep what the clock shows (the time of day to the
// nanosecond).  done with the moment in `out`; skipped when the zone leaps
// over that local time; beyond_years when no moment can hold it.  A time
// shown twice is taken with the offset in force at `now`.
ServiceOutcome moment_after_set(EpochNs now, const DosTime* time, const DosDate* date, EpochNs* out);

// The same for the DOS services, which first refuse what DOS refuses.
ServiceOutcome moment_after_dos_set(EpochNs now, const DosTime* time, const DosDate* date, EpochNs* out);

// The BIOS tick count at `when`: ticks since local midnight.
std::uint32_t timer_ticks_at(EpochNs when);
// The first moment from `now` on at which the tick count reaches `ticks`,
// were the count to run on from now as it does within one local day; `now`
// when it has reached it already.  Midnight and a change of the zone's
// offset make the count jump, not this moment move.
EpochNs moment_of_ticks(EpochNs now, std::uint32_t ticks);
// The start of the whole second that follows `when`.
EpochNs next_whole_second(EpochNs when);
