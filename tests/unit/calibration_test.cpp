// The calibration sums and the file layer, without the clocks.
#include "calibration/calibration.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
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

constexpr ClockSeconds noon(std::int16_t day, std::int16_t month, std::int16_t year) {
    return to_seconds({day, month, year}, {12, 0, 0});
}

TEST(CalibrationRecordBytes, LittleEndianTwosComplement) {
    struct Case {
        CalibrationRecord record;
        unsigned char bytes[12];
    };
    const Case cases[] = {
        {{1, -1, 0}, {0x01, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
        {{INT32_MAX, INT32_MIN, 604'835}, {0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0x80, 0xA3, 0x3A, 0x09, 0}},
        {{0x12345678, -35, -2}, {0x78, 0x56, 0x34, 0x12, 0xDD, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        unsigned char bytes[12];
        encode_calibration_record(c.record, bytes);
        EXPECT_EQ(std::memcmp(bytes, c.bytes, 12), 0) << c.record.reference_time;
        CalibrationRecord back = decode_calibration_record(c.bytes);
        EXPECT_EQ((std::array{back.reference_time, back.accumulated_error, back.accumulated_period}),
                  (std::array{c.record.reference_time, c.record.accumulated_error, c.record.accumulated_period}));
    }
}

// A clock that gains 5 seconds a day, referenced after a week and then
// corrected after another.
TEST(CalibrationSums, ReferenceThenDriftAdjustment) {
    CalibrationRecord started{noon(3, 3, 2003), 0, 0};
    CalibrationRecord referenced = after_reference(started, noon(10, 3, 2003) + 35, noon(10, 3, 2003));
    EXPECT_EQ(referenced.reference_time, noon(10, 3, 2003));
    EXPECT_EQ(referenced.accumulated_error, -35);
    EXPECT_EQ(referenced.accumulated_period, 604'835);

    ClockSeconds now = noon(17, 3, 2003) + 35;
    std::int64_t correction = drift_correction(-35, seconds_from(referenced.reference_time, now), 604'835);
    EXPECT_EQ(correction, -35);
    CalibrationRecord adjusted = after_reference(referenced, now, static_cast<ClockSeconds>(now + correction));
    EXPECT_EQ(adjusted.reference_time, noon(17, 3, 2003));
    EXPECT_EQ(adjusted.accumulated_error, -70);
    EXPECT_EQ(adjusted.accumulated_period, 1'209'670);
}

TEST(CalibrationSums, DriftCorrectionIsExactAndTruncates) {
    struct Case {
        std::int32_t error, elapsed, period;
        std::int64_t correction;
    };
    const Case cases[] = {
        {-7, 1, 2, -3},  // toward zero, not down
        {7, 1, 2, 3},
        {-35, 604'835, 604'835, -35},
        {1, 86'399, 86'400, 0},  // less than a second: nothing to do
        // 100 s over a year: the 32-bit product would wrap to a gain of 36 s.
        {100, 31'536'000, 31'536'000, 100},
        {INT32_MIN, INT32_MIN, 1, 4'611'686'018'427'387'904},
        {INT32_MIN, INT32_MAX, -1, 4'611'686'016'279'904'256},
    };
    for (const Case& c : cases) EXPECT_EQ(drift_correction(c.error, c.elapsed, c.period), c.correction) << c.error;
}

TEST(CalibrationSums, DriftRatePerDayOfCorrectTime) {
    struct Case {
        std::int32_t error, period;
        double rate;
    };
    const Case cases[] = {
        {-35, 604'835, 5.0},
        {-70, 1'209'670, 5.0},
        {35, 604'765, 5.0},
        {0, 86'400, 0.0},
        // 100,000 s over 100 days: 8,640,000,000 does not fit 32 bits.
        {-100'000, 8'740'000, 1000.0},
        {100'000, 8'540'000, 1000.0},
    };
    for (const Case& c : cases) {
        double rate = -1;
        ASSERT_TRUE(drift_rate(c.error, c.period, &rate)) << c.error;
        EXPECT_DOUBLE_EQ(rate, c.rate) << c.error;
    }
    // No rate comes from a span of correct time that is none or runs
    // backwards, nor from clock time that runs backwards.
    const std::int32_t no_rate[][2] = {{-35, 35}, {0, 0}, {-100, 50}, {INT32_MIN, INT32_MAX}, {200, -100}, {0, -1}};
    for (const auto& sums : no_rate) {
        double untouched = 42;
        EXPECT_FALSE(drift_rate(sums[0], sums[1], &untouched)) << sums[0] << " over " << sums[1];
        EXPECT_EQ(untouched, 42);
    }
}

TEST(CalibrationSums, DifferencesOfAnyTwoCountsDoNotOverflow) {
    EXPECT_EQ(seconds_from(noon(3, 3, 2003), noon(10, 3, 2003)), 604'800);
    EXPECT_EQ(seconds_from(noon(10, 3, 2003), noon(3, 3, 2003)), -604'800);
    // Only a damaged file holds such values; the difference wraps as 32-bit
    // arithmetic does instead of being undefined.
    EXPECT_EQ(seconds_from(INT32_MIN, INT32_MAX), -1);
    EXPECT_EQ(after_reference({0, INT32_MAX, 0}, 0, 1).accumulated_error, INT32_MIN);
    EXPECT_EQ(after_reference({INT32_MIN, 0, INT32_MAX}, INT32_MAX, INT32_MAX).accumulated_period, INT32_MAX - 1);
}

// The file counts from 1980-01-01 00:00:00 to 2048-01-19 03:14:07; a clock
// outside that span (a board without an RTC that boots at 1970) is refused
// in one message form at either end.
TEST(CalibrationSeconds, HoldsOnlyTheFilesSpan) {
    EXPECT_EQ(calibration_seconds({19, 1, 2048}, {3, 14, 7}), INT32_MAX);
    EXPECT_EQ(calibration_seconds({1, 1, 1980}, {0, 0, 0}), 0);
    const std::string after = ": the calibration file holds no moment after 2048-01-19 03:14:07\n";
    const std::string before = ": the calibration file holds no moment before 1980-01-01 00:00:00\n";
    struct Case {
        CalendarDate date;
        TimeOfDay time;
        std::string message;
    };
    const Case cases[] = {
        {{19, 1, 2048}, {3, 14, 8}, "vok: cannot calibrate at 2048-01-19 03:14:08" + after},
        {{31, 12, 2099}, {3, 14, 8}, "vok: cannot calibrate at 2099-12-31 03:14:08" + after},
        {{31, 12, 1979}, {23, 59, 59}, "vok: cannot calibrate at 1979-12-31 23:59:59" + before},
        {{1, 1, 1970}, {0, 0, 0}, "vok: cannot calibrate at 1970-01-01 00:00:00" + before},
    };
    for (const Case& c : cases) {
        try {
            calibration_seconds(c.date, c.time);
            ADD_FAILURE() << c.message;
        } catch (const FatalError& error) {
            EXPECT_EQ(error.message, c.message);
        }
    }
}

// Control characters in a path would act on the terminal that shows the
// message; they are shown as octal escapes, and nothing else changes.
TEST(ShownName, EscapesControlCharactersOnly) {
    const std::pair<const char*, const char*> cases[] = {
        {"/opt/vok/vok.dat", "/opt/vok/vok.dat"},
        {"/tmp/a\nb/vok.dat", "/tmp/a\\012b/vok.dat"},
        {"/tmp/\033[2J\x7f/vok.dat", "/tmp/\\033[2J\\177/vok.dat"},
        {"/tmp/\x01\x1f /\\/\xc3\xa9/vok.dat", "/tmp/\\001\\037 /\\/\xc3\xa9/vok.dat"},
        // C1 controls: CSI as a raw byte and in UTF-8, NEL in UTF-8; the
        // first and last of the C1 range in UTF-8.
        {"/tmp/\x9b"
         "2J/vok.dat",
         "/tmp/\\2332J/vok.dat"},
        {"/tmp/\xc2\x9b"
         "2J\xc2\x85/vok.dat",
         "/tmp/\\302\\2332J\\302\\205/vok.dat"},
        {"/\xc2\x80\xc2\x9f\xc2\xa0", "/\\302\\200\\302\\237\xc2\xa0"},
        // Characters whose UTF-8 holds bytes 80h..9Fh are no controls and
        // stay: \u0100, \u0440, \u20ac, \U0001F600.
        {"/\xc4\x80\xd1\x80\xe2\x82\xac\xf0\x9f\x98\x80", "/\xc4\x80\xd1\x80\xe2\x82\xac\xf0\x9f\x98\x80"},
        // A byte of Latin-1 that is no control stays; an overlong or cut
        // sequence is no character, and its bytes 80h..9Fh are escaped.
        {"/caf\xe9", "/caf\xe9"},
        {"/\xc1\x9b", "/\xc1\\233"},
        {"/\xe2\x82", "/\xe2\\202"},
    };
    for (const auto& [path, shown] : cases) EXPECT_EQ(shown_name(path), shown) << shown;
}

// The file operations on a calibration_path in a fresh directory.
class CalibrationFileTest : public testing::Test {
protected:
    void SetUp() override {
        saved_path = calibration_path;
        calibration_path = path.c_str();
    }
    void TearDown() override { calibration_path = saved_path; }

    void put(const std::string& name, const std::string& bytes) const {
        std::ofstream(directory + "/" + name, std::ios::binary) << bytes;
    }
    std::string get(const std::string& name) const {
        std::ifstream in(directory + "/" + name, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static std::string bytes_of(const CalibrationRecord& record) {
        unsigned char bytes[12];
        encode_calibration_record(record, bytes);
        return std::string(reinterpret_cast<char*>(bytes), 12);
    }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(directory)) {
            names.push_back(entry.path().filename());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    static std::string failure_of(const std::function<void()>& action) {
        try {
            action();
        } catch (const FatalError& error) {
            return error.message;
        }
        return "(no failure)";
    }

    TemporaryDirectory scratch{"vok-calibration"};
    std::string directory = scratch.path();
    std::string path = scratch.file("vok.dat");
    const char* saved_path = nullptr;
};

TEST_F(CalibrationFileTest, CreateReadAndUpdate) {
    EXPECT_FALSE(calibration_exists());
    {
        CalibrationFile file;
        open_calibration_file(CalibrationAccess::replace, &file);
        write_calibration(&file, {1, -1, 0});
    }
    EXPECT_TRUE(calibration_exists());
    EXPECT_EQ(get("vok.dat"), bytes_of({1, -1, 0}));
    // The rewrite left no temporary file behind.
    EXPECT_EQ(entries(), std::vector<std::string>{"vok.dat"});

    // Readers use the first 12 bytes; an update keeps what follows them; a
    // new start leaves exactly 12.
    put("vok.dat", bytes_of({5, 6, 7}) + "tail");
    CalibrationFile file;
    open_calibration_file(CalibrationAccess::update, &file);
    CalibrationRecord record{};
    read_calibration(&file, &record);
    EXPECT_EQ((std::array{record.reference_time, record.accumulated_error, record.accumulated_period}),
              (std::array{5, 6, 7}));
    write_calibration(&file, {8, 9, 10});
    close_calibration_file(&file);
    EXPECT_EQ(get("vok.dat"), bytes_of({8, 9, 10}) + "tail");

    open_calibration_file(CalibrationAccess::read, &file);
    read_calibration(&file, &record);
    EXPECT_EQ(record.reference_time, 8);
    open_calibration_file(CalibrationAccess::replace, &file);
    write_calibration(&file, {11, 12, 13});
    close_calibration_file(&file);
    EXPECT_EQ(get("vok.dat"), bytes_of({11, 12, 13}));
}

TEST_F(CalibrationFileTest, ReplacementKeepsPermissions) {
    put("vok.dat", bytes_of({1, 2, 3}));
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    CalibrationFile file;
    open_calibration_file(CalibrationAccess::update, &file);
    CalibrationRecord record{};
    read_calibration(&file, &record);
    write_calibration(&file, {4, 5, 6});
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
}

TEST_F(CalibrationFileTest, ShortFilesAreRefusedAndKept) {
    const std::string expected_prefix = "vok: " + path + ": damaged calibration file: ";
    struct Case {
        std::string bytes;
        const char* why;
    };
    const Case cases[] = {{"", "0 bytes, 12 expected\n"},
                          {"\x01", "1 byte, 12 expected\n"},
                          {std::string("\x01\x02\x03\x04\x05", 5), "5 bytes, 12 expected\n"},
                          {std::string(11, '\xFF'), "11 bytes, 12 expected\n"}};
    for (const Case& c : cases) {
        put("vok.dat", c.bytes);
        for (CalibrationAccess access : {CalibrationAccess::read, CalibrationAccess::update}) {
            EXPECT_EQ(failure_of([&] {
                          CalibrationFile file;
                          open_calibration_file(access, &file);
                          CalibrationRecord record;
                          read_calibration(&file, &record);
                      }),
                      expected_prefix + c.why)
                << static_cast<int>(access);
        }
        EXPECT_EQ(get("vok.dat"), c.bytes);
    }
}

TEST_F(CalibrationFileTest, WhatCannotBeOpenedFailsWithTheOpenOrCreateMessage) {
    const std::string cannot_open = "Unable to open calibration file " + path + "!\n";
    const std::string cannot_create = "Unable to create calibration file " + path + "!\n";
    auto open_as = [](CalibrationAccess access) {
        return [access] {
            CalibrationFile file;
            open_calibration_file(access, &file);
            CalibrationRecord record{};
            if (access == CalibrationAccess::replace) write_calibration(&file, record);
        };
    };
    // No file.
    EXPECT_EQ(failure_of(open_as(CalibrationAccess::read)), cannot_open);
    EXPECT_EQ(failure_of(open_as(CalibrationAccess::update)), cannot_open);
    // A directory in the file's place is neither read nor replaced.
    ASSERT_TRUE(std::filesystem::create_directory(path));
    EXPECT_TRUE(calibration_exists());
    EXPECT_EQ(failure_of(open_as(CalibrationAccess::read)), cannot_open);
    EXPECT_EQ(failure_of(open_as(CalibrationAccess::update)), cannot_open);
    EXPECT_EQ(failure_of(open_as(CalibrationAccess::replace)), cannot_create);
    EXPECT_TRUE(std::filesystem::is_directory(path));
    std::filesystem::remove(path);
    // A pipe would hang a blocking open.
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    EXPECT_EQ(failure_of(open_as(CalibrationAccess::read)), cannot_open);
    EXPECT_EQ(failure_of(open_as(CalibrationAccess::replace)), cannot_create);
}

// A rename over a symbolic link would replace the link; the record goes to
// the file it names instead, and the link stays.
TEST_F(CalibrationFileTest, SymbolicLinksAreWrittenThrough) {
    std::filesystem::create_directory(directory + "/real");
    std::filesystem::create_symlink("real/target.dat", path);
    EXPECT_FALSE(calibration_exists());  // dangling: no calibration yet
    {
        CalibrationFile file;
        open_calibration_file(CalibrationAccess::replace, &file);
        write_calibration(&file, {1, 2, 3});
    }
    EXPECT_TRUE(std::filesystem::is_symlink(path));
    EXPECT_EQ(get("real/target.dat"), bytes_of({1, 2, 3}));
    {
        CalibrationFile file;
        open_calibration_file(CalibrationAccess::update, &file);
        CalibrationRecord record{};
        read_calibration(&file, &record);
        EXPECT_EQ(record.accumulated_period, 3);
        write_calibration(&file, {4, 5, 6});
    }
    EXPECT_TRUE(std::filesystem::is_symlink(path));
    EXPECT_EQ(get("real/target.dat"), bytes_of({4, 5, 6}));
    EXPECT_EQ(entries(), (std::vector<std::string>{"real", "vok.dat"}));
}

}  // namespace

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
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(directory)) {
            names.push_back(entry.path().filename());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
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
