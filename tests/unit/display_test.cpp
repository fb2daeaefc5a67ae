// The one-line display formats, printed to a captured standard output.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <set>
#include <string>

#include "cli/display.h"
#include "clock/clock_source.h"
#include "options.h"

namespace {

// Runs the given callable with standard output redirected and returns what it wrote. The flush
// happens while the redirection is still in place, so text held in the stdio buffer lands in this
// capture and not in the next one. Captures do not nest, so the callable must not call this
// itself.
std::string printed(const std::function<void()>& print) {
    testing::internal::CaptureStdout();
    print();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// The casts are needed because brace initialisation rejects narrowing an int variable to the
// 16-bit fields. They also let the loops below pass plain ints, out-of-range ones included.
std::string approximate(int hour, int minute, int second) {
    TimeOfDay time{static_cast<std::int16_t>(hour), static_cast<std::int16_t>(minute),
                   static_cast<std::int16_t>(second)};
    return printed([&] { show_approximate_time(time); });
}

// The first and the last second of every band, in the afternoon, so that
// the hour is taken past 12 too.
TEST(ApproximateTime, EveryBandFromItsFirstSecondToItsLast) {
    // Both ends belong to the band, and each band starts one second after the one before it ends,
    // so the table covers the hour from 0:00 to 59:59 without a gap.
    struct Band {
        int first_minute, first_second, last_minute, last_second;
        const char* words;
    };
    const Band bands[] = {
        {0, 0, 2, 29, "Three o'clock.\n"},        {2, 30, 7, 29, "Five past three.\n"},
        {7, 30, 12, 29, "Ten past three.\n"},     {12, 30, 17, 29, "Quarter past three.\n"},
        {17, 30, 22, 29, "Twenty past three.\n"}, {22, 30, 27, 29, "Twenty-five past three.\n"},
        {27, 30, 32, 29, "Half past three.\n"},   {32, 30, 37, 29, "Twenty-five to four.\n"},
        {37, 30, 42, 29, "Twenty to four.\n"},    {42, 30, 47, 29, "Quarter to four.\n"},
        {47, 30, 52, 29, "Ten to four.\n"},       {52, 30, 57, 29, "Five to four.\n"},
        {57, 30, 59, 59, "Four o'clock.\n"},
    };
    // Hours 15 and 3 must give the same words. From 32:30 on the words count towards the next
    // hour, so 15:32:29 is still "Half past three" while 15:32:30 is "Twenty-five to four".
    for (const Band& band : bands) {
        EXPECT_EQ(approximate(15, band.first_minute, band.first_second), band.words)
            << band.first_minute << ":" << band.first_second;
        EXPECT_EQ(approximate(15, band.last_minute, band.last_second), band.words)
            << band.last_minute << ":" << band.last_second;
        EXPECT_EQ(approximate(3, band.first_minute, band.first_second), band.words) << "morning";
    }
}

// Twelve is hour word 0: midnight and noon, and the hour after eleven.
TEST(ApproximateTime, AroundTwelve) {
    struct Case {
        int hour, minute, second;
        const char* words;
    };
    // The next hour has to wrap as well as the current one: 23:58:00 rounds up to hour 24, which
    // must read as twelve, and 12:45:00 counts towards one, not thirteen.
    const Case cases[] = {
        {0, 0, 0, "Twelve o'clock.\n"},      {0, 10, 0, "Ten past twelve.\n"},
        {12, 0, 0, "Twelve o'clock.\n"},     {12, 2, 29, "Twelve o'clock.\n"},
        {12, 45, 0, "Quarter to one.\n"},    {11, 35, 0, "Twenty-five to twelve.\n"},
        {11, 57, 30, "Twelve o'clock.\n"},   {23, 58, 0, "Twelve o'clock.\n"},
        {23, 59, 59, "Twelve o'clock.\n"},   {23, 32, 30, "Twenty-five to twelve.\n"},
        {11, 32, 29, "Half past eleven.\n"}, {13, 0, 0, "One o'clock.\n"},
        {22, 30, 0, "Half past ten.\n"},     {20, 15, 0, "Quarter past eight.\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(approximate(c.hour, c.minute, c.second), c.words) << c.hour << ":" << c.minute << ":" << c.second;
    }
}

// Only a broken RTC gives such values (a field of 165, say); the words
// are open, but they come from the tables (the sanitizer build sees any
// look-up outside them) and make one line.
TEST(ApproximateTime, ValuesBeyondTheClockStayInsideTheTables) {
    for (int hour : {24, 25, 99, 165}) {
        for (int minute : {60, 99, 165}) {
            std::string line = approximate(hour, minute, 165);
            // An assertion that stops the test, because on a line shorter than two characters the
            // subtraction below would wrap round and substr would throw.
            ASSERT_GE(line.size(), 3u);
            EXPECT_EQ(line.substr(line.size() - 2), ".\n") << hour << ":" << minute;
        }
    }
}

// Every day of a year against the English rule, written independently:
// 11th, 12th and 13th of every hundred, else by the last digit.
TEST(OrdinalSuffix, EveryDayOfTheYear) {
    for (int n = 1; n <= 366; ++n) {
        // The last two digits are tested before the last one: 112 leaves 12 and keeps "th", while
        // 121 leaves 21, falls through to the digit 1 and takes "st".
        int last_two = n % 100;
        const char* expected = "th";
        if (last_two < 11 || last_two > 13) {
            switch (n % 10) {
                case 1: expected = "st"; break;
                case 2: expected = "nd"; break;
                case 3: expected = "rd"; break;
                default: break;
            }
        }
        ASSERT_STREQ(ordinal_suffix(n), expected) << n;
    }
    // Answers written out by hand, so they hold even if the rule computed in the loop above were
    // wrong.
    const std::pair<int, const char*> named[] = {{1, "st"},   {2, "nd"},   {3, "rd"},   {4, "th"},   {11, "th"},
                                                 {12, "th"},  {13, "th"},  {21, "st"},  {22, "nd"},  {23, "rd"},
                                                 {100, "th"}, {101, "st"}, {111, "th"}, {112, "th"}, {113, "th"},
                                                 {121, "st"}, {282, "nd"}, {366, "th"}};
    for (auto [n, suffix] : named) EXPECT_STREQ(ordinal_suffix(n), suffix) << n;
}

TEST(OrdinalSuffix, DaysBelowOneStayInsideTheTable) {
    // Held as std::string so that the look-up compares the text and not the pointers
    // ordinal_suffix returns.
    const std::set<std::string> suffixes{"th", "st", "nd", "rd"};
    // In C++ a remainder takes the sign of the dividend, so -11 % 100 is -11 and -1 % 10 is -1;
    // used as an index unchanged, either would fall before the start of a table. Which suffix
    // comes back is left open.
    for (int n : {0, -1, -2, -3, -11, -21, -32768, 2'147'483'647}) EXPECT_TRUE(suffixes.count(ordinal_suffix(n))) << n;
}

// show_day_of_year reads the date itself, from whatever source it is given.
CalendarDate fake_date;
// The lambdas look at fake_date when they are called, not when the source is built, so a test
// chooses the date by assigning it beforehand. The last one, which takes the values to write,
// discards them.
const ClockSource fake_source{
    [](TimeOfDay* time) {
        *time = {9, 5, 3};
    },
    [](CalendarDate* date) { *date = fake_date; },
    [](TimeOfDay* time, CalendarDate* date) {
        *time = {9, 5, 3};
        *date = fake_date;
    },
    [](const TimeOfDay&, const CalendarDate&) {},
};

class DayOfYearTest : public testing::Test {
protected:
    // options is a global shared with the other tests in the program, so a brief level left set
    // here would carry over into them.
    void TearDown() override { options = Options{}; }

    // The date and the brief level must be in place before the call, since show_day_of_year takes
    // both from globals. The record starts at -1 in each field, so the comparison passes only if
    // the call filled it in.
    std::string day_of_year(CalendarDate date, int brief) {
        fake_date = date;
        options.brief = static_cast<std::int16_t>(brief);
        CalendarDate read{-1, -1, -1};
        std::string line = printed([&] { show_day_of_year(fake_source, &read); });
        // The date read is the run's working record afterwards.
        EXPECT_EQ((std::array{read.day, read.month, read.year}), (std::array{date.day, date.month, date.year}));
        return line;
    }
};

TEST_F(DayOfYearTest, FullBriefAndConcise) {
    struct Case {
        CalendarDate date;
        int brief;
        const char* line;
    };
    // Level 0 gives the sentence, 1 the short form, 2 and 3 the bare number. 9 October 2001 is 273
    // days up to the end of September plus 9, so 282. The last day of 2000 is the 366th but that
    // of 2100 the 365th, as a century year is a leap year only when 400 divides it.
    const Case cases[] = {
        {{1, 1, 2001}, 0, "1 January is the 1st day of 2001.\n"},
        {{9, 10, 2001}, 0, "9 October is the 282nd day of 2001.\n"},
        {{31, 12, 2000}, 0, "31 December is the 366th day of 2000.\n"},
        {{31, 12, 2001}, 0, "31 December is the 365th day of 2001.\n"},
        {{29, 2, 2004}, 0, "29 February is the 60th day of 2004.\n"},
        {{1, 3, 2004}, 0, "1 March is the 61st day of 2004.\n"},
        {{1, 3, 2001}, 0, "1 March is the 60th day of 2001.\n"},
        {{31, 12, 2100}, 0, "31 December is the 365th day of 2100.\n"},
        {{23, 1, 1980}, 0, "23 January is the 23rd day of 1980.\n"},
        {{9, 10, 2001}, 1, "Day 282, Year 2001.\n"},
        {{31, 12, 2000}, 1, "Day 366, Year 2000.\n"},
        {{9, 10, 2001}, 2, "282\n"},
        {{1, 1, 2001}, 3, "1\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(day_of_year(c.date, c.brief), c.line) << c.line;
}

// A failed RTC read can give a month of 0 or 165 and a day of 0.
TEST_F(DayOfYearTest, DatesBeyondTheCalendarStayInsideTheTables) {
    // Only the shape of the line is checked, as neither the month's name nor the day number is
    // settled for these dates.
    for (CalendarDate date : {CalendarDate{1, 0, 2001}, CalendarDate{1, 13, 2001}, CalendarDate{165, 165, 16665},
                              CalendarDate{0, 1, 2001}}) {
        std::string line = day_of_year(date, 0);
        EXPECT_NE(line.find(" is the "), std::string::npos) << line;
        EXPECT_EQ(line.back(), '\n');
    }
    // January is a real month with no days before it, so here the whole line can be fixed: 0 + 0
    // gives 0.
    EXPECT_EQ(day_of_year({0, 1, 2001}, 0), "0 January is the 0th day of 2001.\n");
}

TEST(OneLineFormats, BriefAndConcise) {
    struct Case {
        TimeOfDay time;
        CalendarDate date;
        const char* brief;
        const char* concise;
    };
    // The brief form pads minutes, seconds and the two-digit year but not the hour, day or month,
    // so 2000 prints as 00. The concise form is always fourteen digits, year first, with every
    // field padded.
    const Case cases[] = {
        {{9, 5, 3}, {9, 10, 2001}, "9:05:03 9/10/01\n", "20011009090503\n"},
        {{23, 59, 59}, {31, 12, 1999}, "23:59:59 31/12/99\n", "19991231235959\n"},
        {{0, 0, 0}, {1, 1, 2000}, "0:00:00 1/1/00\n", "20000101000000\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(printed([&] { show_brief_line(c.time, c.date); }), c.brief);
        EXPECT_EQ(printed([&] { show_concise_line(c.time, c.date); }), c.concise);
    }
}

TEST(OneLineFormats, DateTimeLineNamesStayInsideTheTables) {
    // The weekday printed comes from this global and not from the date passed in, which is why it
    // stays Tuesday below even when the month is 165.
    last_weekday = 2;
    EXPECT_EQ(printed([] { show_date_time_line({9, 5, 3}, {9, 10, 2001}); }), " 9:05:03  Tuesday, 9 October, 2001\n");
    for (int month : {0, 13, 165}) {
        CalendarDate date{9, static_cast<std::int16_t>(month), 2001};
        std::string line = printed([&] { show_date_time_line({9, 5, 3}, date); });
        // The first 19 characters run up to the space after "Tuesday,"; what follows depends on
        // the month and is left open.
        EXPECT_EQ(line.substr(0, 19), " 9:05:03  Tuesday, ") << line;
    }
    // Put back so that later tests do not start with this weekday. The checks above are EXPECTs,
    // which do not leave the test on failure, so this line is still reached.
    last_weekday = 0;
}

}  // namespace
