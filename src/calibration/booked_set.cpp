// A clock set and the record that books it, made to agree: every action
// that sets the system clock and books the move (-r with a time, -n with a
// time or date, -d) goes through set_system_clock_and_book.
#include <string>

#include "calibration/calibration.h"
#include "calibration/sums.h"
#include "clock/clock_source.h"
#include "fatal_error.h"
#include "platform/common/signals.h"

namespace {

// The set that a booking goes with, the system clock's alone: the RTC is
// brought along once the record is committed, whatever it then does.  An
// adjustment moves the clock by exactly the seconds it books.
void set_booked_clock(const PendingBooking& booking, const TimeOfDay& time, const CalendarDate& date) {
    if (booking_kind(booking.kind).steps_clock) {
        step_system_clock_by(seconds_from(to_seconds(booking.clock_date, booking.clock_time),
                                          to_seconds(booking.correct_date, booking.correct_time)));
    } else {
        write_system_clock_keeping_rtc(time, date);
    }
}

// A start to a date alone books the moment the clock shows once set, which
// can lie a second (or, at midnight, a day) past the one prepared, since the
// clock kept its own time of day running meanwhile.  A time typed is the
// start, whenever the set was made.
void settle_start(PendingBooking* booking) {
    if (booking->time_typed) return;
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
    step_system_clock_by(seconds_from(after, before));
}

}  // namespace

void set_system_clock_and_book(PendingBooking* booking, const TimeOfDay& time, const CalendarDate& date) {
    const BookingKind& kind = booking_kind(booking->kind);
    SignalHold hold;
    hold_ending_signals(&hold);
    try {
        set_booked_clock(*booking, time, date);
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
    if (kind.commits_record) {
        try {
            if (kind.settles_start) settle_start(booking);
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
    // The RTC follows a set that was made; a booking with neither a time
    // nor a date made none.
    if (kind.steps_clock || is_given(time) || is_given(date)) {
        bring_rtc_to_system_clock();
    }
}
