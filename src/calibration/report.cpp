// The calibration report and the drift-rate line.
#include <cstdio>
#include <string>

#include "calendar/text.h"
#include "calibration/calibration.h"
#include "calibration/sums.h"
#include "clock/clock_source.h"
#include "options.h"

void print_drift_rate(std::int32_t error, std::int32_t period) {
    double rate;
    if (!drift_rate(error, period, &rate)) {
        // A rate over a span of no time, or one that runs backwards, would be
        // infinite or of the wrong sign.  The actions refuse such sums before
        // they report; what is left without a rate is a measurement of
        // nothing at all.
        std::string why = implausible_sums(error, period);
        std::printf("\nThe drift rate cannot be known: %s.\n",
                    why.empty() ? "the measurement spans no time" : why.c_str());
        return;
    }
    std::printf("\nThe clock %s %.2f seconds a day.\n", error < 0 ? "gains" : "loses", rate);
}

bool calibration_started() {
    if (calibration_exists()) return true;
    std::printf("Calibration has not been started.\n");
    return false;
}

void print_calibration_in_progress(ClockSeconds started, std::int32_t elapsed) {
    if (elapsed < 0) {
        std::printf("Calibration started at %s,\nwhich lies %s ahead of the clock.\n", timestamp_of(started).c_str(),
                    format_duration(elapsed).c_str());
        return;
    }
    std::printf("Calibration started at %s\nand has been in progress for %s.\n", timestamp_of(started).c_str(),
                format_duration(elapsed).c_str());
}

void show_calibration() {
    if (!calibration_started()) return;
    CalibrationFile file;
    open_calibration_file(CalibrationAccess::read, &file);
    CalibrationRecord record;
    read_sound_calibration(&file, &record);
    close_calibration_file(&file);

    TimeOfDay time;
    CalendarDate date;
    read_system_clock(&time, &date);
    ClockSeconds now = calibration_seconds(date, time);
    if (record.accumulated_period == 0) {
        print_calibration_in_progress(record.reference_time, seconds_from(record.reference_time, now));
        return;
    }
    std::printf("Last reference or adjustment was at %s,\n%s.\n", timestamp_of(record.reference_time).c_str(),
                time_since_reference(record.reference_time, now).c_str());
    std::int32_t error = record.accumulated_error;
    print_drift_rate(error, record.accumulated_period);
    // The record is sound, so its sums span time.  The correct time covered
    // by the measurement:
    std::int32_t span = low_32_bits(correct_time_covered(error, record.accumulated_period));
    std::printf("(An overall %s of %s%s over %s.)\n", error < 0 ? "gain" : "loss", format_duration(error).c_str(),
                options.brief != 0 ? "" : "\n", format_duration(span).c_str());
}
