// Starting a calibration, taking a reference and restarting the measurement.
#include <cstdio>
#include <string>

#include "calendar/text.h"
#include "calibration/calibration.h"
#include "options.h"
#include "clock/clock_source.h"
#include "fatal_error.h"

namespace {

std::int32_t wrapped(std::int64_t value) { return static_cast<std::int32_t>(value); }

bool is_time_of_day(const TimeOfDay& time) {
    return time.hour >= 0 && time.hour <= 23 && time.minute >= 0 && time.minute <= 59 && time.second >= 0 &&
           time.second <= 59;
}

void start_calibration(TimeOfDay* correct_time, CalendarDate* correct_date) {
    read_system_clock(correct_time, correct_date);
    ClockSeconds now = calibration_seconds(*correct_date, *correct_time);
    if (options.quiet == 0) {
        std::printf("Calibration started %s.\n", format_timestamp(*correct_time, *correct_date).c_str());
    }
    // Whatever calibration there was is replaced without being read.
    CalibrationFile file;
    open_calibration_file("wb", &file);
    write_calibration(&file, CalibrationRecord{now, 0, 0});
    close_calibration_file(&file);
}

void take_reference(const TimeOfDay& clock_time, const CalendarDate& clock_date, const TimeOfDay& correct_time,
                    const CalendarDate& correct_date) {
    // An hour of 25 was refused when the clock was to be set to it; booked,
    // it would add half a day of error that never happened.
    if (!is_time_of_day(correct_time)) {
        char why[64];
        std::snprintf(why, sizeof why, "%d:%02d:%02d is not a time of day", correct_time.hour, correct_time.minute,
                      correct_time.second);
        fail("cannot take a reference", why);
    }
    ClockSeconds clock = calibration_seconds(clock_date, clock_time);
    ClockSeconds correct = calibration_seconds(correct_date, correct_time);
    bool quiet = options.quiet != 0;
    if (correct == clock && quiet) return;

    // The lock taken here is held until the new record is in place, so that
    // no other run can book a reference in between and have it overwritten.
    CalibrationFile file;
    open_calibration_file("rb", &file);
    CalibrationRecord record;
    read_calibration(&file, &record);
    std::string since = format_duration(seconds_from(record.reference_time, correct));
    std::string reference = timestamp_of(record.reference_time);

    if (correct == clock) {
        std::printf("The current time is correct - no reference made.\n\n");
        if (record.accumulated_period == 0) {
            std::printf("Calibration has been in progress for %s\n(started at %s).\n", since.c_str(),
                        reference.c_str());
        } else {
            std::printf("Last reference was %s ago%c(at %s).\n", since.c_str(), options.brief != 0 ? ' ' : '\n',
                        reference.c_str());
        }
        return;
    }

    if (!quiet) {
        std::string correct_text = format_timestamp(correct_time, correct_date);
        std::string clock_text = format_timestamp(clock_time, clock_date);
        std::string error = format_duration(seconds_from(clock, correct));
        bool lost = correct > clock;
        if (record.accumulated_period == 0) {
            std::printf(
                "Calibration started %s.\nCalibration ended   %s.\nSystem time was     %s.\n\n"
                "Calibration period was %s,\nduring which time the clock %s %s.\n",
                reference.c_str(), correct_text.c_str(), clock_text.c_str(), since.c_str(), lost ? "lost" : "gained",
                error.c_str());
        } else {
            std::printf(
                "Correct time: %s\nSystem  time: %s\n\nIt was %s since the last adjustment\n"
                "or reference (which was at %s),\nresulting in a %s of %s.\n",
                correct_text.c_str(), clock_text.c_str(), since.c_str(), reference.c_str(), lost ? "loss" : "gain",
                error.c_str());
        }
    }
    record = after_reference(record, clock, correct);
    if (!quiet) print_drift_rate(record.accumulated_error, record.accumulated_period);

    open_calibration_file("wb", &file);
    write_calibration(&file, record);
    close_calibration_file(&file);
}

}  // namespace

std::int32_t seconds_from(ClockSeconds earlier, ClockSeconds later) {
    return wrapped(static_cast<std::int64_t>(later) - earlier);
}

std::string timestamp_of(ClockSeconds count) {
    CalendarDate date;
    TimeOfDay time;
    from_seconds(count, &date, &time);
    return format_timestamp(time, date);
}

CalibrationRecord after_reference(const CalibrationRecord& record, ClockSeconds clock, ClockSeconds correct) {
    return {correct, wrapped(static_cast<std::int64_t>(record.accumulated_error) + seconds_from(clock, correct)),
            wrapped(static_cast<std::int64_t>(record.accumulated_period) + seconds_from(record.reference_time, clock))};
}

void record_reference(const TimeOfDay* clock_time, const CalendarDate* clock_date, TimeOfDay* correct_time,
                      CalendarDate* correct_date) {
    if (clock_time == nullptr) {
        start_calibration(correct_time, correct_date);
    } else {
        take_reference(*clock_time, *clock_date, *correct_time, *correct_date);
    }
}

void restart_calibration() {
    CalibrationFile file;
    open_calibration_file("rb+", &file);
    TimeOfDay time;
    CalendarDate date;
    read_system_clock(&time, &date);
    ClockSeconds now = calibration_seconds(date, time);
    CalibrationRecord record;
    read_calibration(&file, &record);
    write_calibration(&file, CalibrationRecord{now, record.accumulated_error, record.accumulated_period});
    close_calibration_file(&file);
    if (options.quiet == 0) {
        std::printf("%s %s.\n\nPrevious reference or adjustment was at %s,\nwhich was %s ago.\n",
                    record.accumulated_period == 0 ? "Calibration restarted" : "Reference set to",
                    format_timestamp(time, date).c_str(), timestamp_of(record.reference_time).c_str(),
                    format_duration(seconds_from(record.reference_time, now)).c_str());
    }
}
