// The calibration file, 12 bytes, three signed 32-bit two's-complement
// values, each least significant byte first; nothing else:
//
//   offset:   0    1    2    3    4    5    6    7    8    9   10   11
//          +----+----+----+----+----+----+----+----+----+----+----+----+
//          | R0 | R1 | R2 | R3 | E0 | E1 | E2 | E3 | P0 | P1 | P2 | P3 |
//          +----+----+----+----+----+----+----+----+----+----+----+----+
//           reference_time      accumulated_error   accumulated_period
//           (R0 = bits 0..7, R3 = bits 24..31; E and P alike)
//
// reference_time 1 is 01 00 00 00; accumulated_error -1 is FF FF FF FF.
// Readers read the first 12 bytes of a longer file and nothing more; an
// update keeps whatever follows them, without reading it.
#include "calibration/calibration_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "calibration/calibration.h"
#include "fatal_error.h"
#include "platform/storage/locked_file.h"
#include "run_record.h"

namespace {

// A run holds the lock for a few milliseconds; one that waits longer than
// this is stuck behind something that is not a run of vok.
constexpr std::int64_t lock_wait_limit_ms = 10'000;

void store_le32(std::int32_t value, unsigned char* bytes) {
    std::uint32_t bits = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(bits >> (8 * i) & 0xFFu);
}

std::int32_t load_le32(const unsigned char* bytes) {
    std::uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
    return static_cast<std::int32_t>(bits);
}

std::string shown_path() { return shown_name(calibration_path); }

// "Unable to open ..." for the accesses that begin by reading, as "rb" and
// "rb+" did; "Unable to create ..." for those that write a new record, as "wb".
[[noreturn]] void fail_to_open(bool creating) {
    throw FatalError{std::string("Unable to ") + (creating ? "create" : "open") + " calibration file " + shown_path() +
                     "!\n"};
}

[[noreturn]] void fail_on_file(const char* what, int error) {
    fail_with_errno((std::string(what) + " " + shown_path()).c_str(), error);
}

[[noreturn]] void fail_locked() {
    char why[80];
    std::snprintf(why, sizeof why, "still locked by another process after %lld seconds",
                  static_cast<long long>(lock_wait_limit_ms / 1000));
    fail(shown_path().c_str(), why);
}

FileAccess file_access_of(CalibrationAccess access) {
    switch (access) {
        case CalibrationAccess::read: return FileAccess::read;
        case CalibrationAccess::update:
        case CalibrationAccess::read_then_replace: return FileAccess::update;
        case CalibrationAccess::replace: break;
    }
    return FileAccess::replace;
}

// The refusals that an fopen of the file would have met, as opposed to a file
// system that breaks while it writes.
bool is_refusal(int error) { return error == EACCES || error == EPERM || error == EROFS; }

}  // namespace

const char* calibration_path = "vok.dat";

void build_calibration_path(const char* program_path) {
    static std::string path;
    const char* separator = std::strrchr(program_path, '/');
    path.assign(program_path, separator == nullptr ? 0 : static_cast<std::size_t>(separator - program_path + 1));
    path += "vok.dat";
    calibration_path = path.c_str();
}

void encode_calibration_record(const CalibrationRecord& record, unsigned char bytes[calibration_record_size]) {
    store_le32(record.reference_time, bytes);
    store_le32(record.accumulated_error, bytes + 4);
    store_le32(record.accumulated_period, bytes + 8);
}

CalibrationRecord decode_calibration_record(const unsigned char bytes[calibration_record_size]) {
    return {load_le32(bytes), load_le32(bytes + 4), load_le32(bytes + 8)};
}

std::string iso_moment(ClockSeconds count) {
    CalendarDate date;
    TimeOfDay time;
    from_seconds(count, &date, &time);
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", date.year, date.month, date.day, time.hour,
                  time.minute, time.second);
    return text;
}

bool calibration_exists() { return file_exists(calibration_path); }

CalibrationFile::~CalibrationFile() { close_calibration_file(this); }

