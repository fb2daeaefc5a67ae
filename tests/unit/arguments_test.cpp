#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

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
    recording.system_date = LocalDateFields{2031, 4, 17, 0};
    TimeOfDay time{-1, -1, -1};
    CalendarDate date{-1, -1, -1};
    parse_date_time_argument("9", &time, &date);
    EXPECT_EQ((Fields{date.day, date.month, date.year}), (Fields{9, 4, 2031}));
    EXPECT_GE(recording.system_date_reads, 1);
}

// The forms the reading documents, and the text around them that cannot
// change what they mean, pass the check; the reading above gives them.
TEST(UnreadTextTest, TheFormsVokReadsPass) {
    const char* const forms[] = {
        "12:",     "12::30", "12:30.45", "9.10.01", "9-10-2001", "9/10/",  "12",     "7:5",      "23:59:59",  "12:30:",
        "1/1/100", "2/",     "9/10",     "9/10/01", "",          " 12:30", "12: 30", "25:61:99", "9.10-2001", "65535",
    };
    for (const char* form : forms) {
        UnreadText unread{nullptr, nullptr};
        EXPECT_FALSE(find_unread_text(form, &unread)) << '"' << form << "\": " << (unread.kind ? unread.kind : "");
    }
}

// Text the reading would pass over in silence is found, named from where
// it begins, and said what it is: each of these read as a time or date
// other than the one meant, as a success.
TEST(UnreadTextTest, TextTheReadingWouldPassOverIsNamed) {
    struct Case {
        const char* text;
        const char* named;
        const char* kind;
    };
    const Case cases[] = {
        {"2:30pm", "pm", "a letter"},
        {"12:30Z", "Z", "a letter"},
        {"12:30 pm", "pm", "a letter"},
        {"12h30", "h30", "a letter"},
        {"5jan", "jan", "a letter"},
        {"abc", "abc", "a letter"},
        {"12:30+01:00", "+01:00", "a sign or time zone after the time"},
        {"12:30:00-05:00", "-05:00", "a sign or time zone after the time"},
        {"12:30-05", "-05", "a sign or time zone after the time"},
        {"12:30:00 05/02/2027", "05/02/2027", "a second time or date"},
        {"9/10 12:30", "12:30", "a second time or date"},
        {"12 9/10", "9/10", "a second time or date"},
        {"12:30 ", " ", "a blank"},
        {"9/10 ", " ", "a blank"},
        {"1/2/3/4/5", "/4/5", "more numbers than a date has"},
        {"1/1/2001-5", "-5", "more numbers than a date has"},
        {"12:30:00.5", ".5", "more numbers than a time has"},
        {"12:30:00:00", ":00", "more numbers than a time has"},
        {"1/1/-5", "-5", "a sign"},
        {"5/-1", "-1", "a sign"},
        {"12:-30", "-30", "a sign"},
        {"+12:30", "+12:30", "a sign"},
        {"9--10", "-10", "a sign"},
        {"9,10,2001", ",10,2001", "a character that is no separator"},
        {"12:30/45", "/45", "a character that is no separator"},
        {"\xff\xfe:\x80", "\xff\xfe:\x80", "a character that is no separator"},
    };
    for (const Case& c : cases) {
        UnreadText unread{nullptr, nullptr};
        ASSERT_TRUE(find_unread_text(c.text, &unread)) << '"' << c.text << '"';
        EXPECT_STREQ(unread.at, c.named) << '"' << c.text << '"';
        EXPECT_GE(unread.at, c.text) << '"' << c.text << "\": not a part of it";
        EXPECT_STREQ(unread.kind, c.kind) << '"' << c.text << '"';
    }
}

TEST(UnreadTextTest, TheMessageNamesTheArgumentAndHowVokReads) {
    UnreadText unread{nullptr, nullptr};
    const char* text = "2:30pm";
    ASSERT_TRUE(find_unread_text(text, &unread));
    EXPECT_EQ(unread_text_message(text, unread),
              "vok: cannot read \"2:30pm\": it holds a letter (\"pm\"); a time is read as hh:mm:ss on the 24-hour "
              "clock, a date as day/month/year\n");
    // A control character is shown, not sent to the terminal.
    text = "12:30\x1b[2J";
    ASSERT_TRUE(find_unread_text(text, &unread));
    EXPECT_EQ(unread_text_message(text, unread).substr(0, 32), "vok: cannot read \"12:30\\033[2J\":");
}

}  // namespace
