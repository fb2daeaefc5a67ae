// The calibration actions over any calibration file of 0 to 64 bytes (or
// none) and any clock reading, with the file in a temporary directory and
// the clocks those of the recording platform.  Input, byte by byte:
//
//   0        the action: -n, -r without a time, -r with a time, -d, -v
//   1        bit 0 quiet, bits 1-2 brief
//   2        the file's length, 0..64; 65 and above: no file
//   3..6     the system time (each field reduced into its range)
//   7..10    the system date (1980..2099)
//   11..16   the given time, three 16-bit fields; byte 17 bit 0 clear keeps
//            them in range, set takes them as they come
//   18..     the file's bytes, zeros where the input ends
//
// Whatever the input: no crash and no undefined behaviour; an action that
// ends the run with a message leaves the file with its bytes and the
// directory without leftovers; one that goes on leaves the file as it was or
// holding the record the action books, and only the actions that set the
// clock set it; one that is refused sets no clock.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "calendar/calendar.h"
#include "calibration/calibration.h"
#include "clock/clock_source.h"
#include "fatal_error.h"
#include "fuzz_check.h"
#include "options.h"
#include "recording_platform.h"

namespace {

enum Action { start, restart, reference, drift, view, action_count };
const char* const action_names[action_count] = {"-n", "-r", "-r <time>", "-d", "-v"};

constexpr std::size_t header_size = 18;
constexpr std::size_t longest_file = 64;

struct Directory {
    std::string path;
    std::string file;
    Directory() {
        // Memory-backed where there is such a place: every write is fsynced.
        const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        // libFuzzer ends with _Exit, past every destructor, so each run
        // sweeps away the directories of runs that are gone.
        sweep(base);
        path = std::string(base) + "/" + prefix + std::to_string(getpid());
        FUZZ_CHECK(mkdir(path.c_str(), 0700) == 0 || errno == EEXIST, "no temporary directory in %s", base);
        file = path + "/vok.dat";
        build_calibration_path((path + "/vok").c_str());
        // The reports are not checked here; their text has its own tests.
        FUZZ_CHECK(std::freopen("/dev/null", "w", stdout) != nullptr, "cannot silence standard output");
    }
    ~Directory() { remove(path); }

    static constexpr const char* prefix = "vok-fuzz-calibration.";

    static void remove(const std::string& directory) {
        if (DIR* d = opendir(directory.c_str())) {
            while (dirent* e = readdir(d)) {
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
                    unlink((directory + "/" + e->d_name).c_str());
                }
            }
            closedir(d);
        }
        rmdir(directory.c_str());
    }

    static void sweep(const char* base) {
        DIR* d = opendir(base);
        if (d == nullptr) return;
        std::size_t length = std::strlen(prefix);
        while (dirent* e = readdir(d)) {
            if (std::strncmp(e->d_name, prefix, length) != 0) continue;
            long pid = std::strtol(e->d_name + length, nullptr, 10);
            if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
                remove(std::string(base) + "/" + e->d_name);
            }
        }
        closedir(d);
    }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        if (DIR* d = opendir(path.c_str())) {
            while (dirent* e = readdir(d)) {
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
            }
            closedir(d);
        }
        return names;
    }
    void clear() const {
        for (const std::string& name : entries()) unlink((path + "/" + name).c_str());
    }
};

Directory& directory() {
    static Directory d;
    return d;
}

// The file's bytes, or false when there is no file.
bool read_bytes(const std::string& path, std::string* bytes) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    bytes->clear();
    char buffer[256];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) bytes->append(buffer, static_cast<std::size_t>(n));
    close(fd);
    return true;
}

