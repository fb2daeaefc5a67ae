// The calibration file's replacement: a prepared record seen only once
// committed, what the new file keeps of the old one (its tail, its links,
// mode, attributes and ACL), the leftovers of killed runs, the write in
// place, signals in the middle of a rewrite or held across a set, and the
// locks of readers and writers.
#include "calibration/calibration.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <utility>
#include <vector>

#include "calibration/calibration_file.h"
#include "clock/clock_source.h"
#include "fatal_error.h"
#include "options.h"
#include "platform/common/signals.h"
#include "platform/storage/locked_file.h"
#include "recording_platform.h"
#include "temporary_directory.h"

namespace {

std::string bytes_of_record(const CalibrationRecord& record) {
    unsigned char bytes[12];
    encode_calibration_record(record, bytes);
    return std::string(reinterpret_cast<char*>(bytes), 12);
}

class CalibrationReplacementTest : public testing::Test {
protected:
    void SetUp() override {
        saved_path = calibration_path;
        calibration_path = path.c_str();
        std::ofstream(path, std::ios::binary) << bytes_of_record({5, 6, 7}) << "tail";
    }
    void TearDown() override { calibration_path = saved_path; }
    std::string contents(const std::string& name = "vok.dat") const {
        std::ifstream in(directory + "/" + name, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::vector<std::string> entries() const { return sorted_names_in(directory); }
    static void update_to(const CalibrationRecord& record) {
        CalibrationFile file;
        open_calibration_file(CalibrationAccess::update, &file);
        CalibrationRecord old{};
        read_calibration(&file, &old);
        write_calibration(&file, record);
    }

    TemporaryDirectory scratch{"vok-replacement"};
    std::string directory = scratch.path();
    std::string path = scratch.file("vok.dat");
    const char* saved_path = nullptr;
};

// What a reader sees changes only at the commit; a booking given up before
// it (a clock set that failed) leaves the old record and no other file.
TEST_F(CalibrationReplacementTest, PreparedRecordIsSeenOnlyOnceCommitted) {
    const std::string old_bytes = bytes_of_record({5, 6, 7}) + "tail";
    {
        CalibrationFile file;
        open_calibration_file(CalibrationAccess::update, &file);
        CalibrationRecord record{};
        read_calibration(&file, &record);
        prepare_calibration(&file, {8, 9, 10});
        EXPECT_EQ(contents(), old_bytes);
        EXPECT_EQ(entries().size(), 2u);  // the new file beside the old one
    }
    EXPECT_EQ(contents(), old_bytes);
    EXPECT_EQ(entries(), std::vector<std::string>{"vok.dat"});

    CalibrationFile file;
    open_calibration_file(CalibrationAccess::update, &file);
    CalibrationRecord record{};
    read_calibration(&file, &record);
    prepare_calibration(&file, {8, 9, 10});
    prepare_calibration(&file, {11, 12, 13});  // prepared again: only the last one counts
    commit_calibration(&file);
    close_calibration_file(&file);
    EXPECT_EQ(contents(), bytes_of_record({11, 12, 13}) + "tail");
    EXPECT_EQ(entries(), std::vector<std::string>{"vok.dat"});
}

// A 1 GB sparse file: the update reads 12 bytes, and the copy of the tail
// keeps its hole, so that it costs neither memory nor disk.
TEST_F(CalibrationReplacementTest, LongTailIsKeptWithoutBeingRead) {
    constexpr off_t gigabyte = off_t{1} << 30;
    ASSERT_EQ(truncate(path.c_str(), gigabyte - 3), 0);
    {
        std::ofstream end(path, std::ios::binary | std::ios::in | std::ios::ate);
        end << "end";
    }
    update_to({8, 9, 10});
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_size, gigabyte);
    EXPECT_LT(info.st_blocks * 512, 1 << 20);
    std::ifstream in(path, std::ios::binary);
    char head[16] = {};
    in.read(head, 16);
    EXPECT_EQ(std::string(head, 16), bytes_of_record({8, 9, 10}) + "tail");
    in.seekg(gigabyte - 3);
    char tail[3] = {};
    in.read(tail, 3);
    EXPECT_EQ(std::string(tail, 3), "end");
}

// A rename would give the file a new inode and leave the other name with
// the stale record; a hard-linked file is written in place.
TEST_F(CalibrationReplacementTest, HardLinkedFileStaysOneFile) {
    ASSERT_EQ(link(path.c_str(), (directory + "/other").c_str()), 0);
    struct stat before, after;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    update_to({8, 9, 10});
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_EQ(contents("other"), bytes_of_record({8, 9, 10}) + "tail");
}

// The new file takes over the old one's mode and extended attributes.
TEST_F(CalibrationReplacementTest, ModeAndExtendedAttributesAreKept) {
    if (setxattr(path.c_str(), "user.vok", "kept", 4, 0) != 0) GTEST_SKIP() << "no user xattrs in /tmp";
    ASSERT_EQ(chmod(path.c_str(), 0604), 0);
    struct stat before, after;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    update_to({8, 9, 10});
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);  // replaced, not written in place
    EXPECT_EQ(after.st_mode & 07777, 0604u);
    char value[8] = {};
    EXPECT_EQ(getxattr(path.c_str(), "user.vok", value, sizeof value), 4);
    EXPECT_STREQ(value, "kept");
}

// The inode flags that say how the file is kept (no dump, no atime,
// synchronous writes: chattr +dAS) are on the new file that replaces it,
// which is a new file, not the old one written in place.
TEST_F(CalibrationReplacementTest, InodeFlagsAreKeptByTheNewFile) {
    constexpr int kept = FS_NODUMP_FL | FS_NOATIME_FL | FS_SYNC_FL;
    int flags = 0;
    {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        bool settable = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags |= kept;
        settable = settable && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        close(fd);
        if (!settable) GTEST_SKIP() << "no inode flags in " << directory;
    }
    struct stat before, after;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    update_to({8, 9, 10});
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);  // replaced, not written in place
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int now = 0;
    EXPECT_EQ(ioctl(fd, FS_IOC_GETFLAGS, &now), 0);
    close(fd);
    EXPECT_EQ(now & kept, kept) << std::hex << now;
    EXPECT_EQ(contents(), bytes_of_record({8, 9, 10}) + "tail");
}

