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
#include "calibration/sums.h"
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
        // The largest sums a file holds cover 2^32 - 2 seconds of correct
        // time: a span kept as 32 bits would wrap to -2.
        {INT32_MAX, INT32_MAX, 43'200.0},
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

// Sums a running clock could have measured drift by at most half the
// correct time they cover; clock time never runs backwards.  What is wrong
// with any others is said in the words of the reports.
TEST(CalibrationSums, OnlyAClockThatRunsIsPlausible) {
    struct Case {
        std::int32_t error, period;
        const char* fault;
    };
    const Case cases[] = {
        {0, 0, ""},  // a start
        {0, 1, ""},
        {-8'640, 95'040, ""},  // a tenth fast
        {4'320, 82'080, ""},   // a twentieth slow
        {-1, 3, ""},           // gains half
        {1, 1, ""},            // loses half
        {INT32_MAX, INT32_MAX, ""},
        {-1, 2, "a gain of 1 second over 1 second, more than half of that time"},
        {2, 1, "a loss of 2 seconds over 3 seconds, more than half of that time"},
        {1, 0, "a loss of 1 second over 1 second, more than half of that time"},
        {-35, 35, "a gain of 35 seconds over 35 seconds of clock time, as if no time had passed"},
        {-1, 0, "a gain of 1 second over less than a second of clock time, as if time had run backwards"},
        {INT32_MIN, INT32_MAX,
         "a gain of 24855 days, 3 hours, 14 minutes and 8 seconds over 24855 days, 3 hours, 14 minutes and 7 seconds "
         "of clock time, as if time had run backwards"},
        {0, -1, "a measurement over -1 second of clock time"},
        {100, -50, "a measurement over -50 seconds of clock time"},
        {0, INT32_MIN, "a measurement over -2147483648 seconds of clock time"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(implausible_sums(c.error, c.period), c.fault) << c.error << " over " << c.period;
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
    std::vector<std::string> entries() const { return sorted_names_in(directory); }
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
