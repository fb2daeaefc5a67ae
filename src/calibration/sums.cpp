// The calibration's sums.
#include "calibration/sums.h"

// Since C++20 a conversion to a narrower signed type keeps the low bits, as
// two's complement does; the record relies on it.
std::int32_t low_32_bits(std::int64_t value) { return static_cast<std::int32_t>(value); }

std::int32_t seconds_from(ClockSeconds earlier, ClockSeconds later) {
    return low_32_bits(static_cast<std::int64_t>(later) - earlier);
}

ExactSums sums_after_reference(const CalibrationRecord& record, ClockSeconds clock, ClockSeconds correct) {
    // Each term below 2^32 in magnitude, each sum below 2^33.
    return {static_cast<std::int64_t>(record.accumulated_error) + (static_cast<std::int64_t>(correct) - clock),
            static_cast<std::int64_t>(record.accumulated_period) +
                (static_cast<std::int64_t>(clock) - record.reference_time)};
}

CalibrationRecord after_reference(const CalibrationRecord& record, ClockSeconds clock, ClockSeconds correct) {
    ExactSums sums = sums_after_reference(record, clock, correct);
    return {correct, low_32_bits(sums.error), low_32_bits(sums.period)};
}

std::int64_t correct_time_covered(std::int64_t error, std::int64_t period) { return error + period; }

std::int64_t magnitude_of(std::int32_t value) { return value < 0 ? -static_cast<std::int64_t>(value) : value; }

bool measurement_spans_time(std::int32_t error, std::int32_t period) {
    return period > 0 && correct_time_covered(error, period) > 0;
}

std::int64_t drift_correction(std::int32_t error, std::int32_t elapsed, std::int32_t period) {
    // An error of 100 s and a year since the last adjustment already pass
    // 2^31; in 64 bits the product of any two 32-bit values is exact.
    return static_cast<std::int64_t>(error) * elapsed / period;
}

std::int64_t drift_corrected_time(const CalibrationRecord& record, ClockSeconds now) {
    return now + drift_correction(record.accumulated_error, seconds_from(record.reference_time, now),
                                  record.accumulated_period);
}

bool drift_rate(std::int32_t error, std::int32_t period, double* seconds_a_day) {
    if (!measurement_spans_time(error, period)) return false;
    // Below 2^48, so both convert to double exactly.
    std::int64_t numerator = magnitude_of(error) * 86'400;
    std::int64_t span = correct_time_covered(error, period);
    *seconds_a_day = static_cast<double>(numerator) / static_cast<double>(span);
    return true;
}
