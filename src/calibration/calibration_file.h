// The calibration file vok.dat beside the executable: one record of three
// signed 32-bit values (its bytes are drawn in calibration_file.cpp).  It is
// vok's only persistent state, so every change replaces it whole: a crash at
// any moment leaves the old record or the new one, never a mix.
#pragma once

#include <cstdint>
#include <string>

#include "calendar/calendar.h"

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

// The calibration file while one action uses it.  From the open to the
// destruction the file is locked against every other vok, so that two runs
// that change the calibration at once cannot lose either change.
struct CalibrationFile {
    const char* mode = "";  // "rb", "rb+" or "wb", as last opened
    std::string target;     // calibration_path with symbolic links followed
    int descriptor = -1;    // the file as found, holding the lock; -1: none
    int writable = -1;      // the same file open for writing, when a mode writes
    std::string rest;       // the bytes after the record, kept by an "rb+" update

    CalibrationFile() = default;
    CalibrationFile(const CalibrationFile&) = delete;
    CalibrationFile& operator=(const CalibrationFile&) = delete;
    ~CalibrationFile();
};

// Opens the file as `mode` says: "rb" to read, "rb+" to read and then
// replace the record keeping what follows it, "wb" to replace the whole file
// with a record.  A file that may not be opened so ends the run with
// "Unable to open calibration file <path>!" ("rb", "rb+") or "Unable to create
// calibration file <path>!" ("wb").  Calling it again on an open file changes
// the mode and keeps the lock.
void open_calibration_file(const char* mode, CalibrationFile* file);

// The record at the start of the file; a file shorter than a record ends the
// run with a message naming the file.
void read_calibration(CalibrationFile* file, CalibrationRecord* record);

// Replaces the file by one holding `record` (and, after "rb+", the bytes that
// followed the old record): a temporary file in the same directory, flushed
// to disk and renamed over the old one.  Where the directory may not be
// written but the file may, the record is written in place instead.
void write_calibration(CalibrationFile* file, const CalibrationRecord& record);

// Closes the file and gives up the lock (the destructor does the same).
void close_calibration_file(CalibrationFile* file);

// `date` at `time` as ClockSeconds, or the end of the run with a message when
// the moment lies after 2048-01-19 03:14:07, past what the file can count.
ClockSeconds calibration_seconds(const CalendarDate& date, const TimeOfDay& time);
