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
// Readers use the first 12 bytes of a longer file; an "rb+" update keeps
// whatever follows them.
#include "calibration/calibration_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fatal_error.h"
#include "platform/platform.h"

namespace {

// A run holds the lock for a few milliseconds; one that waits longer than
// this is stuck behind something that is not vok.
constexpr std::int64_t lock_wait_limit_ms = 10'000;
constexpr int lock_poll_ms = 2;
// Symbolic links followed before giving up, as the kernel does.
constexpr int link_limit = 40;

void store_le32(std::int32_t value, unsigned char* bytes) {
    std::uint32_t bits = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(bits >> (8 * i) & 0xFFu);
}

std::int32_t load_le32(const unsigned char* bytes) {
    std::uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
    return static_cast<std::int32_t>(bits);
}

[[noreturn]] void fail_to_open(const char* mode) {
    char message[PATH_MAX + 64];
    std::snprintf(message, sizeof message, "Unable to %s calibration file %s!\n", mode[0] == 'r' ? "open" : "create",
                  calibration_path);
    throw FatalError{message};
}

[[noreturn]] void fail_on_file(const char* what, int error) {
    fail_with_errno((std::string(what) + " " + calibration_path).c_str(), error);
}

// "dir/" of "dir/name", "" of a bare name.
std::string directory_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string name_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file that calibration_path names in the end.  The record is replaced
// by renaming a new file over the old one; done on a symbolic link, that
// would put a plain file in the link's place and leave its target stale, so
// the rename is done on the target instead, and the link stays a link.
std::string follow_links(const char* path) {
    std::string current = path;
    for (int hops = 0; hops < link_limit; ++hops) {
        struct stat info;
        if (lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
        char target[PATH_MAX];
        ssize_t length = readlink(current.c_str(), target, sizeof target - 1);
        if (length < 0) return current;
        target[length] = '\0';
        current = target[0] == '/' ? std::string(target) : directory_of(current) + target;
    }
    return current;  // a loop of links: the open fails with ELOOP
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Opens `path` with `flags` and locks it.  Another vok that held the lock
// may have renamed a new file over the one we opened; then the lock we got is
// on a file nobody will read again, and we take the new one's.  Gives errno
// of a failed open, or 0; a directory, a device or a pipe counts as a file
// that cannot be opened.
int open_locked(const std::string& path, int flags, int* descriptor) {
    std::int64_t deadline = monotonic_ms() + lock_wait_limit_ms;
    for (;;) {
        // Non-blocking, so that a pipe named vok.dat cannot hang the open;
        // the flag means nothing for the regular files we go on with.
        int fd = open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) return errno;
        struct stat opened;
        if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
            close(fd);
            return EINVAL;
        }
        while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int error = errno;
            if (error == EINTR) continue;
            if (error != EWOULDBLOCK) {
                close(fd);
                fail_on_file("cannot lock calibration file", error);
            }
            if (monotonic_ms() >= deadline) {
                close(fd);
                fail(calibration_path, "still locked by another run of vok after 10 seconds");
            }
            sleep_ms(lock_poll_ms);
        }
        struct stat now_there;
        if (stat(path.c_str(), &now_there) == 0 && same_file(opened, now_there)) {
            *descriptor = fd;
            return 0;
        }
        close(fd);
    }
}

