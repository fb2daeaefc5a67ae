// The clock operations over the simulated clocks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "clock/clock_source.h"
#include "fatal_error.h"
#include "platform/bcd.h"
#include "sim_state.h"

namespace {

TEST(Bcd, DecodesAndEncodesPackedDigits) {
    const std::pair<std::uint8_t, std::int16_t> pairs[] = {{0x00, 0}, {0x09, 9}, {0x10, 10}, {0x59, 59}, {0x99, 99}};
    for (auto [bcd, value] : pairs) {
        EXPECT_EQ(binary_from_bcd(bcd), value);
        EXPECT_EQ(bcd_from_binary(value), bcd);
    }
    // Nothing checks the nibbles, and encoding keeps 8 bits of anything.
    EXPECT_EQ(binary_from_bcd(0xFF), 165);
    EXPECT_EQ(bcd_from_binary(-1), 0xFF);
    EXPECT_EQ(bcd_from_binary(123), 0xC3);
}

class ClockSourceTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vok-clock.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory_ = pattern;
        state_ = directory_ + "/state";
        setenv("VOK_SIM_STATE", state_.c_str(), 1);
    }
    void TearDown() override {
        unlink(state_.c_str());
        rmdir(directory_.c_str());
        unsetenv("VOK_SIM_STATE");
    }
    void place(const std::string& lines) { write_file(state_, lines); }

    std::string directory_;
    std::string state_;
};

TEST_F(ClockSourceTest, RtcDateSetsTheWeekday) {
    const std::pair<LocalMoment, std::int16_t> cases[] = {
        {{2000, 2, 29, 12, 0, 0}, 2}, {{1980, 1, 1, 12, 0, 0}, 2}, {{2000, 1, 1, 12, 0, 0}, 6},
        {{1999, 12, 31, 12, 0, 0}, 5}, {{1900, 1, 1, 12, 0, 0}, 1}, {{2026, 12, 22, 12, 0, 0}, 2}};
    for (auto [moment, weekday] : cases) {
        place(rtc_at(moment));
        CalendarDate date{};
        last_weekday = -1;
        read_rtc_date(&date);
        EXPECT_EQ((std::array{date.day, date.month, date.year}),
                  (std::array<std::int16_t, 3>{static_cast<std::int16_t>(moment.day),
                                               static_cast<std::int16_t>(moment.month),
                                               static_cast<std::int16_t>(moment.year)}));
        EXPECT_EQ(last_weekday, weekday) << moment.year;
    }
}

TEST_F(ClockSourceTest, TimeReadsKeepTheirOwnGlobals) {
    place(system_at({2001, 10, 9, 9, 5, 3, 370}) + rtc_at({2001, 10, 9, 23, 59, 59}));
    last_weekday = 4;
    last_hundredths = 0;
    TimeOfDay time{};
    read_system_time(&time);
    EXPECT_EQ((std::array{time.hour, time.minute, time.second}), (std::array<std::int16_t, 3>{9, 5, 3}));
    EXPECT_NEAR(last_hundredths, 37, 5);
    EXPECT_EQ(last_weekday, 4);
    last_hundredths = 77;
    read_rtc_time(&time);
    EXPECT_EQ((std::array{time.hour, time.minute, time.second}), (std::array<std::int16_t, 3>{23, 59, 59}));
    EXPECT_EQ(last_hundredths, 77);
    EXPECT_EQ(last_weekday, 4);
}

TEST_F(ClockSourceTest, SystemTimeSetStartsAtTenHundredths) {
    place(system_at({2001, 10, 9, 9, 5, 3}));
    set_system_time({12, 30, 0});
    TimeOfDay time{};
    CalendarDate date{};
    read_system_clock(&time, &date);
    EXPECT_EQ((std::array{time.hour, time.minute, time.second}), (std::array<std::int16_t, 3>{12, 30, 0}));
    EXPECT_GE(last_hundredths, 10);
    EXPECT_LE(last_hundredths, 15);
    EXPECT_EQ((std::array{date.day, date.month, date.year}), (std::array<std::int16_t, 3>{9, 10, 2001}));
}

