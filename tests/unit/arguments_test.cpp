#include <gtest/gtest.h>

#include <array>

#include "cli/date_time_argument.h"
#include "recording_platform.h"

namespace {

// The system date is read for a date without a year; the in-memory
// platform's system clock shows 22 December 2026 after reset_recording, so
// that "current" is a known value.
class ArgumentTest : public testing::Test {
protected:
    void SetUp() override { reset_recording(); }
};

using Fields = std::array<std::int16_t, 3>;

struct Case {
    const char* text;
    bool is_time;
    Fields fields;  // hour, minute, second or day, month, year
};

const Case cases[] = {
    {"12:", true, {12, 0, 0}},
    {"7:5", true, {7, 5, 0}},
    {"23:59:59", true, {23, 59, 59}},
    {"12:30:", true, {12, 30, 0}},
    {"12::30", true, {12, 0, 30}},
    {"12:30.45", true, {12, 30, 45}},
    {"25:61:99", true, {25, 61, 99}},
    {" +9:-5", true, {9, -5, 0}},
    {"12", false, {12, 12, 2026}},
    {"9/10", false, {9, 10, 2026}},
    {"9/10/01", false, {9, 10, 2001}},
    {"9.10.01", false, {9, 10, 2001}},
    {"9-10-2001", false, {9, 10, 2001}},
    {"1/1/79", false, {1, 1, 2079}},
    {"1/1/80", false, {1, 1, 1980}},
    {"1/1/99", false, {1, 1, 1999}},
    {"1/1/2000", false, {1, 1, 2000}},
    {"1/1/100", false, {1, 1, 100}},
    {"9/10/", false, {9, 10, 2000}},
    {"2/", false, {2, 0, 2026}},
    {"abc", false, {0, 0, 2000}},
    {"x", false, {0, 0, 2026}},
    {"", false, {0, 12, 2026}},
    {"1/1/-5", false, {1, 1, 1995}},
    // Numbers keep their low 16 bits; a huge one saturates and reads as -1.
    // A number given is never "not given", whatever it reads as: -1 stands
    // as given, and in the hour or day, where -1 says "not given", it is
    // held as given_as_minus_one.
    {"70000:1", true, {4464, 1, 0}},
    {"99999999999999999999:1", true, {given_as_minus_one, 1, 0}},
    {"65535:30", true, {given_as_minus_one, 30, 0}},
    {"12:65535:65535", true, {12, -1, -1}},
    {"65535", false, {given_as_minus_one, 12, 2026}},
    {"5/-1", false, {5, -1, 2026}},
    {"1/65535/2030", false, {1, -1, 2030}},
    {"1/1/65535", false, {1, 1, 1999}},  // -1 below 80: 1999, as 1/1/-1 is
    {"1/2/3/4/5", false, {1, 2, 2003}},
    {"\xff\xfe:\x80", false, {0, 0, 2000}},
};

TEST_F(ArgumentTest, EachFormFillsOneRecord) {
    for (const Case& c : cases) {
        TimeOfDay time{-1, -1, -1};
        CalendarDate date{-1, -1, -1};
        parse_date_time_argument(c.text, &time, &date);
        Fields got_time{time.hour, time.minute, time.second};
        Fields got_date{date.day, date.month, date.year};
        Fields untouched{-1, -1, -1};
        EXPECT_EQ(c.is_time ? got_time : got_date, c.fields) << '"' << c.text << '"';
        EXPECT_EQ(c.is_time ? got_date : got_time, untouched) << '"' << c.text << '"';
    }
}

TEST_F(ArgumentTest, LaterArgumentsReplaceEarlierOnes) {
    TimeOfDay time{-1, -1, -1};
    CalendarDate date{-1, -1, -1};
    parse_date_time_argument("10:20:30", &time, &date);
    parse_date_time_argument("11:", &time, &date);
    EXPECT_EQ((Fields{time.hour, time.minute, time.second}), (Fields{11, 0, 0}));
    parse_date_time_argument("9/10/01", &time, &date);
    parse_date_time_argument("3", &time, &date);
    EXPECT_EQ((Fields{date.day, date.month, date.year}), (Fields{3, 12, 2026}));
}

// The year and month that a date leaves out come from the system clock as
// it is now, not from a fixed value.
TEST_F(ArgumentTest, ADateWithoutAYearReadsTheSystemDate) {
    recording.system_date = DosDate{2031, 4, 17, 0};
    TimeOfDay time{-1, -1, -1};
    CalendarDate date{-1, -1, -1};
    parse_date_time_argument("9", &time, &date);
    EXPECT_EQ((Fields{date.day, date.month, date.year}), (Fields{9, 4, 2031}));
    EXPECT_GE(recording.system_date_reads, 1);
}

}  // namespace