bool write_all(int fd, const std::string& bytes, off_t offset) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = pwrite(fd, bytes.data() + done, bytes.size() - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void sync_directory(const std::string& directory) {
    // The rename is only durable once the directory is on disk too.  A
    // failure here cannot undo the rename and changes nothing for this run.
    int fd = open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

enum class Replaced { done, not_here };

// Writes `bytes` as a new file beside the target and renames it over the
// target.  not_here when the directory may not be written (or the new file
// could not be given the old one's owner), so that the caller can write in
// place.
Replaced replace_atomically(const CalibrationFile& file, const std::string& bytes) {
    std::string directory = directory_of(file.target);
    std::string temporary = directory + "." + name_of(file.target) + ".XXXXXX";
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        if (error == EACCES || error == EPERM || error == EROFS) return Replaced::not_here;
        fail_on_file("cannot write calibration file", error);
    }

    // The new file takes over the old one's permissions and owner, as a
    // rewrite in place would keep them; a new calibration gets what fopen
    // would have given it.
    struct stat old_file, new_file;
    bool had_file = file.descriptor >= 0 && fstat(file.descriptor, &old_file) == 0;
    mode_t mode;
    if (had_file) {
        mode = old_file.st_mode & 07777;
    } else {
        mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    bool owner_kept = true;
    if (had_file && fstat(fd, &new_file) == 0 &&
        (new_file.st_uid != old_file.st_uid || new_file.st_gid != old_file.st_gid)) {
        owner_kept = fchown(fd, old_file.st_uid, old_file.st_gid) == 0;
    }
    if (!owner_kept) {
        close(fd);
        unlink(temporary.c_str());
        return Replaced::not_here;
    }

    int error = 0;
    if (fchmod(fd, mode) != 0 || !write_all(fd, bytes, 0) || fsync(fd) != 0) error = errno;
    if (close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && rename(temporary.c_str(), file.target.c_str()) != 0) error = errno;
    if (error != 0) {
        unlink(temporary.c_str());
        fail_on_file("cannot write calibration file", error);
    }
    sync_directory(directory);
    return Replaced::done;
}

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

bool calibration_exists() {
    struct stat info;
    return stat(calibration_path, &info) == 0;
}

CalibrationFile::~CalibrationFile() { close_calibration_file(this); }

void open_calibration_file(const char* mode, CalibrationFile* file) {
    bool creating = mode[0] == 'w';
    if (file->descriptor >= 0) {
        // Reopened under the lock we hold: only the right to write is new.
        if (creating && file->writable < 0) {
            file->writable = open(file->target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (file->writable < 0) fail_to_open(mode);
        }
        file->mode = mode;
        return;
    }

    file->target = follow_links(calibration_path);
    file->mode = mode;
    int flags = creating ? O_WRONLY : std::strchr(mode, '+') != nullptr ? O_RDWR : O_RDONLY;
    int error = open_locked(file->target, flags, &file->descriptor);
    // A new calibration where there was none: nothing to lock, and whether
    // the directory takes a new file is known only when the file is written.
    if (error == ENOENT && creating) return;
    if (error != 0) fail_to_open(mode);
    if (flags != O_RDONLY) file->writable = file->descriptor;
}

void read_calibration(CalibrationFile* file, CalibrationRecord* record) {
    // Only an update needs what follows the record.
    bool whole = std::strcmp(file->mode, "rb+") == 0;
    std::string bytes;
    char buffer[4096];
    for (;;) {
        std::size_t wanted = whole ? sizeof buffer : calibration_record_size - bytes.size();
        if (wanted == 0) break;
        ssize_t n = pread(file->descriptor, buffer, wanted, static_cast<off_t>(bytes.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail_on_file("cannot read calibration file", errno);
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    if (bytes.size() < calibration_record_size) {
        char why[80];
        std::snprintf(why, sizeof why, "damaged calibration file: %zu byte%s, %zu expected", bytes.size(),
                      bytes.size() == 1 ? "" : "s", calibration_record_size);
        fail(calibration_path, why);
    }
    *record = decode_calibration_record(reinterpret_cast<const unsigned char*>(bytes.data()));
    file->rest = bytes.substr(calibration_record_size);
}

void write_calibration(CalibrationFile* file, const CalibrationRecord& record) {
    unsigned char encoded[calibration_record_size];
    encode_calibration_record(record, encoded);
    std::string bytes(reinterpret_cast<const char*>(encoded), calibration_record_size);
    bool update = std::strcmp(file->mode, "rb+") == 0;
    if (update) bytes += file->rest;

    if (replace_atomically(*file, bytes) == Replaced::done) return;
    // The directory refuses a new file.  A record written in place is one
    // write within one disk block, the best that is left; a file that may not
    // be written at all fails as its open would have.
    if (file->writable < 0) fail_to_open(file->mode);
    int error = 0;
    if (!write_all(file->writable, bytes, 0)) error = errno;
    if (error == 0 && !update && ftruncate(file->writable, static_cast<off_t>(bytes.size())) != 0) error = errno;
    if (error == 0 && fsync(file->writable) != 0) error = errno;
    if (error != 0) fail_on_file("cannot write calibration file", error);
}

void close_calibration_file(CalibrationFile* file) {
    if (file->writable >= 0 && file->writable != file->descriptor) close(file->writable);
    if (file->descriptor >= 0) close(file->descriptor);
    file->writable = -1;
    file->descriptor = -1;
}

ClockSeconds calibration_seconds(const CalendarDate& date, const TimeOfDay& time) {
    std::int64_t count =
        static_cast<std::int64_t>(day_number(date)) * 86'400 + time.hour * 3'600 + time.minute * 60 + time.second;
    if (count > last_clock_seconds) {
        char what[64];
        std::snprintf(what, sizeof what, "cannot calibrate at %04d-%02d-%02d %02d:%02d:%02d", date.year, date.month,
                      date.day, time.hour, time.minute, time.second);
        fail(what, "the calibration file holds no moment after 2048-01-19 03:14:07");
    }
    return to_seconds(date, time);
}
