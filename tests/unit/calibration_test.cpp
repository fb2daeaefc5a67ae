// The calibration sums and the file layer, without the clocks.
#include "calibration/calibration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "calibration/calibration_file.h"
#include "options.h"
#include "fatal_error.h"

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
        // A span that runs backwards gives a negative figure.
        {-100, 50, -172'800.0},
        {INT32_MIN, INT32_MAX, -185'542'587'187'200.0},
    };
    for (const Case& c : cases) {
        double rate = -1;
        ASSERT_TRUE(drift_rate(c.error, c.period, &rate)) << c.error;
        EXPECT_DOUBLE_EQ(rate, c.rate) << c.error;
    }
    double untouched = 42;
    EXPECT_FALSE(drift_rate(-35, 35, &untouched));
    EXPECT_FALSE(drift_rate(0, 0, &untouched));
    EXPECT_EQ(untouched, 42);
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

TEST(CalibrationSeconds, EndsAtTheLastCount) {
    EXPECT_EQ(calibration_seconds({19, 1, 2048}, {3, 14, 7}), INT32_MAX);
    EXPECT_EQ(calibration_seconds({1, 1, 1980}, {0, 0, 0}), 0);
    for (CalendarDate date : {CalendarDate{19, 1, 2048}, CalendarDate{31, 12, 2099}}) {
        try {
            calibration_seconds(date, {3, 14, 8});
            ADD_FAILURE() << date.year;
        } catch (const FatalError& error) {
            char expected[160];
            std::snprintf(expected, sizeof expected,
                          "vok: cannot calibrate at %d-%02d-%02d 03:14:08: the calibration file holds no moment "
                          "after 2048-01-19 03:14:07\n",
                          date.year, date.month, date.day);
            EXPECT_EQ(error.message, expected);
        }
    }
}

// The file operations on a calibration_path in a fresh directory.
class CalibrationFileTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vok-calibration.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
        path = directory + "/vok.dat";
        saved_path = calibration_path;
        calibration_path = path.c_str();
    }
    void TearDown() override {
        calibration_path = saved_path;
        std::filesystem::remove_all(directory);
    }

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

    std::string directory, path;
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
