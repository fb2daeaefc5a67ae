// The calibration's sums, each formed here once: the seconds between two
// moments, what a reference adds to the record, the correct time the record
// covers, the drift's correction and its rate.  The record holds signed
// 32-bit seconds, and a file may hold any such values, damaged or not; so
// a sum that could pass that range is formed in 64 bits, where it is exact,
// and what the record keeps of it is its low 32 bits, as 32-bit arithmetic
// wraps.  No value read from a file can make one of them overflow.
#pragma once

#include <cstdint>

#include "calendar/calendar.h"
#include "calibration/calibration_file.h"

// The low 32 bits of `value` as a signed 32-bit number: what a 32-bit sum
// that wrapped would hold.
std::int32_t low_32_bits(std::int64_t value);

// later - earlier, formed in 64 bits so that any two values read from a file
// subtract without overflow, and kept as 32 bits.
std::int32_t seconds_from(ClockSeconds earlier, ClockSeconds later);

// The sums of a record after a reference, exactly, before the record keeps
// their low 32 bits.
struct ExactSums {
    std::int64_t error;
    std::int64_t period;
};

// The sums after a reference whose clock showed `clock` when the correct
// time was `correct`: the error (correct - clock) and the clock time since
// the reference time (clock - reference_time) added to the record's.
ExactSums sums_after_reference(const CalibrationRecord& record, ClockSeconds clock, ClockSeconds correct);

// The record after that reference: the correct time becomes the reference
// time, and the sums of sums_after_reference are kept as 32 bits.  A drift
// adjustment is booked the same way, with the expected time as the correct
// one.
CalibrationRecord after_reference(const CalibrationRecord& record, ClockSeconds clock, ClockSeconds correct);

// error + period: the correct time that sums of an error (correct - clock)
// and a period of clock time cover, since each reference adds the correct
// time from the reference time before it to its own.  Exact for any two
// 32-bit values and for any ExactSums.
std::int64_t correct_time_covered(std::int64_t error, std::int64_t period);

// |value| in 64 bits, where INT32_MIN has one too.
std::int64_t magnitude_of(std::int32_t value);

// Whether the sums describe a clock that ran forwards over a span of correct
// time: the clock seconds and the correct seconds they covered (error +
// period) both above 0.  References that each lie after the reference time
// before them always give such sums; only a file written otherwise, or by
// an older vok, holds others, and no rate or correction can come from it.
bool measurement_spans_time(std::int32_t error, std::int32_t period);

// error * elapsed / period in 64 bits, truncated toward zero: the seconds by
// which a clock drifting error/period has gone wrong over `elapsed` seconds.
// `period` must not be 0.
std::int64_t drift_correction(std::int32_t error, std::int32_t elapsed, std::int32_t period);

// The moment that the record's drift says it is when the clock shows `now`:
// now plus the correction for the clock seconds since the reference time.
// In 64 bits, since sums that no clock could have produced lead outside
// the record's range; the caller refuses such a moment.  The record's
// period must not be 0.
std::int64_t drift_corrected_time(const CalibrationRecord& record, ClockSeconds now);

// The seconds a day gained or lost by a clock that went wrong by `error` over
// `period` clock seconds: the error's magnitude per day of the correct time
// covered, error + period.  Formed in 64 bits; false, with no rate, unless
// measurement_spans_time.
bool drift_rate(std::int32_t error, std::int32_t period, double* seconds_a_day);
