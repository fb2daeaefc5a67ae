// The records that no clock could have written, and the moments that lie
// ahead of the clock.  A record is only ever written by a start (a moment
// of 1980 or later, no error, no period), by a reference or by a drift
// adjustment, and each of those leaves clock time that ran forwards and an
// error of at most half the correct time covered; so a record that breaks
// one of these rules is damaged, or was booked by an older vok from a
// reference that vok now refuses.  A correction from it would move the
// clock by days, which is worse than leaving the clock alone.
#include <cstdio>
#include <string>

#include "calendar/text.h"
#include "calibration/calibration.h"
#include "calibration/sums.h"
#include "fatal_error.h"

const char* reference_name(const CalibrationRecord& record) {
    return record.accumulated_period == 0 ? "the calibration's start" : "the last reference or adjustment";
}

std::string implausible_sums(std::int32_t error, std::int32_t period) {
    if (period < 0) {
        char text[64];
        std::snprintf(text, sizeof text, "a measurement over %d second%s of clock time", static_cast<int>(period),
                      period == -1 ? "" : "s");
        return text;
    }
    // The correct time the sums cover, as the report's overall line shows
    // it.  The drift trials of the test suite's machines run a tenth fast
    // and a twentieth slow; no clock that runs at all gains or loses half
    // of the time that passed.
    std::int64_t span = correct_time_covered(error, period);
    if (2 * magnitude_of(error) <= span) return "";
    std::string drift = std::string(error < 0 ? "a gain of " : "a loss of ") + format_duration(error) + " over ";
    if (span <= 0) {
        return drift + format_duration(period) + " of clock time, as if " +
               (span == 0 ? "no time had passed" : "time had run backwards");
    }
    return drift + format_duration(low_32_bits(span)) + ", more than half of that time";
}

void read_sound_calibration(CalibrationFile* file, CalibrationRecord* record) {
    read_calibration(file, record);
    std::string why;
    if (record->reference_time < first_clock_seconds) {
        // A start or reference before 1980 cannot be counted, so none was.
        why = std::string(record->accumulated_period == 0 ? "its start" : "its last reference or adjustment") +
              " lies before " + iso_moment(first_clock_seconds);
    } else {
        std::string sums = implausible_sums(record->accumulated_error, record->accumulated_period);
        if (!sums.empty()) why = "it holds " + sums;
    }
    if (!why.empty()) refuse_damaged_calibration(why + " (vok -n starts afresh)");
}

std::string time_since_reference(ClockSeconds reference, ClockSeconds now) {
    std::int32_t elapsed = seconds_from(reference, now);
    if (elapsed < 0) return "which lies " + format_duration(elapsed) + " ahead of the clock";
    return "which was " + format_duration(elapsed) + " ago";
}

std::string reference_ahead_of_clock(const CalibrationRecord& record, ClockSeconds clock) {
    if (clock >= record.reference_time) return "";
    return "the clock's reading " + timestamp_of(clock) + " lies before " + reference_name(record) + " at " +
           timestamp_of(record.reference_time);
}