// Values not given (-1) leave that half of the clock as it was.
TEST_F(ClockSourceTest, WriteSystemClockLeavesWhatWasNotGiven) {
    struct Case {
        TimeOfDay time;
        CalendarDate date;
        LocalMoment expected;
    };
    const Case cases[] = {
        {{12, 0, 0}, {-1, -1, -1}, {2001, 10, 9, 12, 0, 0}},
        {{-1, -1, -1}, {5, 6, 1999}, {1999, 6, 5, 9, 5, 3}},
        {{-1, -1, -1}, {-1, -1, -1}, {2001, 10, 9, 9, 5, 3}},
        {{-1, 99, 99}, {-1, 99, 99}, {2001, 10, 9, 9, 5, 3}},
        {{0, 0, 0}, {29, 2, 2000}, {2000, 2, 29, 0, 0, 0}},
        {{23, 59, 59}, {31, 12, 2099}, {2099, 12, 31, 23, 59, 59}},
        {{0, 0, 0}, {1, 1, 1980}, {1980, 1, 1, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        place(system_at({2001, 10, 9, 9, 5, 3}));
        write_system_clock(c.time, c.date);
        LocalMoment now = system_now(state_);
        EXPECT_EQ((std::array{now.year, now.month, now.day, now.hour, now.minute, now.second}),
                  (std::array{c.expected.year, c.expected.month, c.expected.day, c.expected.hour, c.expected.minute,
                              c.expected.second}))
            << c.time.hour << ":" << c.time.minute << " " << c.date.day << "/" << c.date.month;
    }
}

// A value given and refused ends the run with what was wrong, and neither
// half of either clock has changed, even where the other half was fine.
TEST_F(ClockSourceTest, RefusedValuesAreNamedAndChangeNothing) {
    struct Case {
        bool rtc;
        TimeOfDay time;
        CalendarDate date;
        const char* message;
    };
    const Case cases[] = {
        {false, {25, 0, 0}, {-1, -1, -1}, "vok: cannot set the system clock: 25:00:00 is not a time of day\n"},
        {false, {12, 60, 0}, {-1, -1, -1}, "vok: cannot set the system clock: 12:60:00 is not a time of day\n"},
        {false, {268, 0, 0}, {-1, -1, -1}, "vok: cannot set the system clock: 268:00:00 is not a time of day\n"},
        {false, {12, -1, 0}, {-1, -1, -1}, "vok: cannot set the system clock: 12:-1:00 is not a time of day\n"},
        {false, {12, 0, 0}, {31, 2, 2001}, "vok: cannot set the system clock: 31/2/2001 is not a date\n"},
        {false, {-1, -1, -1}, {29, 2, 2001}, "vok: cannot set the system clock: 29/2/2001 is not a date\n"},
        {false, {-1, -1, -1}, {1, 13, 2001}, "vok: cannot set the system clock: 1/13/2001 is not a date\n"},
        {false, {-1, -1, -1}, {5, -1, -1}, "vok: cannot set the system clock: 5/-1/-1 is not a date\n"},
        {false, {-1, -1, -1}, {1, 1, 2100}, "vok: cannot set the system clock: 1/1/2100 is outside the years it can hold\n"},
        {false, {-1, -1, -1}, {31, 12, 1979}, "vok: cannot set the system clock: 31/12/1979 is outside the years it can hold\n"},
        {false, {-1, -1, -1}, {1, 1, -32768}, "vok: cannot set the system clock: 1/1/-32768 is outside the years it can hold\n"},
        {true, {24, 0, 0}, {-1, -1, -1}, "vok: cannot set the RTC: 24:00:00 is not a time of day\n"},
        {true, {12, 0, 0}, {30, 2, 2001}, "vok: cannot set the RTC: 30/2/2001 is not a date\n"},
        {true, {-1, -1, -1}, {1, 1, 2200}, "vok: cannot set the RTC: 1/1/2200 is outside the years it can hold\n"},
        {true, {-1, -1, -1}, {31, 12, 1799}, "vok: cannot set the RTC: 31/12/1799 is outside the years it can hold\n"},
        {true, {-1, -1, -1}, {1, 1, 10000}, "vok: cannot set the RTC: 1/1/10000 is outside the years it can hold\n"},
        {true, {-1, -1, -1}, {1, 1, -1}, "vok: cannot set the RTC: 1/1/-1 is outside the years it can hold\n"},
    };
    for (const Case& c : cases) {
        const std::string before = system_at({2001, 10, 9, 9, 5, 3}) + rtc_at({2001, 10, 9, 12, 5, 3});
        place(before);
        try {
            (c.rtc ? rtc_clock : system_clock).write_both(c.time, c.date);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const FatalError& error) {
            EXPECT_EQ(error.message, c.message);
        }
        EXPECT_EQ(read_file(state_), before) << c.message;
    }
    // The simulated RTC's first and last years are held.
    for (CalendarDate date : {CalendarDate{1, 1, 1800}, CalendarDate{31, 12, 2199}}) {
        place(rtc_at({2001, 10, 9, 12, 5, 3}));
        write_rtc_clock({-1, -1, -1}, date);
        EXPECT_EQ(rtc_now(state_).year, date.year);
    }
}

// The moment of UTC fields, in nanoseconds.
EpochNs utc_ns(int year, int month, int day, int hour, int minute, int second) {
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    return static_cast<EpochNs>(timegm(&fields)) * 1'000'000'000;
}

// A local time the zone skips is no time to set a clock to; one it shows
// twice keeps the offset the clock shows now.
TEST_F(ClockSourceTest, SummerTimeGapsAreRefusedAndFoldsKeepTheirOffset) {
    ScopedZone zone("Europe/Berlin");
    place(system_at({2025, 3, 30, 1, 50, 0}));
    try {
        set_system_time({2, 30, 0});
        ADD_FAILURE() << "a time in the gap was set";
    } catch (const FatalError& error) {
        EXPECT_EQ(error.message,
                  "vok: cannot set the system clock: 2:30:00 on 30/3/2025 does not occur in the local time zone\n");
    }
    // 02:10 on the day summer time ends, in either pass, set to 02:10:30:
    // the clock moves 30 seconds on, in the pass it was in.
    for (int utc_hour : {0, 1}) {
        place("system_offset_ns=" + std::to_string(utc_ns(2025, 10, 26, utc_hour, 10, 0) - host_now_ns()) + "\n");
        set_system_time({2, 10, 30});
        EpochNs shown = host_now_ns() + state_value(state_, "system_offset_ns");
        EXPECT_NEAR(static_cast<double>(shown - utc_ns(2025, 10, 26, utc_hour, 10, 30)) / 1e9, 0.1, 0.1) << utc_hour;
    }
}

TEST_F(ClockSourceTest, WriteRtcClockSkipsRecordsNotGiven) {
    place(rtc_at({2001, 10, 9, 9, 5, 3}) + system_at({2010, 1, 1, 0, 0, 0}));
    write_rtc_clock({-1, -1, -1}, {5, 6, 1999});
    LocalMoment rtc = rtc_now(state_);
    EXPECT_EQ((std::array{rtc.year, rtc.month, rtc.day, rtc.hour, rtc.minute}), (std::array{1999, 6, 5, 9, 5}));
    write_rtc_clock({12, 0, 0}, {-1, 7, 2000});
    rtc = rtc_now(state_);
    EXPECT_EQ((std::array{rtc.year, rtc.month, rtc.day, rtc.hour, rtc.minute, rtc.second}),
              (std::array{1999, 6, 5, 12, 0, 0}));
    // The system clock is another clock.
    EXPECT_EQ(system_now(state_).year, 2010);
}

TEST_F(ClockSourceTest, WaitRtcSecondReturnsTheNextSecond) {
    place(rtc_at({2001, 10, 9, 10, 15, 59, 700}));
    TimeOfDay time{};
    wait_rtc_second(&time);
    EXPECT_EQ((std::array{time.hour, time.minute, time.second}), (std::array<std::int16_t, 3>{10, 16, 0}));
    // It returns at the edge: the RTC is less than a few hundredths into
    // the second.
    EXPECT_LT(rtc_now(state_).millisecond, 60);
}

TEST_F(ClockSourceTest, HostFailuresAreFatal) {
    place(rtc_at({2001, 10, 9, 10, 15, 59}) + "rtc_frozen_ns=1000000000000000000\n");
    TimeOfDay time{};
    try {
        wait_rtc_second(&time);
        FAIL() << "a stopped RTC must not be waited for without end";
    } catch (const FatalError& error) {
        EXPECT_EQ(error.message, "vok: cannot read the RTC: its seconds did not change for 1.5 seconds\n");
    }
    place("rtc_missing=1\n");
    try {
        read_rtc_time(&time);
        FAIL() << "no RTC device";
    } catch (const FatalError& error) {
        EXPECT_EQ(error.message, "vok: cannot read the RTC: no RTC device (tried /dev/rtc0 and /dev/rtc)\n");
    }
    place("deny_set=1\n");
    try {
        set_system_time({12, 0, 0});
        FAIL() << "a refused set must not pass for success";
    } catch (const FatalError& error) {
        EXPECT_EQ(error.message, "vok: cannot set the system clock: Operation not permitted\n");
    }
    // A value not given never reaches the host.
    EXPECT_NO_THROW(set_system_time({-1, -1, -1}));
}

}  // namespace
