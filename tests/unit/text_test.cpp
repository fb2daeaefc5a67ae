// The text of moments and lengths of time, in both duration styles.
#include "calendar/text.h"

#include <gtest/gtest.h>

#include <climits>

#include "options.h"

namespace {

// The duration style follows the brief counter; every test leaves it as it
// found it.
class DurationText : public testing::Test {
protected:
    void TearDown() override { options.brief = 0; }

    static std::string in_style(std::int16_t brief, std::int32_t count) {
        options.brief = brief;
        return format_duration(count);
    }
};

struct DurationCase {
    std::int32_t count;
    const char* long_text;
    const char* concise_text;
};

// Every set of non-zero components, shown for 1 day, 2 hours, 3 minutes and
// 4 seconds, decides which separators the long style uses.
const DurationCase component_sets[] = {
    {86'400, "1 day", "1d"},
    {7'200, "2 hours", "2h"},
    {180, "3 minutes", "3m"},
    {4, "4 seconds", "4s"},
    {93'600, "1 day and 2 hours", "1d 2h"},
    {86'580, "1 day and 3 minutes", "1d 3m"},
    {86'404, "1 day and 4 seconds", "1d 4s"},
    {7'380, "2 hours and 3 minutes", "2h 3m"},
    {7'204, "2 hours and 4 seconds", "2h 4s"},
    {184, "3 minutes and 4 seconds", "3m 4s"},
    {93'780, "1 day, 2 hours and 3 minutes", "1d 2h 3m"},
    {93'604, "1 day, 2 hours and 4 seconds", "1d 2h 4s"},
    {86'584, "1 day, 3 minutes and 4 seconds", "1d 3m 4s"},
    {7'384, "2 hours, 3 minutes and 4 seconds", "2h 3m 4s"},
    {93'784, "1 day, 2 hours, 3 minutes and 4 seconds", "1d 2h 3m 4s"},
};

// Singular and plural, the unit edges, and the largest count.
const DurationCase edges[] = {
    {0, "less than a second", "less than a second"},
    {1, "1 second", "1s"},
    {-1, "1 second", "1s"},
    {59, "59 seconds", "59s"},
    {60, "1 minute", "1m"},
    {61, "1 minute and 1 second", "1m 1s"},
    {3'600, "1 hour", "1h"},
    {3'601, "1 hour and 1 second", "1h 1s"},
    {3'660, "1 hour and 1 minute", "1h 1m"},
    {7'205, "2 hours and 5 seconds", "2h 5s"},
    {-7'205, "2 hours and 5 seconds", "2h 5s"},
    {86'399, "23 hours, 59 minutes and 59 seconds", "23h 59m 59s"},
    {86'401, "1 day and 1 second", "1d 1s"},
    {90'061, "1 day, 1 hour, 1 minute and 1 second", "1d 1h 1m 1s"},
    {97'200, "1 day and 3 hours", "1d 3h"},
    {180'300, "2 days, 2 hours and 5 minutes", "2d 2h 5m"},
    {INT32_MAX, "24855 days, 3 hours, 14 minutes and 7 seconds", "24855d 3h 14m 7s"},
    // Longer than the 45 characters a fixed buffer would have held: whole.
    {86'436'610, "1000 days, 10 hours, 10 minutes and 10 seconds", "1000d 10h 10m 10s"},
    {864'036'610, "10000 days, 10 hours, 10 minutes and 10 seconds", "10000d 10h 10m 10s"},
    // No difference of two counts from 0 up gives it, but its magnitude is
    // one more than INT32_MAX's, not a negative number.
    {INT32_MIN, "24855 days, 3 hours, 14 minutes and 8 seconds", "24855d 3h 14m 8s"},
};

TEST_F(DurationText, EveryComponentSetInBothStyles) {
    for (const DurationCase& c : component_sets) {
        EXPECT_EQ(in_style(0, c.count), c.long_text) << c.count;
        EXPECT_EQ(in_style(1, c.count), c.concise_text) << c.count;
    }
}

TEST_F(DurationText, EdgesInBothStyles) {
    for (const DurationCase& c : edges) {
        EXPECT_EQ(in_style(0, c.count), c.long_text) << c.count;
        EXPECT_EQ(in_style(1, c.count), c.concise_text) << c.count;
    }
}

// Two or more b letters are as concise as one.
TEST_F(DurationText, AnyBriefCountIsConcise) {
    EXPECT_EQ(in_style(2, 93'784), "1d 2h 3m 4s");
    EXPECT_EQ(in_style(7, -61), "1m 1s");
}

struct TimestampCase {
    TimeOfDay time;
    CalendarDate date;
    const char* text;
};

TEST(TimestampText, DayFirstWithTwoDigitYear) {
    const TimestampCase cases[] = {
        {{0, 0, 0}, {1, 1, 1980}, "0:00:00 1/1/80"},
        {{12, 0, 0}, {14, 7, 1999}, "12:00:00 14/7/99"},
        {{9, 5, 3}, {5, 3, 2001}, "9:05:03 5/3/01"},
        {{9, 5, 3}, {7, 6, 2001}, "9:05:03 7/6/01"},
        {{23, 59, 59}, {31, 12, 2079}, "23:59:59 31/12/79"},
        {{12, 0, 0}, {1, 1, 2000}, "12:00:00 1/1/00"},
        // What from_seconds gives for counts before 1980: zero or negative
        // time fields, shown as they are.
        {{0, 0, -1}, {1, 1, 1980}, "0:00:-1 1/1/80"},
        {{-23, -59, -59}, {31, 12, 1979}, "-23:-59:-59 31/12/79"},
        // The widest 16-bit fields, far beyond 17 characters, are whole.
        {{-32768, -32768, -32768}, {-32768, -32768, -32768}, "-32768:-32768:-32768 -32768/-32768/-68"},
    };
    for (const TimestampCase& c : cases) EXPECT_EQ(format_timestamp(c.time, c.date), c.text) << c.text;
}

}  // namespace
