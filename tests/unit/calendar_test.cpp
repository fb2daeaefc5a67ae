/*
 * Checks the conversion between a calendar date with a time of day and a count of seconds from 1
 * January 1980, 00:00:00. Hand-written moments anchor the count first, since a round trip alone
 * would miss an error that both directions share. The sweep over the days then relies on the two
 * directions agreeing. The remaining tests cover counts below zero, fields beyond their ranges and
 * the year and month arithmetic. No state passes between the tests, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "calendar/calendar.h"

namespace {

struct Moment {
    CalendarDate date;
    TimeOfDay time;
    ClockSeconds count;
};

// Fixed points of the calendar, in both directions.
const Moment moments[] = {
    {{1, 1, 1980}, {0, 0, 0}, 0},
    {{29, 2, 1980}, {0, 0, 0}, 5'097'600},
    {{1, 3, 1980}, {0, 0, 0}, 5'184'000},
    {{31, 12, 1980}, {23, 59, 59}, 31'622'399},
    {{28, 2, 1981}, {23, 59, 59}, 36'719'999},
    {{1, 3, 1981}, {0, 0, 0}, 36'720'000},
    {{31, 12, 1999}, {23, 59, 59}, 631'151'999},
    {{1, 1, 2000}, {0, 0, 0}, 631'152'000},
    {{29, 2, 2000}, {12, 0, 0}, 636'292'800},
    {{19, 1, 2048}, {3, 14, 7}, 2'147'483'647},
};

TEST(Calendar, FixedMomentsConvertBothWays) {
    for (const Moment& m : moments) {
        EXPECT_EQ(to_seconds(m.date, m.time), m.count) << m.count;
        CalendarDate date{};
        TimeOfDay time{};
        from_seconds(m.count, &date, &time);
        EXPECT_EQ((std::array{date.day, date.month, date.year, time.hour, time.minute, time.second}),
                  (std::array{m.date.day, m.date.month, m.date.year, m.time.hour, m.time.minute, m.time.second}))
            << m.count;
    }
}

// Every day from 1980-01-01 to 2048-01-19, at a time that exercises all
// three time fields, goes to seconds and back unchanged.
TEST(Calendar, EveryDayOfTheCountRoundTrips) {
    for (DayNumber day = 0; day <= 24'855; ++day) {
        // The last day is cut short: 24'855 * 86'400 + 11'647 (03:14:07) is 2'147'483'647, the
        // largest signed 32-bit value, so a later time or day would not fit.
        ClockSeconds count = day == 24'855 ? last_clock_seconds : day * 86'400 + 3 * 3'600 + 14 * 60 + 7;
        CalendarDate date{};
        TimeOfDay time{};
        from_seconds(count, &date, &time);
        ASSERT_EQ(day_number(date), day);
        ASSERT_EQ(to_seconds(date, time), count);
        // The round trip cannot catch a day 0 or a month 13, because fields out of range still
        // count to the right number; these bounds do.
        ASSERT_GE(date.day, 1);
        ASSERT_LE(date.month, 12);
    }
}

TEST(Calendar, DayNumbersOutsideTheCount) {
    // Only the day number is checked here: 36'524 days are over 3'155 million seconds, more than a
    // signed 32-bit count holds.
    EXPECT_EQ(day_number({31, 12, 2079}), 36'524);
    EXPECT_EQ(day_number({1, 1, 2000}), 7'305);
    EXPECT_EQ(day_number({31, 12, 1979}), -1);
    EXPECT_EQ(day_number({1, 1, 1}), -722'814);
}

TEST(Calendar, NegativeCountsAreNotNormalised) {
    struct Case {
        ClockSeconds count;
        CalendarDate date;
        TimeOfDay time;
    };
    // Division truncates toward zero, so the remainder keeps the sign of the count: -86'401 is day
    // -1 with -1 second left, not day -2 at 23:59:59.
    const Case cases[] = {
        {-1, {1, 1, 1980}, {0, 0, -1}},
        {-86'400, {31, 12, 1979}, {0, 0, 0}},
        {-86'401, {31, 12, 1979}, {0, 0, -1}},
        {INT32_MIN, {14, 12, 1911}, {-3, -14, -8}},
    };
    for (const Case& c : cases) {
        CalendarDate date{};
        TimeOfDay time{};
        from_seconds(c.count, &date, &time);
        EXPECT_EQ((std::array{date.day, date.month, date.year, time.hour, time.minute, time.second}),
                  (std::array{c.date.day, c.date.month, c.date.year, c.time.hour, c.time.minute, c.time.second}))
            << c.count;
        EXPECT_EQ(to_seconds(date, time), c.count);
    }
}

TEST(Calendar, LeapYears) {
    const std::pair<std::int16_t, std::int16_t> cases[] = {{1900, 0}, {1980, 1}, {1981, 0}, {2000, 1},
                                                           {2100, 0}, {2400, 1}, {-4, 1}};
    // -4 reads as the unsigned year 65532, a leap year.
    for (auto [year, leap] : cases) EXPECT_EQ(is_leap_year(year), leap) << year;
}

TEST(Calendar, MonthStartsUseUnsignedSixteenBitDivision) {
    // From March on each start is two days more than in a common year (61, not 59), as if February
    // had 30 days; a day count built on these must take off two days, or one in a leap year.
    const std::int16_t expected[12] = {0, 31, 61, 92, 122, 153, 183, 214, 245, 275, 306, 336};
    for (std::int16_t month = 1; month <= 12; ++month) EXPECT_EQ(days_before_month(month), expected[month - 1]);
}

TEST(Calendar, DaysThroughYear) {
    const std::pair<std::int16_t, std::uint32_t> cases[] = {
        {0, 0}, {1, 365}, {4, 1'461}, {100, 36'524}, {400, 146'097}, {1979, 722'814}, {2000, 730'485}};
    for (auto [year, days] : cases) EXPECT_EQ(days_through_year(year), days) << year;
}

// Fields beyond their ranges count on: an hour of 24 is midnight of the next
// day, the 32nd of January is the 1st of February.
TEST(Calendar, FieldsOutOfRangeCountOn) {
    EXPECT_EQ(to_seconds({1, 1, 1980}, {24, 0, 0}), to_seconds({2, 1, 1980}, {0, 0, 0}));
    EXPECT_EQ(day_number({32, 1, 2001}), day_number({1, 2, 2001}));
}

}  // namespace