// A directory whose default ACL gives every new file an ACL of its own: the
// new record takes the old file's attributes (a user attribute, no ACL)
// and not the one the directory gave it.
TEST_F(CalibrationReplacementTest, TheDirectorysDefaultAclGivesTheNewFileNone) {
    if (setxattr(path.c_str(), "user.vok", "kept", 4, 0) != 0) GTEST_SKIP() << "no user xattrs in /tmp";
    // A default ACL as the kernel stores it: a version, then (tag, permissions,
    // id) entries in the order of their tags.  A named user and a mask make
    // it more than the mode could say, so that new files get an ACL.
    struct __attribute__((packed)) Entry {
        std::uint16_t tag, permissions;
        std::uint32_t id;
    };
    struct __attribute__((packed)) {
        std::uint32_t version = 2;
        Entry entries[5] = {{0x01, 6, 0xFFFFFFFF},
                            {0x02, 4, 65534},
                            {0x04, 4, 0xFFFFFFFF},
                            {0x10, 6, 0xFFFFFFFF},
                            {0x20, 4, 0xFFFFFFFF}};
    } acl;
    if (setxattr(directory.c_str(), "system.posix_acl_default", &acl, sizeof acl, 0) != 0) {
        GTEST_SKIP() << "no ACLs in /tmp";
    }
    struct stat before, after;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    update_to({8, 9, 10});
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);  // replaced, not written in place
    char value[8] = {};
    EXPECT_EQ(getxattr(path.c_str(), "user.vok", value, sizeof value), 4);
    EXPECT_STREQ(value, "kept");
    EXPECT_EQ(getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0), -1);
    EXPECT_EQ(errno, ENODATA);
    EXPECT_EQ(contents().substr(0, 12), bytes_of_record({8, 9, 10}));
}

// A writer that holds the lock removes what killed runs left, and nothing
// of a run that may still be alive; a reader removes nothing.
// Names in the order entries() lists them; the pids in them decide it.
std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(CalibrationReplacementTest, LeftoversOfKilledRunsAreRemoved) {
    pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    const std::string dead = ".vok.dat." + std::to_string(child) + ".0a1b2c3d";
    const std::string alive = ".vok.dat." + std::to_string(getppid()) + ".0a1b2c3d";
    // Names alike that vok never makes: a word, a sign, a leading zero, a
    // random part too long or not in lower-case hexadecimal.
    const std::vector<std::string> alike = {
        ".vok.dat." + std::to_string(child) + ".backup",    ".vok.dat.+" + std::to_string(child) + ".0a1b2c3d",
        ".vok.dat.0" + std::to_string(child) + ".0a1b2c3d", ".vok.dat." + std::to_string(child) + ".0a1b2c3d4",
        ".vok.dat." + std::to_string(child) + ".0A1B2C3D",
    };
    for (const std::string& name : alike) std::ofstream(directory + "/" + name) << "x";
    for (const std::string& name : {dead, alive}) std::ofstream(directory + "/" + name) << "x";
    std::vector<std::string> kept = alike;
    kept.insert(kept.end(), {alive, "vok.dat"});

    {
        CalibrationFile file;
        open_calibration_file(CalibrationAccess::read, &file);
    }
    std::vector<std::string> all = kept;
    all.push_back(dead);
    EXPECT_EQ(entries(), sorted(all));
    update_to({8, 9, 10});
    EXPECT_EQ(entries(), sorted(kept));
}

