// The calibration file vok.dat beside the executable: one record of three
// signed 32-bit values (its bytes are drawn in calibration_file.cpp).  It is
// vok's only persistent state, so every change replaces it whole: a crash at
// any moment leaves the old record or the new one, never a mix.
#pragma once

#include <cstdint>
#include <string>

#include "calendar/calendar.h"
#include "platform/storage/locked_file.h"

struct CalibrationRecord {
    ClockSeconds reference_time;      // when the clock was last right, or was set right
    std::int32_t accumulated_error;   // sum of (correct - clock); negative: the clock gained
    std::int32_t accumulated_period;  // clock seconds over which that error arose; 0: none yet
};

inline constexpr std::size_t calibration_record_size = 12;

// The full path of vok.dat, beside the executable; built once at start.
extern const char* calibration_path;
void build_calibration_path(const char* program_path);

void encode_calibration_record(const CalibrationRecord& record, unsigned char bytes[calibration_record_size]);
CalibrationRecord decode_calibration_record(const unsigned char bytes[calibration_record_size]);

// True when anything exists at calibration_path (a symbolic link counts when
// what it names exists); neither size nor contents are looked at.
bool calibration_exists();

// How an action uses the file, in the stream modes of old: "rb" is `read`,
// "rb+" is `update`, "wb" is `replace`, and a reference, which reads with
// "rb" and then rewrites with "wb", is `read_then_replace`.
enum class CalibrationAccess : std::uint8_t { read, update, read_then_replace, replace };

// The calibration file while one action uses it.  From the open to the
// close the file is locked: shared by readers, exclusive for the writers,
// so that two runs that change the calibration at once cannot lose either
// change.
struct CalibrationFile {
    CalibrationAccess access = CalibrationAccess::read;
    LockedFile file;

    CalibrationFile() = default;
    CalibrationFile(const CalibrationFile&) = delete;
    CalibrationFile& operator=(const CalibrationFile&) = delete;
    // Forgets a prepared record that was never committed, and closes.
    ~CalibrationFile();
};

// Opens the file for `access`.  One that may not be opened so ends the run
// with "Unable to open calibration file <path>!" (read, update) or "Unable
// to create calibration file <path>!" (replace); one that another process
// keeps locked for longer than the wait, with a message that says so.
void open_calibration_file(CalibrationAccess access, CalibrationFile* file);

// The record at the start of the file, read alone; a file shorter than a
// record ends the run with a message naming the file.
void read_calibration(CalibrationFile* file, CalibrationRecord* record);

// Ends the run with "vok: <path>: damaged calibration file: <why>", for a
// record that was read whole but cannot be right.
[[noreturn]] void refuse_damaged_calibration(const std::string& why);

// Opens the file as a reference opens it, reads and checks its record and closes it
// again, for an action that books a reference only after a long wait (-m):
// a file that such a reference would fail on (one that cannot be opened,
// read or written, or is too short to hold a record) ends the run now,
// with the message the reference would have given, rather than after the
// wait, whose step would then be lost.
void check_calibration_for_reference();

// Writes `record` where it will go: a new file beside the old one (after
// an update, with the bytes that followed the old record), unseen by
// readers until the commit, or, where none can take the old one's place,
// the old file itself, written and synced here, its old record kept to be
// written back.  A file that cannot take it ends the run, before any clock
// is set.
void prepare_calibration(CalibrationFile* file, const CalibrationRecord& record);

// Makes the prepared record the calibration.
void commit_calibration(CalibrationFile* file);

// Gives up the prepared record: the file shows the old one again.  Ends
// the run, naming the file, when the old record cannot be written back.
void discard_calibration(CalibrationFile* file);

// Both steps at once, for the actions that set no clock.
void write_calibration(CalibrationFile* file, const CalibrationRecord& record);

// Closes the file and gives up the lock (the destructor does the same).
void close_calibration_file(CalibrationFile* file);

// `date` at `time` as ClockSeconds, or the end of the run with a message when
// the moment lies before 1980-01-01 00:00:00 or after 2048-01-19 03:14:07,
// outside what the file can count.
ClockSeconds calibration_seconds(const CalendarDate& date, const TimeOfDay& time);

// The moment `count` names as "2048-01-19 03:14:07", the form in which the
// messages quote the file's limits.
std::string iso_moment(ClockSeconds count);
