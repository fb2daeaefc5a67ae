// What a run has done to the clocks and the calibration file so far, so
// that a failure that comes after them can say so; and the check of
// standard output that tells of such a failure.
#pragma once

#include <string>

struct RunRecord {
    bool system_clock_set;     // set or stepped, by a time, a date, -s or -d
    bool rtc_set;              // written, alone (-t) or following the system clock
    bool calibration_written;  // a record committed: a start, a reference, a restart, an adjustment
};

extern RunRecord run_record;

// "the run has set the system clock and the RTC and written the calibration
// file", or "the run has set no clock and left the calibration file as it
// was", as far as the record goes.
std::string what_the_run_has_done();

// Sends what the run printed on its way, keeping the reason of a failure
// for the check below.
void flush_standard_output();

// Sends what the run printed on its way, and ends the run when a write to
// standard output failed, now or before (a full disk, a closed pipe, a
// terminal that hung up):
//   vok: cannot write to standard output: <why>
//   vok: <what_the_run_has_done>
void check_standard_output();

// The same, for the end of a run that is over: the message is written to
// standard error rather than thrown, and only when check_standard_output
// has not told it yet.  True when it was written.
bool tell_standard_output_failure();
