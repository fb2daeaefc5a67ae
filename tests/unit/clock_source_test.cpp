// The clock operations over the in-memory platform's clocks, whose
// records a test sets up and reads back.
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include "clock/clock_source.h"
#include "fatal_error.h"
#include "recording_platform.h"

namespace {

using Fields = std::array<std::int16_t, 3>;

void put_rtc_time(std::int16_t hour, std::int16_t minute, std::int16_t second) {
    recording.rtc.hour = static_cast<std::uint8_t>(hour);
    recording.rtc.minute = static_cast<std::uint8_t>(minute);
    recording.rtc.second = static_cast<std::uint8_t>(second);
}

void put_rtc_date(std::int16_t year, std::int16_t month, std::int16_t day) {
    recording.rtc.year = static_cast<std::uint16_t>(year);
    recording.rtc.month = static_cast<std::uint8_t>(month);
    recording.rtc.day = static_cast<std::uint8_t>(day);
}

// Hour, minute, second of the RTC record, and its day, month, year.
Fields rtc_time_fields() {
    const RtcFields& r = recording.rtc;
    return {r.hour, r.minute, r.second};
}

Fields rtc_date_fields() {
    const RtcFields& r = recording.rtc;
    return {r.day, r.month, static_cast<std::int16_t>(r.year)};
}

Fields system_time_fields() {
    const LocalTimeFields& t = recording.system_time;
    return {t.hour, t.minute, t.second};
}

Fields system_date_fields() {
    const LocalDateFields& d = recording.system_date;
    return {d.day, d.month, static_cast<std::int16_t>(d.year)};
}

// Everything a set could change: both clocks' records to the hundredth and
// the count of sets each service accepted or refused.
std::array<int, 15> clock_records() {
    const LocalTimeFields& t = recording.system_time;
    const LocalDateFields& d = recording.system_date;
    const RtcFields& rtc = recording.rtc;
    return {t.hour,
            t.minute,
            t.second,
            t.hundredths,
            d.year,
            d.month,
            d.day,
            rtc.hour,
            rtc.minute,
            rtc.second,
            rtc.year,
            rtc.month,
            rtc.day,
            recording.system_sets,
            recording.rtc_sets};
}

class ClockSourceTest : public testing::Test {
protected:
    void SetUp() override { reset_recording(); }
    // 9:05:03 on 9 October 2001 on the system clock, 12:05:03 that day on
    // the RTC.
    void place_both() {
        recording.system_time = LocalTimeFields{9, 5, 3, 0};
        recording.system_date = LocalDateFields{2001, 10, 9, 0};
        put_rtc_time(12, 5, 3);
        put_rtc_date(2001, 10, 9);
    }
};

// The RTC's fields reach the clock's records as the chip holds them, every
// digit of them, and a reading checks nothing: fields out of range (which
// only a broken chip gives) come through unchanged.
TEST_F(ClockSourceTest, RtcReadingsGiveTheFieldsAsTheyStand) {
    struct Case {
        Fields time;  // hour, minute, second
        Fields date;  // day, month, year
    };
    const Case cases[] = {
        {{0, 0, 0}, {1, 1, 0}},         {{9, 9, 9}, {9, 9, 9}},       {{10, 10, 10}, {10, 10, 10}},
        {{23, 59, 59}, {31, 12, 9999}}, {{19, 59, 0}, {29, 2, 2000}}, {{165, 165, 165}, {165, 165, 9999}},
    };
    for (const Case& c : cases) {
        put_rtc_time(c.time[0], c.time[1], c.time[2]);
        put_rtc_date(c.date[2], c.date[1], c.date[0]);
        TimeOfDay time{};
        CalendarDate date{};
        read_rtc_clock(&time, &date);
        EXPECT_EQ((Fields{time.hour, time.minute, time.second}), c.time);
        EXPECT_EQ((Fields{date.day, date.month, date.year}), c.date);
    }
}

TEST_F(ClockSourceTest, RtcDateSetsTheWeekday) {
    struct Case {
        std::int16_t year, month, day;
        std::int16_t weekday;
    };
    const Case cases[] = {{2000, 2, 29, 2},  {1980, 1, 1, 2}, {2000, 1, 1, 6},
                          {1999, 12, 31, 5}, {1900, 1, 1, 1}, {2026, 12, 22, 2}};
    for (const Case& c : cases) {
        put_rtc_date(c.year, c.month, c.day);
        CalendarDate date{};
        last_weekday = -1;
        read_rtc_date(&date);
        EXPECT_EQ((Fields{date.day, date.month, date.year}), (Fields{c.day, c.month, c.year}));
        EXPECT_EQ(last_weekday, c.weekday) << c.year;
    }
}

TEST_F(ClockSourceTest, TimeReadsKeepTheirOwnGlobals) {
    recording.system_time = LocalTimeFields{9, 5, 3, 37};
    recording.system_date = LocalDateFields{2001, 10, 9, 0};
    put_rtc_time(23, 59, 59);
    put_rtc_date(2001, 10, 9);
    last_weekday = 4;
    last_hundredths = 0;
    TimeOfDay time{};
    read_system_time(&time);
    EXPECT_EQ((Fields{time.hour, time.minute, time.second}), (Fields{9, 5, 3}));
    EXPECT_EQ(last_hundredths, 37);
    EXPECT_EQ(last_weekday, 4);
    last_hundredths = 77;
    read_rtc_time(&time);
    EXPECT_EQ((Fields{time.hour, time.minute, time.second}), (Fields{23, 59, 59}));
    EXPECT_EQ(last_hundredths, 77);
    EXPECT_EQ(last_weekday, 4);
}

TEST_F(ClockSourceTest, SystemTimeSetStartsAtTenHundredths) {
    recording.system_time = LocalTimeFields{9, 5, 3, 0};
    recording.system_date = LocalDateFields{2001, 10, 9, 0};
    set_system_time({12, 30, 0});
    TimeOfDay time{};
    CalendarDate date{};
    read_system_clock(&time, &date);
    EXPECT_EQ((Fields{time.hour, time.minute, time.second}), (Fields{12, 30, 0}));
    EXPECT_EQ(last_hundredths, 10);
    EXPECT_EQ((Fields{date.day, date.month, date.year}), (Fields{9, 10, 2001}));
}

// Values not given (-1) leave that half of the clock as it was.
TEST_F(ClockSourceTest, WriteSystemClockLeavesWhatWasNotGiven) {
    struct Case {
        TimeOfDay time;
        CalendarDate date;
        Fields expected_time;
        Fields expected_date;
    };
    const Case cases[] = {
        {{12, 0, 0}, {-1, -1, -1}, {12, 0, 0}, {9, 10, 2001}},
        {{-1, -1, -1}, {5, 6, 1999}, {9, 5, 3}, {5, 6, 1999}},
        {{-1, -1, -1}, {-1, -1, -1}, {9, 5, 3}, {9, 10, 2001}},
        {{-1, 99, 99}, {-1, 99, 99}, {9, 5, 3}, {9, 10, 2001}},
        {{0, 0, 0}, {29, 2, 2000}, {0, 0, 0}, {29, 2, 2000}},
        {{23, 59, 59}, {31, 12, 2099}, {23, 59, 59}, {31, 12, 2099}},
        {{0, 0, 0}, {1, 1, 1980}, {0, 0, 0}, {1, 1, 1980}},
    };
    for (const Case& c : cases) {
        reset_recording();
        place_both();
        write_system_clock(c.time, c.date);
        EXPECT_EQ(system_time_fields(), c.expected_time) << c.time.hour << ":" << c.time.minute;
        EXPECT_EQ(system_date_fields(), c.expected_date) << c.date.day << "/" << c.date.month;
        // One whole moment, or nothing when nothing was given; the RTC
        // follows the system clock to the same moment.
        bool given = c.time.hour != -1 || c.date.day != -1;
        EXPECT_EQ(recording.system_sets, given ? 1 : 0);
        EXPECT_EQ(recording.rtc_sets, given ? 1 : 0);
        if (given) {
            EXPECT_EQ(rtc_time_fields(), system_time_fields());
            EXPECT_EQ(rtc_date_fields(), system_date_fields());
        }
    }
}

// The RTC follows the system clock unless it is kept; an RTC that will not
// follow leaves the system set standing and is told of once the actions
// are done, and a machine without one (no device node, or one with no
// driver or device behind it) has nothing to tell.
TEST_F(ClockSourceTest, TheRtcFollowsTheSystemClockUnlessKept) {
    struct Case {
        bool keep;
        bool RecordingPlatform::*failure;
        const char* message;  // null: the run ends well
        bool rtc_follows;
        int missing_error = ENOENT;
    };
    const Case cases[] = {
        {false, nullptr, nullptr, true},
        {true, nullptr, nullptr, false},
        {false, &RecordingPlatform::rtc_missing, nullptr, false},
        {false, &RecordingPlatform::rtc_missing, nullptr, false, ENODEV},
        {false, &RecordingPlatform::rtc_missing, nullptr, false, ENXIO},
        {false, &RecordingPlatform::rtc_refuses_follow,
         "vok: set the system clock, but not the RTC: still held by another process after 10 seconds\n", false},
        {true, &RecordingPlatform::rtc_refuses_follow, nullptr, false},
    };
    for (const Case& c : cases) {
        reset_recording();
        place_both();
        if (c.failure != nullptr) recording.*c.failure = true;
        recording.rtc_missing_error = c.missing_error;
        (c.keep ? write_system_clock_keeping_rtc : write_system_clock)({7, 30, 0}, {24, 12, 2026});
        EXPECT_EQ(system_time_fields(), (Fields{7, 30, 0}));
        EXPECT_EQ(system_date_fields(), (Fields{24, 12, 2026}));
        if (c.message == nullptr) {
            EXPECT_NO_THROW(end_run_if_rtc_left_behind());
        } else {
            try {
                end_run_if_rtc_left_behind();
                ADD_FAILURE() << "an RTC left behind must not pass for success";
            } catch (const FatalError& error) {
                EXPECT_EQ(error.message, c.message);
            }
        }
        if (c.failure == &RecordingPlatform::rtc_missing) {
            // And a read of it says that there is none.
            TimeOfDay time{};
            try {
                read_rtc_time(&time);
                ADD_FAILURE() << "a missing RTC read without failing";
            } catch (const FatalError& error) {
                EXPECT_EQ(error.message, "vok: cannot read the RTC: no RTC device (tried /dev/rtc and /dev/rtc0)\n")
                    << c.missing_error;
            }
        }
        if (c.rtc_follows) {
            EXPECT_EQ(rtc_time_fields(), (Fields{7, 30, 0}));
            EXPECT_EQ(rtc_date_fields(), (Fields{24, 12, 2026}));
        } else if (c.failure != &RecordingPlatform::rtc_missing) {
            EXPECT_EQ(rtc_time_fields(), (Fields{12, 5, 3}));
            EXPECT_EQ(recording.rtc_sets, 0);
        }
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
        {false,
         {-1, -1, -1},
         {1, 1, 2100},
         "vok: cannot set the system clock: 1/1/2100 is outside the years it can hold\n"},
        {false,
         {-1, -1, -1},
         {31, 12, 1979},
         "vok: cannot set the system clock: 31/12/1979 is outside the years it can hold\n"},
        {false,
         {-1, -1, -1},
         {1, 1, -32768},
         "vok: cannot set the system clock: 1/1/-32768 is outside the years it can hold\n"},
        {true, {24, 0, 0}, {-1, -1, -1}, "vok: cannot set the RTC: 24:00:00 is not a time of day\n"},
        // Refused whole, not cut to the byte a field holds (268 would be 12).
        {true, {268, 0, 0}, {-1, -1, -1}, "vok: cannot set the RTC: 268:00:00 is not a time of day\n"},
        {true, {12, 0, 0}, {30, 2, 2001}, "vok: cannot set the RTC: 30/2/2001 is not a date\n"},
        {true, {-1, -1, -1}, {1, 1, 10000}, "vok: cannot set the RTC: 1/1/10000 is outside the years it can hold\n"},
        {true, {-1, -1, -1}, {1, 1, -1}, "vok: cannot set the RTC: 1/1/-1 is outside the years it can hold\n"},
    };
    for (const Case& c : cases) {
        reset_recording();
        place_both();
        const auto before = clock_records();
        try {
            (c.rtc ? rtc_clock : system_clock).write_both(c.time, c.date);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const FatalError& error) {
            EXPECT_EQ(error.message, c.message);
        }
        EXPECT_EQ(clock_records(), before) << c.message;
    }
}

TEST_F(ClockSourceTest, WriteRtcClockSkipsRecordsNotGiven) {
    put_rtc_time(9, 5, 3);
    put_rtc_date(2001, 10, 9);
    recording.system_time = LocalTimeFields{0, 0, 0, 0};
    recording.system_date = LocalDateFields{2010, 1, 1, 0};
    write_rtc_clock({-1, -1, -1}, {5, 6, 1999});
    EXPECT_EQ(rtc_date_fields(), (Fields{5, 6, 1999}));
    EXPECT_EQ(rtc_time_fields(), (Fields{9, 5, 3}));
    EXPECT_EQ(recording.rtc_sets, 1);
    write_rtc_clock({12, 0, 0}, {-1, 7, 2000});
    EXPECT_EQ(rtc_time_fields(), (Fields{12, 0, 0}));
    EXPECT_EQ(rtc_date_fields(), (Fields{5, 6, 1999}));
    EXPECT_EQ(recording.rtc_sets, 2);
    // The system clock is another clock.
    EXPECT_EQ(system_date_fields(), (Fields{1, 1, 2010}));
    EXPECT_EQ(recording.system_sets, 0);
}

TEST_F(ClockSourceTest, WaitRtcSecondReturnsTheNextSecond) {
    put_rtc_time(10, 15, 59);
    TimeOfDay time{};
    wait_rtc_second(&time);
    EXPECT_EQ((Fields{time.hour, time.minute, time.second}), (Fields{10, 16, 0}));
    // The RTC changed before the wait's limit: no stopped clock is reported.
    EXPECT_LT(monotonic_ms(), 1500);
}

// A busy machine leaves the edges in doubt: up to three seconds are met and
// the narrowest counts, with the date of that second even when a later one
// met lies past midnight.
TEST_F(ClockSourceTest, WaitRtcSecondKeepsTheNarrowestSecondWithItsDate) {
    struct Case {
        std::vector<std::int64_t> waits_ns;
        Fields time;
        Fields date;
    };
    const Case cases[] = {
        {{5'000'000, 8'000'000, 8'000'000}, {23, 59, 59}, {31, 12, 2029}},
        {{8'000'000, 5'000'000, 8'000'000}, {0, 0, 0}, {1, 1, 2030}},
        {{8'000'000, 8'000'000, 5'000'000}, {0, 0, 1}, {1, 1, 2030}},
        // Known well enough at once: one second is met.
        {{2'000'000, 1'000'000, 1'000'000}, {23, 59, 59}, {31, 12, 2029}},
    };
    for (const Case& c : cases) {
        reset_recording();
        put_rtc_time(23, 59, 58);
        put_rtc_date(2029, 12, 31);
        recording.rtc_update_waits_ns = c.waits_ns;
        TimeOfDay time{};
        CalendarDate date{};
        wait_rtc_second(&time, &date);
        EXPECT_EQ((Fields{time.hour, time.minute, time.second}), c.time);
        EXPECT_EQ((Fields{date.day, date.month, date.year}), c.date);
    }
    EXPECT_EQ(recording.rtc_update_waits_ns.size(), 2u) << "a well-placed edge is met once";
}

// The host's failures, each with what the user is told.
TEST_F(ClockSourceTest, HostFailuresAreFatal) {
    struct Case {
        bool RecordingPlatform::*failure;
        void (*operation)();
        const char* message;
    };
    const Case cases[] = {
        {&RecordingPlatform::rtc_stopped,
         [] {
             TimeOfDay time{};
             wait_rtc_second(&time);
         },
         "vok: cannot read the RTC: its seconds did not change for 1.5 seconds\n"},
        {&RecordingPlatform::rtc_missing,
         [] {
             TimeOfDay time{};
             read_rtc_time(&time);
         },
         "vok: cannot read the RTC: no RTC device (tried /dev/rtc and /dev/rtc0)\n"},
        {&RecordingPlatform::sets_denied,
         [] {
             set_system_time({12, 0, 0});
         },
         "vok: cannot set the system clock: Operation not permitted\n"},
        {&RecordingPlatform::sets_denied,
         [] {
             write_rtc_clock({12, 0, 0}, {-1, -1, -1});
         },
         "vok: cannot set the RTC: Operation not permitted\n"},
    };
    for (const Case& c : cases) {
        reset_recording();
        put_rtc_time(10, 15, 59);
        recording.*c.failure = true;
        try {
            c.operation();
            ADD_FAILURE() << "a failure of the host must not pass for success: " << c.message;
        } catch (const FatalError& error) {
            EXPECT_EQ(error.message, c.message);
        }
        // Nothing was set, and the stopped RTC still shows the second it
        // stopped at.
        EXPECT_EQ(rtc_time_fields(), (Fields{10, 15, 59})) << c.message;
        EXPECT_EQ(recording.system_sets + recording.rtc_sets, 0) << c.message;
    }
    // A stopped RTC is waited for as long as the limit and no longer, on
    // the fake clock.
    reset_recording();
    recording.rtc_stopped = true;
    TimeOfDay time{};
    EXPECT_THROW(wait_rtc_second(&time), FatalError);
    EXPECT_EQ(monotonic_ms(), 1500);
    // A value not given never reaches the host.
    reset_recording();
    recording.sets_denied = true;
    EXPECT_NO_THROW(set_system_time({-1, -1, -1}));
    EXPECT_EQ(recording.system_sets, 0);
}

}  // namespace
