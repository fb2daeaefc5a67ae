// Starting a calibration, taking a reference and restarting the measurement.
#include <cstdio>
#include <string>

#include "calendar/text.h"
#include "calibration/calibration.h"
#include "calibration/sums.h"
#include "clock/clock_source.h"
#include "fatal_error.h"
#include "options.h"

namespace {

void print_start(const TimeOfDay& time, const CalendarDate& date) {
    if (options.quiet == 0) std::printf("Calibration started %s.\n", format_timestamp(time, date).c_str());
}

// The start is reported once it is on disk: a file that cannot be made
// fails before any line says that a calibration started.
void start_calibration(TimeOfDay* correct_time, CalendarDate* correct_date) {
    read_system_clock(correct_time, correct_date);
    ClockSeconds now = calibration_seconds(*correct_date, *correct_time);
    // Whatever calibration there was is replaced without being read.
    CalibrationFile file;
    open_calibration_file(CalibrationAccess::replace, &file);
    write_calibration(&file, CalibrationRecord{now, 0, 0});
    close_calibration_file(&file);
    print_start(*correct_time, *correct_date);
}

void print_no_reference(const CalibrationRecord& record, ClockSeconds correct) {
    std::string since = format_duration(seconds_from(record.reference_time, correct));
    std::string reference = timestamp_of(record.reference_time);
    std::printf("The current time is correct - no reference made.\n\n");
    if (record.accumulated_period == 0) {
        std::printf("Calibration has been in progress for %s\n(started at %s).\n", since.c_str(), reference.c_str());
    } else {
        std::printf("Last reference was %s ago%c(at %s).\n", since.c_str(), options.brief != 0 ? ' ' : '\n',
                    reference.c_str());
    }
}

void print_reference(const PendingBooking& booking) {
    ClockSeconds clock = to_seconds(booking.clock_date, booking.clock_time);
    ClockSeconds correct = booking.new_record.reference_time;
    ClockSeconds reference_time = booking.old_record.reference_time;
    std::string since = format_duration(seconds_from(reference_time, correct));
    std::string reference = timestamp_of(reference_time);
    std::string correct_text = format_timestamp(booking.correct_time, booking.correct_date);
    std::string clock_text = format_timestamp(booking.clock_time, booking.clock_date);
    std::string error = format_duration(seconds_from(clock, correct));
    bool lost = correct > clock;
    if (booking.old_record.accumulated_period == 0) {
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
    print_drift_rate(booking.new_record.accumulated_error, booking.new_record.accumulated_period);
}

// A reference books the correct time and the clock time since the reference
// time.  One before it (a start made with the clock fast, a clock set back
// in between), one that leaves the sums spanning no time (the start
// itself named as correct), or one that leaves an error larger than any
// running clock makes (a time typed 12 hours wrong) would make every rate
// and correction from the sums wrong: a negative gain, a clock set back by
// days.  So it is refused, naming the moments or the sums.
void refuse_reference_before(const CalibrationRecord& record, ClockSeconds clock, ClockSeconds correct) {
    if (correct < record.reference_time) {
        std::string why = "the correct time " + timestamp_of(correct) + " lies before " + reference_name(record) +
                          " at " + timestamp_of(record.reference_time);
        fail("cannot take a reference", why.c_str());
    }
    std::string ahead = reference_ahead_of_clock(record, clock);
    if (!ahead.empty()) fail("cannot take a reference", ahead.c_str());
}

void refuse_unsound_sums(const CalibrationRecord& record, const CalibrationRecord& after, ClockSeconds clock,
                         ClockSeconds correct) {
    // The sums as they are, before after_reference keeps their low 32 bits.
    ExactSums sums = sums_after_reference(record, clock, correct);
    std::string why;
    if (correct_time_covered(sums.error, sums.period) <= 0) {
        why = std::string("the measurement from ") + reference_name(record) + " at " +
              timestamp_of(record.reference_time) + " to the correct time " + timestamp_of(correct) +
              " would span no time";
    } else if (sums.error != after.accumulated_error || sums.period != after.accumulated_period) {
        why = "the calibration would then hold more seconds than its file can count";
    } else {
        std::string fault = implausible_sums(after.accumulated_error, after.accumulated_period);
        if (fault.empty()) return;
        why = "the calibration would then hold " + fault;
    }
    fail("cannot take a reference", why.c_str());
}

}  // namespace

std::string timestamp_of(ClockSeconds count) {
    CalendarDate date;
    TimeOfDay time;
    from_seconds(count, &date, &time);
    return format_timestamp(time, date);
}

void prepare_reference(const TimeOfDay& clock_time, const CalendarDate& clock_date, const TimeOfDay& correct_time,
                       const CalendarDate& correct_date, PendingBooking* booking) {
    // An hour of 25 cannot be set; booked, it would add half a day of error
    // that never happened.
    refuse_unless_time_of_day(correct_time, "cannot take a reference");
    ClockSeconds clock = calibration_seconds(clock_date, clock_time);
    ClockSeconds correct = calibration_seconds(correct_date, correct_time);
    booking->clock_time = clock_time;
    booking->clock_date = clock_date;
    booking->correct_time = correct_time;
    booking->correct_date = correct_date;
    // Quiet, a reference that changes nothing has nothing to say either,
    // and the file is not even opened.
    if (correct == clock && options.quiet != 0) return;

    // The lock taken here is held until the new record is in place, so that
    // no other run can book a reference in between and have it overwritten.
    open_calibration_file(CalibrationAccess::read_then_replace, &booking->file);
    read_sound_calibration(&booking->file, &booking->old_record);
    refuse_reference_before(booking->old_record, clock, correct);
    if (correct == clock) {
        booking->kind = PendingBooking::Kind::no_reference;
        return;
    }
    booking->new_record = after_reference(booking->old_record, clock, correct);
    refuse_unsound_sums(booking->old_record, booking->new_record, clock, correct);
    prepare_calibration(&booking->file, booking->new_record);
    booking->kind = PendingBooking::Kind::reference;
}

void report_no_reference(const PendingBooking& booking) {
    print_no_reference(booking.old_record, to_seconds(booking.correct_date, booking.correct_time));
}

void report_new_reference(const PendingBooking& booking) {
    if (options.quiet == 0) print_reference(booking);
}

void report_reference(PendingBooking* booking) {
    if (const auto report = booking_kind(booking->kind).report) report(*booking);
    booking->kind = PendingBooking::Kind::none;
    close_calibration_file(&booking->file);
}

void prepare_start(const TimeOfDay& time, const CalendarDate& date, PendingBooking* booking) {
    read_system_clock(&booking->clock_time, &booking->clock_date);
    // What the clock will show once the given fields are set.  A value the
    // clock refuses is refused here, before anything is prepared.
    refuse_what_system_clock_refuses(time, date);
    booking->time_typed = is_given(time);
    booking->correct_time = booking->time_typed ? time : booking->clock_time;
    booking->correct_date = is_given(date) ? date : booking->clock_date;
    ClockSeconds moment = calibration_seconds(booking->correct_date, booking->correct_time);
    open_calibration_file(CalibrationAccess::replace, &booking->file);
    booking->new_record = CalibrationRecord{moment, 0, 0};
    prepare_calibration(&booking->file, booking->new_record);
    booking->kind = PendingBooking::Kind::start;
}

void report_start(PendingBooking* booking, TimeOfDay* correct_time, CalendarDate* correct_date) {
    from_seconds(booking->new_record.reference_time, correct_date, correct_time);
    booking->kind = PendingBooking::Kind::none;
    close_calibration_file(&booking->file);
    print_start(*correct_time, *correct_date);
}

void record_reference(const TimeOfDay* clock_time, const CalendarDate* clock_date, TimeOfDay* correct_time,
                      CalendarDate* correct_date) {
    if (clock_time == nullptr) {
        start_calibration(correct_time, correct_date);
        return;
    }
    PendingBooking booking;
    prepare_reference(*clock_time, *clock_date, *correct_time, *correct_date, &booking);
    commit_calibration(&booking.file);
    report_reference(&booking);
}

void restart_calibration() {
    CalibrationFile file;
    open_calibration_file(CalibrationAccess::update, &file);
    TimeOfDay time;
    CalendarDate date;
    read_system_clock(&time, &date);
    ClockSeconds now = calibration_seconds(date, time);
    CalibrationRecord record;
    // A reference time ahead of the clock is no fault here: a new interval
    // from the clock as it stands is what leaves it behind.
    read_sound_calibration(&file, &record);
    write_calibration(&file, CalibrationRecord{now, record.accumulated_error, record.accumulated_period});
    close_calibration_file(&file);
    if (options.quiet == 0) {
        std::printf("%s %s.\n\nPrevious reference or adjustment was at %s,\n%s.\n",
                    record.accumulated_period == 0 ? "Calibration restarted" : "Reference set to",
                    format_timestamp(time, date).c_str(), timestamp_of(record.reference_time).c_str(),
                    time_since_reference(record.reference_time, now).c_str());
    }
}
