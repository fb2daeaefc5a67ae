// The calibration actions: start, reference and restart (-n, -r, and the
// update monitor's -m), drift correction (-d) and the report (-v).  The
// sums they share are in calibration/sums.h.
#pragma once

#include <cstdint>
#include <string>

#include "calendar/calendar.h"
#include "calibration/calibration_file.h"

// Without a clock reading (both pointers null): starts a calibration at the
// current system clock, which `correct_time` and `correct_date` receive.
// With one: books a reference, the clock having shown `clock_time` on
// `clock_date` when the correct time was `correct_time` on `correct_date`.
void record_reference(const TimeOfDay* clock_time, const CalendarDate* clock_date, TimeOfDay* correct_time,
                      CalendarDate* correct_date);

// A booking that goes with a clock set (-r with a time, -n with a time or
// date, -d): the file is read and checked and the new record written where
// it will go before the clock is set, and made the calibration only after.
// Destroyed before that, it leaves the old record as it was.
struct PendingBooking {
    // What is booked.  Each kind has its row in booking_kinds
    // (booking_kinds.cpp), which says what the set and the report do with
    // it: a new kind is an enumerator here and a row there.
    enum class Kind : std::uint8_t { none, start, reference, no_reference, adjustment } kind = Kind::none;
    CalibrationFile file;
    CalibrationRecord old_record{};
    CalibrationRecord new_record{};
    // The clock as read just before the set, and the moment the set gives.
    TimeOfDay clock_time{}, correct_time{};
    CalendarDate clock_date{}, correct_date{};
    // A start's time was typed: the calibration starts at that moment.
    bool time_typed = false;
};

// What a kind of booking does at its set and in its report.
struct BookingKind {
    PendingBooking::Kind kind;
    // A new record is prepared before the set and committed after it.
    bool commits_record = false;
    // The set moves the clock by exactly the seconds booked (a drift
    // adjustment) rather than to a time or date given.
    bool steps_clock = false;
    // The record is the moment the clock shows once set, unless a time was
    // typed (a start to a date alone).
    bool settles_start = false;
    // What report_reference prints, or null for nothing.
    void (*report)(const PendingBooking& booking) = nullptr;
};
const BookingKind& booking_kind(PendingBooking::Kind kind);

// The reports of report_reference: a reference that changed nothing, and
// one that was booked (nothing with -q).
void report_no_reference(const PendingBooking& booking);
void report_new_reference(const PendingBooking& booking);

// The first half of record_reference with a clock reading: everything
// but the commit and the report.  Nothing is printed, so a failure here
// leaves no trace but its message.
void prepare_reference(const TimeOfDay& clock_time, const CalendarDate& clock_date, const TimeOfDay& correct_time,
                       const CalendarDate& correct_date, PendingBooking* booking);
// The report of a reference whose booking set_system_clock_and_book has
// committed; closes the file.
void report_reference(PendingBooking* booking);

// A start of a calibration at the moment that write_system_clock(time,
// date) is about to set, prepared before the set.  report_start prints the
// start that was committed; `correct_time` and `correct_date` receive it.
void prepare_start(const TimeOfDay& time, const CalendarDate& date, PendingBooking* booking);
void report_start(PendingBooking* booking, TimeOfDay* correct_time, CalendarDate* correct_date);

// The one place where a clock set meets the record that books it, always
// in this order: with the record prepared, the signals that end a process
// are held, the system clock is set to `time` and `date` (either may be
// not given; an adjustment moves it by the seconds it books), the record is
// committed, the signals are released, and the RTC is brought along; the
// caller prints its report only after.  A set that fails gives the old
// record back; a commit that fails after the set sets the clock back by
// the move, so that the clock and the record agree after every fault.  A
// booking with nothing prepared only sets the clock.
void set_system_clock_and_book(PendingBooking* booking, const TimeOfDay& time, const CalendarDate& date);

// Makes the current system time the new reference time, keeping both sums:
// the time since the last reference is left out of the measurement.
void restart_calibration();

// Sets the system clock to the time that the measured drift predicts and
// books the adjustment as a reference.
void correct_drift();

// Reports the calibration: when it started or was last referenced, and once
// a drift is known, its rate and the error and span it was measured over.
void show_calibration();

// False, having said "Calibration has not been started.", when there is no
// calibration file; the actions that need one stop there.
bool calibration_started();

// The report of a calibration that has no reference yet: when it started
// and how long ago that was.
void print_calibration_in_progress(ClockSeconds started, std::int32_t elapsed);

// "\nThe clock gains|loses N.NN seconds a day.\n", or a line saying why the
// rate cannot be known (the actions refuse such sums before they print).
void print_drift_rate(std::int32_t error, std::int32_t period);

// What makes sums that no running clock could have measured, as a phrase
// ("a gain of 2 hours over 3 hours, more than half of that time"), or ""
// when a clock could have: clock time that runs backwards, or an error of
// more than half the correct time it arose over (error + period).
std::string implausible_sums(std::int32_t error, std::int32_t period);

// read_calibration, and then the end of the run, naming the file and
// saying that vok -n starts afresh, for a record that no clock could have
// written: a reference time before 1980, or implausible_sums.  Every
// action that reads the record reads it so, before it sets anything.
void read_sound_calibration(CalibrationFile* file, CalibrationRecord* record);

// "which was 7 days ago", or, for a reference time that lies after `now`,
// "which lies 30 days ahead of the clock".
std::string time_since_reference(ClockSeconds reference, ClockSeconds now);

// What the messages call the record's reference time: "the calibration's
// start" while no reference was taken, else "the last reference or
// adjustment".
const char* reference_name(const CalibrationRecord& record);

// "" when `clock` lies at or after the record's reference time; else the
// reason, naming both: "the clock's reading ... lies before the last
// reference or adjustment at ..." (or "the calibration's start at ...").
std::string reference_ahead_of_clock(const CalibrationRecord& record, ClockSeconds clock);

// format_timestamp of the moment `count` names.
std::string timestamp_of(ClockSeconds count);
