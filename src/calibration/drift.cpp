// Correcting the system clock for the drift measured so far.
#include <cstdio>
#include <string>

#include "calendar/text.h"
#include "calibration/calibration.h"
#include "options.h"
#include "clock/clock_source.h"
#include "fatal_error.h"

std::int64_t drift_correction(std::int32_t error, std::int32_t elapsed, std::int32_t period) {
    // An error of 100 s and a year since the last adjustment already pass
    // 2^31; in 64 bits the product of any two 32-bit values is exact.
    return static_cast<std::int64_t>(error) * elapsed / period;
}

void correct_drift() {
    if (!calibration_started()) return;
    bool quiet = options.quiet != 0;
    CalibrationFile file;
    open_calibration_file("rb+", &file);
    CalibrationRecord record;
    read_calibration(&file, &record);
    TimeOfDay time;
    CalendarDate date;
    read_system_clock(&time, &date);
    ClockSeconds now = calibration_seconds(date, time);
    ClockSeconds reference = record.reference_time;

    if (record.accumulated_period == 0) {
        if (!quiet) print_calibration_in_progress(reference, seconds_from(reference, now));
        return;
    }

    std::int64_t corrected =
        now + drift_correction(record.accumulated_error, seconds_from(reference, now), record.accumulated_period);
    // Only sums that no clock could have produced get here; setting the clock
    // to such a time would be refused, and booking it would corrupt the file.
    if (corrected < 0 || corrected > last_clock_seconds) {
        fail("cannot correct for drift", corrected < 0 ? "the corrected time would lie before 1980-01-01 00:00:00"
                                                       : "the corrected time would lie after 2048-01-19 03:14:07");
    }
    ClockSeconds expected = static_cast<ClockSeconds>(corrected);

    if (expected == now) {
        if (!quiet) std::printf("Current time is correct - no adjustment made.\n");
    } else {
        CalendarDate expected_date;
        TimeOfDay expected_time;
        from_seconds(expected, &expected_date, &expected_time);
        // The clock first: when the host refuses to set it the run ends here,
        // and the file does not book an adjustment that never happened.
        write_system_clock(expected_time, expected_date);
        if (!quiet) {
            std::printf("Expected time: %s\nCurrent  time: %s (a %s of %s)\n",
                        format_timestamp(expected_time, expected_date).c_str(), format_timestamp(time, date).c_str(),
                        expected > now ? "loss" : "gain", format_duration(seconds_from(now, expected)).c_str());
        }
        write_calibration(&file, after_reference(record, now, expected));
    }
    if (!quiet) {
        std::printf("\nIt %s %s since the last adjustment\n(which was at %s).\n", expected == now ? "has been" : "was",
                    format_duration(seconds_from(reference, expected)).c_str(), timestamp_of(reference).c_str());
    }
    close_calibration_file(&file);
}
