// The part of the Linux RTC backend that needs no device: which timescale the
// hardware keeps, and the moves between the kernel's broken-down RTC fields
// (struct rtc_time, "fields"), in the chip's timescale, and the local-time
// RtcFields that the rest of vok sees.
#pragma once

#include <linux/rtc.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "platform/platform.h"

// What the RTC hardware counts in.  Linux keeps it in UTC unless the third
// line of /etc/adjtime says LOCAL, the convention of a machine that also
// boots an operating system which wants the RTC in local time.
enum class RtcTimescale : std::uint8_t { utc, local };

// The timescale named by the text of an adjtime file: LOCAL when its third
// line is "LOCAL" (blanks and a carriage return around the word are
// ignored), UTC for anything else and for no file at all (null).  A third
// line that is neither "UTC", "LOCAL" nor empty is read as UTC, as hwclock
// reads it, and goes to `*unrecognised` (when not null), which is left
// empty otherwise.
RtcTimescale rtc_timescale_of_adjtime(const char* text, std::string* unrecognised = nullptr);

// Reads the adjtime file at `path`.  A missing file means UTC; one that
// exists and cannot be read is a failure, since guessing would put the RTC
// off by the zone's offset.  So is one that is no regular file (a FIFO, a
// device, a directory), which is never read and so cannot block the run.
ServiceStatus read_adjtime_timescale(const char* path, RtcTimescale* out, std::string* unrecognised = nullptr);

// The local-time fields for what the RTC's fields show.  A local-time RTC
// is shown as it stands, even at a wall-clock time that a change to summer
// time skips.  False when the fields name no time or date, or a year outside
// 0..rtc_fields_last_year.
bool local_fields_of_rtc_fields(const rtc_time& fields, RtcTimescale scale, RtcFields* out);

// The fields an RTC that counts in `scale` shows at `seconds`; false only
// for a second whose year the fields cannot hold.
bool rtc_fields_of_seconds(std::time_t seconds, RtcTimescale scale, rtc_time* out);

// The RTC fields to write so that the RTC, now showing `current`, shows the
// local fields `wanted` of the halves `given`, the others kept as the RTC
// shows them.  done with the fields in `out`; refused when the fields given
// name no time or date, or `current` names none; skipped when the local
// time does not occur in the zone.  Which years the RTC holds its driver
// decides, when the fields are written.
ServiceOutcome rtc_fields_after_set(const rtc_time& current, RtcTimescale scale, const RtcFields& wanted,
                                    FieldsGiven given, rtc_time* out);

// What the RTC of this machine counts in, from /etc/adjtime, read on the
// first call of the run and kept; a failure to read it is returned, and the
// next call tries again.  A third line read as best it could is told once,
// by take_host_remark (platform.h).
ServiceStatus machine_rtc_timescale(RtcTimescale* out);
// The same, once it has been read: false before.
bool machine_rtc_timescale_known(RtcTimescale* out);