// Where the record goes in place (a hard-linked file), it is on disk
// before the clock is set; a set that the host refuses gets the old record
// written back, and one that succeeds is booked.
TEST_F(CalibrationReplacementTest, InPlaceRecordPrecedesTheSetAndIsWrittenBackWhenItFails) {
    ASSERT_EQ(link(path.c_str(), (directory + "/other").c_str()), 0);
    const std::string old_bytes = bytes_of_record({5, 6, 7}) + "tail";
    const std::string new_bytes = bytes_of_record({8, 9, 10}) + "tail";
    for (bool denied : {true, false}) {
        reset_recording();
        recording.sets_denied = denied;
        PendingBooking booking;
        open_calibration_file(CalibrationAccess::update, &booking.file);
        read_calibration(&booking.file, &booking.old_record);
        booking.new_record = {8, 9, 10};
        prepare_calibration(&booking.file, booking.new_record);
        booking.kind = PendingBooking::Kind::adjustment;
        // A gain of 35 seconds corrected: the clock read 12:00:00.
        read_system_clock(&booking.clock_time, &booking.clock_date);
        booking.correct_time = TimeOfDay{11, 59, 25};
        booking.correct_date = booking.clock_date;
        EXPECT_EQ(contents("other"), new_bytes) << denied;
        bool failed = false;
        try {
            set_system_clock_and_book(&booking, booking.correct_time, booking.correct_date);
        } catch (const FatalError& error) {
            failed = true;
            // The old head went back: the set's failure is the only one.
            EXPECT_EQ(error.message, "vok: cannot set the system clock: Operation not permitted\n");
        }
        EXPECT_EQ(failed, denied);
        close_calibration_file(&booking.file);
        EXPECT_EQ(contents(), denied ? old_bytes : new_bytes) << denied;
        EXPECT_EQ(contents("other"), contents()) << denied;
        EXPECT_EQ(recording.system_time.minute, denied ? 0 : 59) << denied;
    }
}

// A signal that ends the process while a new record waits for its commit
// removes the new file, or writes back what an in-place record replaced;
// the old record stays.
TEST_F(CalibrationReplacementTest, EndingSignalLeavesTheOldRecord) {
    ASSERT_EQ(link(path.c_str(), (directory + "/other").c_str()), 0);
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        for (bool in_place : {false, true}) {
            pid_t child = fork();
            if (child == 0) {
                // From the signal's default action, whatever this test was
                // started with (a shell ignores SIGINT and SIGQUIT for what
                // it starts in the background, nohup SIGHUP).
                std::signal(signal_number, SIG_DFL);
                if (!in_place) unlink((directory + "/other").c_str());
                CalibrationFile file;
                open_calibration_file(CalibrationAccess::update, &file);
                CalibrationRecord record{};
                read_calibration(&file, &record);
                prepare_calibration(&file, {8, 9, 10});
                raise(signal_number);
                _exit(0);
            }
            ASSERT_GT(child, 0);
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << signal_number;
            EXPECT_EQ(contents(), bytes_of_record({5, 6, 7}) + "tail") << signal_number << in_place;
            if (!in_place) ASSERT_EQ(link(path.c_str(), (directory + "/other").c_str()), 0);
            EXPECT_EQ(entries(), (std::vector<std::string>{"other", "vok.dat"})) << signal_number;
        }
    }
}

// Held from the set to the commit, a signal that ends the process takes
// its course only once the record is committed.
TEST_F(CalibrationReplacementTest, HeldSignalEndsTheProcessAfterTheCommit) {
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1}) {
        pid_t child = fork();
        if (child == 0) {
            std::signal(signal_number, SIG_DFL);  // from the default action, as above
            CalibrationFile file;
            open_calibration_file(CalibrationAccess::update, &file);
            CalibrationRecord record{};
            read_calibration(&file, &record);
            prepare_calibration(&file, {8, 9, 10});
            SignalHold hold;
            hold_ending_signals(&hold);
            raise(signal_number);
            commit_calibration(&file);
            release_ending_signals(&hold);
            _exit(0);
        }
        ASSERT_GT(child, 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << signal_number;
        EXPECT_EQ(contents(), bytes_of_record({8, 9, 10}) + "tail") << signal_number;
        EXPECT_EQ(entries(), std::vector<std::string>{"vok.dat"}) << signal_number;
        std::ofstream(path, std::ios::binary) << bytes_of_record({5, 6, 7}) << "tail";
    }
}

// Readers share the lock, writers take it alone; the wait for a holder is
// bounded.
TEST_F(CalibrationReplacementTest, ReadersShareWritersExclude) {
    struct Case {
        int held;
        FileAccess access;
        FileOutcome outcome;
    };
    const Case cases[] = {
        {LOCK_SH, FileAccess::read, FileOutcome::done},
        {LOCK_SH, FileAccess::update, FileOutcome::locked},
        {LOCK_EX, FileAccess::read, FileOutcome::locked},
        {LOCK_EX, FileAccess::replace, FileOutcome::locked},
    };
    for (const Case& c : cases) {
        int holder = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(flock(holder, c.held), 0);
        LockedFile file;
        FileStatus status = file_open_locked(path.c_str(), c.access, 0, &file);
        EXPECT_EQ(status.outcome, c.outcome) << c.held << " " << static_cast<int>(c.access);
        file_close(&file);
        close(holder);
    }
}

}  // namespace
