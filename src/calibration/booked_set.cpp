// A clock set and the record that books it, made to agree: every action
// that sets the system clock and books the move (-r with a time, -n with a
// time or date, -d) goes through set_system_clock_and_book.
#include <string>

#include "calibration/calibration.h"
#include "clock/clock_source.h"
#include "fatal_error.h"
#include "platform/file.h"

namespace {

// The set that a booking goes with.  The record books the system clock
// alone: where a set of the system clock also writes the RTC, the record
// is committed once the system clock is set, whatever the RTC then does.
void set_booked_clock(const TimeOfDay& time, const CalendarDate& date) { write_system_clock(time, date); }

// A start books the moment the clock shows once set, which can lie a
// second (or, at midnight, a day) past the one prepared.
void settle_start(PendingBooking* booking) {
    TimeOfDay time;
    CalendarDate date;
    read_system_clock(&time, &date);
    ClockSeconds now = calibration_seconds(date, time);
    if (now == booking->new_record.reference_time) return;
    booking->new_record = CalibrationRecord{now, 0, 0};
    prepare_calibration(&booking->file, booking->new_record);
}

// After a set whose record could not be committed: the clock is moved back
// by what the set moved it, so that it fits the old record again.
void set_clock_back(const PendingBooking& booking) {
    ClockSeconds before = to_seconds(booking.clock_date, booking.clock_time);
    ClockSeconds after = to_seconds(booking.correct_date, booking.correct_time);
    TimeOfDay time;
    CalendarDate date;
    read_system_clock(&time, &date);
    ClockSeconds back = seconds_from(seconds_from(before, after), to_seconds(date, time));
    from_seconds(back, &date, &time);
    set_booked_clock(time, date);
}

bool has_prepared_record(const PendingBooking& booking) {
    return booking.kind == PendingBooking::Kind::start || booking.kind == PendingBooking::Kind::reference ||
           booking.kind == PendingBooking::Kind::adjustment;
}

}  // namespace

void set_system_clock_and_book(PendingBooking* booking, const TimeOfDay& time, const CalendarDate& date) {
    SignalHold hold;
    hold_ending_signals(&hold);
    try {
        set_booked_clock(time, date);
    } catch (const FatalError& error) {
        // Nothing moved; the old record is put back before any signal that
        // waited may end the process.  The refusal goes on as it is (a value
        // refused keeps what the run driver names it by), unless putting
        // the record back failed too.
        std::string second_message;
        try {
            discard_calibration(&booking->file);
        } catch (const FatalError& second) {
            second_message = second.message;
        }
        release_ending_signals(&hold);
        if (second_message.empty()) throw;
        throw FatalError{error.message + second_message};
    }
    if (has_prepared_record(*booking)) {
        try {
            if (booking->kind == PendingBooking::Kind::start) settle_start(booking);
            commit_calibration(&booking->file);
        } catch (const FatalError& error) {
            std::string message = error.message;
            try {
                discard_calibration(&booking->file);
                set_clock_back(*booking);
            } catch (const FatalError& second) {
                message += second.message;
            }
            release_ending_signals(&hold);
            throw FatalError{message};
        }
    }
    release_ending_signals(&hold);
}