void open_calibration_file(CalibrationAccess access, CalibrationFile* file) {
    file->access = access;
    FileStatus status = file_open_locked(calibration_path, file_access_of(access), lock_wait_limit_ms, &file->file);
    switch (status.outcome) {
        case FileOutcome::done: break;
        case FileOutcome::locked: fail_locked();
        case FileOutcome::cannot_lock: fail_on_file("cannot lock calibration file", status.error);
        default: fail_to_open(access == CalibrationAccess::replace);
    }
    // An update that may only read fails as "rb+" would have; a reference
    // learns that it cannot write only when it has something to write.
    if (access == CalibrationAccess::update && !file->file.writable) fail_to_open(false);
}

void read_calibration(CalibrationFile* file, CalibrationRecord* record) {
    unsigned char bytes[calibration_record_size];
    std::size_t got = 0;
    FileStatus status = file_read_head(file->file, bytes, sizeof bytes, &got);
    if (status.outcome != FileOutcome::done) fail_on_file("cannot read calibration file", status.error);
    if (got < calibration_record_size) {
        char why[80];
        std::snprintf(why, sizeof why, "damaged calibration file: %zu byte%s, %zu expected", got, got == 1 ? "" : "s",
                      calibration_record_size);
        fail(shown_path().c_str(), why);
    }
    *record = decode_calibration_record(bytes);
}

void refuse_damaged_calibration(const std::string& why) {
    fail(shown_path().c_str(), ("damaged calibration file: " + why).c_str());
}

void check_calibration_for_reference() {
    CalibrationFile file;
    open_calibration_file(CalibrationAccess::read_then_replace, &file);
    CalibrationRecord record;
    read_sound_calibration(&file, &record);
    // The reference would learn that it cannot write when it writes, as
    // "rb" then "wb" did; here that is now.
    if (!file.file.writable) fail_to_open(false);
    close_calibration_file(&file);
}

void prepare_calibration(CalibrationFile* file, const CalibrationRecord& record) {
    unsigned char encoded[calibration_record_size];
    encode_calibration_record(record, encoded);
    std::string head(reinterpret_cast<const char*>(encoded), calibration_record_size);
    FileStatus status = file_prepare(&file->file, head, file->access == CalibrationAccess::update);
    if (status.outcome == FileOutcome::done) return;
    if (is_refusal(status.error)) fail_to_open(file->access != CalibrationAccess::update);
    fail_on_file("cannot write calibration file", status.error);
}

void commit_calibration(CalibrationFile* file) {
    FileStatus status = file_commit(&file->file);
    if (status.outcome != FileOutcome::done) fail_on_file("cannot write calibration file", status.error);
    run_record.calibration_written = true;
}

void discard_calibration(CalibrationFile* file) {
    FileStatus status = file_discard(&file->file);
    if (status.outcome != FileOutcome::done) fail_on_file("cannot write the old record back to", status.error);
}

void write_calibration(CalibrationFile* file, const CalibrationRecord& record) {
    prepare_calibration(file, record);
    commit_calibration(file);
}

void close_calibration_file(CalibrationFile* file) { file_close(&file->file); }

ClockSeconds calibration_seconds(const CalendarDate& date, const TimeOfDay& time) {
    std::int64_t count = static_cast<std::int64_t>(day_number(date)) * 86'400 + std::int64_t{time.hour} * 3'600 +
                         std::int64_t{time.minute} * 60 + time.second;
    if (count < first_clock_seconds || count > last_clock_seconds) {
        char what[64];
        std::snprintf(what, sizeof what, "cannot calibrate at %04d-%02d-%02d %02d:%02d:%02d", date.year, date.month,
                      date.day, time.hour, time.minute, time.second);
        bool early = count < first_clock_seconds;
        std::string why = std::string("the calibration file holds no moment ") + (early ? "before " : "after ") +
                          iso_moment(early ? first_clock_seconds : last_clock_seconds);
        fail(what, why.c_str());
    }
    return to_seconds(date, time);
}