std::string record_bytes(const CalibrationRecord& record) {
    unsigned char bytes[calibration_record_size];
    encode_calibration_record(record, bytes);
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

std::int16_t field(const std::uint8_t* bytes, bool raw, int range) {
    std::uint16_t bits = static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
    return raw ? static_cast<std::int16_t>(bits) : static_cast<std::int16_t>(bits % range);
}

ClockSeconds seconds_of(const LocalTimeFields& time, const LocalDateFields& date) {
    CalendarDate d{static_cast<std::int16_t>(date.day), static_cast<std::int16_t>(date.month),
                   static_cast<std::int16_t>(date.year)};
    TimeOfDay t{static_cast<std::int16_t>(time.hour), static_cast<std::int16_t>(time.minute),
                static_cast<std::int16_t>(time.second)};
    return to_seconds(d, t);
}

std::int32_t wrap(std::int64_t value) { return static_cast<std::int32_t>(value); }

// The actions as the run driver calls them.
void run(Action action, TimeOfDay given_time) {
    CalendarDate given_date{-1, -1, -1};
    switch (action) {
        case start: {
            PendingBooking booking;
            prepare_start(given_time, given_date, &booking);
            set_system_clock_and_book(&booking, given_time, given_date);
            report_start(&booking, &given_time, &given_date);
            break;
        }
        case restart: restart_calibration(); break;
        case reference: {
            TimeOfDay clock_time{};
            read_system_clock(&clock_time, &given_date);
            PendingBooking booking;
            prepare_reference(clock_time, given_date, given_time, given_date, &booking);
            set_system_clock_and_book(&booking, given_time, CalendarDate{-1, -1, -1});
            report_reference(&booking);
            break;
        }
        case drift: correct_drift(); break;
        case view: show_calibration(); break;
        case action_count: break;
    }
}

// libFuzzer checks for a unit that runs too long on SIGALRM, and its
// handler returns.  One that came while a new calibration file stood ready
// would have vok's undo remove that file, as it must before a signal ends
// the process, and then the run would go on without it: a fault of the
// harness, not of vok, whose ending signals keep their default action.  So
// SIGALRM is held for each run and comes between runs.
class AlarmHeld {
public:
    AlarmHeld() {
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        sigprocmask(SIG_BLOCK, &alarm, &before_);
    }
    ~AlarmHeld() { sigprocmask(SIG_SETMASK, &before_, nullptr); }
    AlarmHeld(const AlarmHeld&) = delete;
    AlarmHeld& operator=(const AlarmHeld&) = delete;

private:
    sigset_t before_{};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < header_size) return 0;
    AlarmHeld alarm_held;
    const Directory& dir = directory();
    dir.clear();

    Action action = static_cast<Action>(data[0] % action_count);
    options = Options{};
    options.quiet = static_cast<std::int16_t>(data[1] & 1);
    options.brief = static_cast<std::int16_t>(data[1] >> 1 & 3);
    bool has_file = data[2] <= longest_file;
    // -r on a missing file is -n in the run driver; the driver never calls
    // the reference actions without a file.
    if (!has_file && (action == restart || action == reference)) return 0;

    reset_recording();
    recording.system_time = system_time_from_bytes(data + 3);
    recording.system_date = system_date_from_bytes(data + 7);
    bool raw = (data[17] & 1) != 0;
    TimeOfDay given_time{field(data + 11, raw, 24), field(data + 13, raw, 60), field(data + 15, raw, 60)};

    std::string before;
    if (has_file) {
        before.assign(data[2], '\0');
        std::size_t available = size - header_size;
        std::memcpy(before.data(), data + header_size, available < before.size() ? available : before.size());
        int fd = open(dir.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        FUZZ_CHECK(fd >= 0 && write(fd, before.data(), before.size()) == static_cast<ssize_t>(before.size()),
                   "cannot write the calibration file");
        close(fd);
    }
    CalibrationRecord old{};
    if (before.size() >= calibration_record_size) {
        old = decode_calibration_record(reinterpret_cast<const unsigned char*>(before.data()));
    }
    ClockSeconds now = seconds_of(recording.system_time, recording.system_date);

    bool refused = false;
    std::string message;
    try {
        run(action, given_time);
    } catch (const FatalError& error) {
        refused = true;
        message = error.message;
    }
    const char* name = action_names[action];

    std::string after;
    bool file_after = read_bytes(dir.file, &after);
    std::vector<std::string> entries = dir.entries();
    FUZZ_CHECK(entries.size() <= 1 && (entries.empty() || entries[0] == "vok.dat"),
               "%s left %zu entries in the directory, the first %s", name, entries.size(), entries[0].c_str());

    if (refused) {
        FUZZ_CHECK(!message.empty() && message.back() == '\n' &&
                       (message.compare(0, 5, "vok: ") == 0 || message.compare(0, 10, "Unable to ") == 0),
                   "%s ended with the message \"%s\"", name, message.c_str());
        FUZZ_CHECK(file_after == has_file && after == before, "%s was refused (%s) but changed the file", name,
                   message.c_str());
        // What cannot be booked is not done: the file is read and the new
        // record made ready before any clock is set.
        FUZZ_CHECK(recording.system_sets == 0, "%s was refused (%s) but set the clock", name, message.c_str());
        return 0;
    }

    bool changed = file_after != has_file || after != before;
    int clock_sets = recording.system_sets;
    // The RTC follows every set of the system clock, and is set no other way.
    FUZZ_CHECK(recording.rtc_sets == clock_sets, "%s set the system clock %d times and the RTC %d", name, clock_sets,
               recording.rtc_sets);
    CalibrationRecord got{};
    if (file_after && after.size() >= calibration_record_size) {
        got = decode_calibration_record(reinterpret_cast<const unsigned char*>(after.data()));
    }
    ClockSeconds shown = seconds_of(recording.system_time, recording.system_date);

    switch (action) {
        case start:
            // Whatever was there gives way to a record of the clock it reads.
            FUZZ_CHECK(after == record_bytes({shown, 0, 0}), "-n left %zu bytes, not the start record", after.size());
            break;
        case restart:
            FUZZ_CHECK(clock_sets == 0, "-r without a time set the clock");
            FUZZ_CHECK(after == record_bytes({now, old.accumulated_error, old.accumulated_period}) +
                                    before.substr(calibration_record_size),
                       "-r without a time did not restart at now keeping the sums and the rest");
            break;
        case reference:
            if (changed) {
                FUZZ_CHECK(shown == seconds_of(LocalTimeFields{static_cast<std::uint8_t>(given_time.hour),
                                                               static_cast<std::uint8_t>(given_time.minute),
                                                               static_cast<std::uint8_t>(given_time.second), 0},
                                               recording.system_date),
                           "-r <time> changed the file but the clock does not show the given time");
                FUZZ_CHECK(after == record_bytes({shown,
                                                  wrap(static_cast<std::int64_t>(old.accumulated_error) +
                                                       wrap(static_cast<std::int64_t>(shown) - now)),
                                                  wrap(static_cast<std::int64_t>(old.accumulated_period) +
                                                       wrap(static_cast<std::int64_t>(now) - old.reference_time))}),
                           "-r <time> booked something else than the reference");
            } else {
                FUZZ_CHECK(shown == now, "-r <time> moved the clock but booked nothing");
            }
            break;
        case drift:
            if (changed) {
                // The clock was set to the new reference time, and the
                // adjustment was booked as a reference of that time.
                FUZZ_CHECK(clock_sets == 1 && got.reference_time == shown,
                           "-d booked %d but the clock shows %d after %d sets", got.reference_time, shown, clock_sets);
                // No running clock drifts by half the time that passed, so no
                // correction is as large, and none runs from a reference
                // that lies ahead of the clock.
                FUZZ_CHECK(now >= old.reference_time && 2 * std::llabs(static_cast<long long>(shown) - now) <=
                                                            static_cast<long long>(shown) - old.reference_time,
                           "-d moved the clock from %d to %d after the reference time %d", now, shown,
                           old.reference_time);
                FUZZ_CHECK(after == record_bytes({shown,
                                                  wrap(static_cast<std::int64_t>(old.accumulated_error) +
                                                       wrap(static_cast<std::int64_t>(shown) - now)),
                                                  wrap(static_cast<std::int64_t>(old.accumulated_period) +
                                                       wrap(static_cast<std::int64_t>(now) - old.reference_time))}) +
                                        before.substr(calibration_record_size),
                           "-d booked something else than its adjustment");
            } else {
                FUZZ_CHECK(clock_sets == 0, "-d set the clock but booked nothing");
            }
            break;
        case view: FUZZ_CHECK(!changed && clock_sets == 0, "-v changed the file or the clock"); break;
        case action_count: break;
    }
    return 0;
}
