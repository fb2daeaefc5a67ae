// The in-memory platform of the fuzz targets and the unit tests.  Its
// clocks are plain records that the target sets up and reads back; every service call is counted, and a set
// changes a record only where the DOS or BIOS service would have accepted
// the value.  No host clock is read or set, so a fuzz run can try any
// command line and any calibration action on any machine.
#pragma once

#include "platform/platform.h"

struct RecordingPlatform {
    DosTime system_time;
    DosDate system_date;  // the weekday is worked out on every read
    RtcTimeRegisters rtc_time;
    RtcDateRegisters rtc_date;

    int system_time_reads;
    int system_date_reads;
    int rtc_reads;
    int system_time_sets;  // accepted sets only
    int system_date_sets;
    int rtc_sets;
    int refused_sets;  // values the DOS services turned away
};

extern RecordingPlatform recording;

// Everything counted back to zero; the clocks at 12:00:00.00 on
// 22 December 2026, both of them.
void reset_recording();

// A DOS reading built from arbitrary bytes, but one that a working clock
// could give: every field in its range, the year within DOS's 1980..2099.
DosTime dos_time_from_bytes(const unsigned char bytes[4]);
DosDate dos_date_from_bytes(const unsigned char bytes[4]);
