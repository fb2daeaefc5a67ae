// Correcting the system clock for the drift measured so far.
#include <cstdio>
#include <string>

#include "calendar/text.h"
#include "calibration/calibration.h"
#include "calibration/sums.h"
#include "clock/clock_source.h"
#include "fatal_error.h"
#include "options.h"

namespace {

// The time that the drift measured so far says it is `now`.  Only sums that
// no clock could have produced lead outside the file's range; setting the
// clock to such a time would be refused, and booking it would corrupt the
// file.
ClockSeconds expected_time(const CalibrationRecord& record, ClockSeconds now) {
    std::int64_t corrected = drift_corrected_time(record, now);
    if (corrected < first_clock_seconds || corrected > last_clock_seconds) {
        bool early = corrected < first_clock_seconds;
        std::string why = std::string("the corrected time would lie ") + (early ? "before " : "after ") +
                          iso_moment(early ? first_clock_seconds : last_clock_seconds);
        fail("cannot correct for drift", why.c_str());
    }
    return static_cast<ClockSeconds>(corrected);
}

// Sets the clock to `expected` and books the adjustment.  The new record is
// written where it will go first: a file that cannot take it ends the run
// before the clock moves, and set_system_clock_and_book makes the set and
// the commit agree; the report follows the commit.
void adjust_clock(PendingBooking* booking, ClockSeconds now, ClockSeconds expected) {
    booking->new_record = after_reference(booking->old_record, now, expected);
    prepare_calibration(&booking->file, booking->new_record);
    booking->kind = PendingBooking::Kind::adjustment;
    from_seconds(expected, &booking->correct_date, &booking->correct_time);
    set_system_clock_and_book(booking, booking->correct_time, booking->correct_date);
    booking->kind = PendingBooking::Kind::none;
    if (options.quiet == 0) {
        std::printf("Expected time: %s\nCurrent  time: %s (a %s of %s)\n",
                    format_timestamp(booking->correct_time, booking->correct_date).c_str(),
                    format_timestamp(booking->clock_time, booking->clock_date).c_str(),
                    expected > now ? "loss" : "gain", format_duration(seconds_from(now, expected)).c_str());
    }
}

}  // namespace

void correct_drift() {
    if (!calibration_started()) return;
    bool quiet = options.quiet != 0;
    PendingBooking booking;
    open_calibration_file(CalibrationAccess::update, &booking.file);
    read_sound_calibration(&booking.file, &booking.old_record);
    read_system_clock(&booking.clock_time, &booking.clock_date);
    ClockSeconds now = calibration_seconds(booking.clock_date, booking.clock_time);
    ClockSeconds reference = booking.old_record.reference_time;

    // A clock that reads before the last reference was set back since (by
    // another program, or at boot from an RTC that lost its time): the
    // drift since then is not known, and correcting for the time "since"
    // would move a wrong clock further and book a span that ran backwards.
    // The timer's journal gets this message even with -q.
    std::string ahead = reference_ahead_of_clock(booking.old_record, now);
    if (!ahead.empty()) {
        fail("cannot correct for drift", (ahead + " (if the clock is right, vok -n starts afresh)").c_str());
    }

    if (booking.old_record.accumulated_period == 0) {
        if (!quiet) print_calibration_in_progress(reference, seconds_from(reference, now));
        return;
    }
    // The record is sound, so the correction is at most half the corrected
    // time since the reference, and the sums it books are sound too.
    ClockSeconds expected = expected_time(booking.old_record, now);
    if (expected == now) {
        if (!quiet) std::printf("Current time is correct - no adjustment made.\n");
    } else {
        adjust_clock(&booking, now, expected);
    }
    close_calibration_file(&booking.file);
    if (!quiet) {
        std::printf("\nIt %s %s since the last adjustment\n(which was at %s).\n", expected == now ? "has been" : "was",
                    format_duration(seconds_from(reference, expected)).c_str(), timestamp_of(reference).c_str());
    }
}
