// The run driver end to end: option letters, help texts, the exit code and
// the clock-setting steps, through vok-sim and its simulated clocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "harness.h"

namespace {

const char banner[] =
    "\n"
    "vok - date, time, real-time clock and drift calibration for Linux\n"
    "Version 1.0.0, released 22 December 2026\n"
    "See the manual page vok(1) and the README that comes with vok.\n"
    "\n";

const char usage[] =
    "vok [-abcytsknrmdvq] [-e?] [hh:[mm[:ss]]] [dd[/mm[/yy[yy]]]]\n"
    "\n"
    "<none>   display the time, day and date\n"
    "-a       display the approximate time\n"
    "-b[b]    display the date and time briefly [concisely]\n"
    "-c       display as a clock\n"
    "-y       display the current day of the year\n"
    "-t       use the real-time clock instead of the system\n"
    "-tt      display the difference between RTC and system times\n"
    "-s       set the system time/date from the real-time clock\n"
    "-k       set system time/date, keep the RTC as is\n"
    "-n       start a new calibration\n"
    "-r       take the given time/use the current system time as reference\n"
    "-m       monitor the time for external update\n"
    "-d       correct for drift\n"
    "-v       view calibration details\n"
    "-q       quiet, no display\n"
    "-e       select exit code (? for list)\n"
    "\n"
    "Notes: Hour is 24-hour format.\n"
    "       Two-digit year is assumed 1980 to 2079.\n"
    "       Missing minute or second defaults to zero.\n"
    "       Missing month or year defaults to current (system, not RTC).\n"
    "       Return value is in 10-minute intervals (midnight is 0, noon is 72).\n"
    "       Calibration/reference/monitor should not be done near midnight.\n";

const char exit_code_help[] =
    "Exit code character:\n"
    "\n"
    "h - hour (0..23)\n"
    "m - minute (0..59)\n"
    "s - second (0..59)\n"
    "D - day of week (0..6, 0 = Sunday)\n"
    "d - day of month (1..31)\n"
    "M - month (1..12)\n"
    "y - year (00..99)\n"
    "Y - century (19, 20)\n";

// Tuesday 9 October 2001, 9:05:03 on the system clock; the RTC 3 hours on.
const LocalMoment system_moment{2001, 10, 9, 9, 5, 3};
const LocalMoment rtc_moment{2001, 10, 9, 12, 5, 3};

class RunDriverTest : public testing::Test {
protected:
    void SetUp() override { write_file(sim.state(), system_at(system_moment) + rtc_at(rtc_moment)); }
    SimDirectory sim;
};

TEST_F(RunDriverTest, HelpTextsStopTheRunAt255) {
    struct Case {
        std::vector<std::string> arguments;
        std::string out;
        std::string err;
    };
    const std::string usage_text = std::string(banner) + usage;
    const std::string exit_text = std::string(banner) + exit_code_help;
    const Case cases[] = {
        {{"-x"}, usage_text, "vok: unknown option letter 'x' in \"-x\"\n"},
        {{"-X"}, usage_text, "vok: unknown option letter 'X' in \"-X\"\n"},
        {{"-a-b"}, usage_text, "vok: unknown option letter '-' in \"-a-b\"\n"},
        {{"-1"}, usage_text, "vok: unknown option letter '1' in \"-1\"\n"},
        {{"-1:00"}, usage_text, "vok: unknown option letter '1' in \"-1:00\"\n"},
        {{"-ab", "/z"}, usage_text, "vok: unknown option letter 'z' in \"/z\"\n"},
        // A long option: the letter after the dashes that vok does not know,
        // and the dash itself when there is none.
        {{"--utc"}, usage_text, "vok: unknown option letter 'u' in \"--utc\"\n"},
        {{"-q", "--tqx"}, usage_text, "vok: unknown option letter 'x' in \"--tqx\"\n"},
        {{"--ehx"}, usage_text, "vok: unknown option letter 'x' in \"--ehx\"\n"},
        {{"--tq"}, usage_text, "vok: unknown option letter '-' in \"--tq\"\n"},
        {{"--"}, usage_text, "vok: unknown option letter '-' in \"--\"\n"},
        // A letter outside ASCII is named whole; a control is shown, not sent.
        {{"-a\xc3\xbc"}, usage_text, "vok: unknown option letter '\xc3\xbc' in \"-a\xc3\xbc\"\n"},
        {{"-\x1b[2J"}, usage_text, "vok: unknown option letter '\\033' in \"-\\033[2J\"\n"},
        // '?' asks for the list rather than mistyping a letter.
        {{"12:00", "-k", "-?"}, usage_text, ""},
        {{"--?"}, usage_text, ""},
        {{"-e"}, exit_text, ""},
        {{"-e?"}, exit_text, ""},
        {{"-ex"}, exit_text, ""},
        {{"-E?"}, exit_text, ""},
        {{"-eh", "-ez"}, exit_text, ""},
        {{"-eH"}, exit_text, ""},
    };
    std::string state_before = read_file(sim.state());
    for (const Case& c : cases) {
        RunResult result = sim.run(c.arguments);
        EXPECT_EQ(result.code, 255) << c.arguments[0];
        EXPECT_EQ(result.out, c.out) << c.arguments[0];
        EXPECT_EQ(result.err, c.err) << c.arguments[0];
    }
    // None of them, "12:00 -k" included, touched a clock.
    EXPECT_EQ(read_file(sim.state()), state_before);
}

// On one pipe, as a user at a terminal reads it: the letter that went wrong
// first, then the list of options.
TEST_F(RunDriverTest, UnknownLetterComesBeforeTheUsageText) {
    RunResult result =
        run_program("/bin/sh", {"-c", "\"$0\" --utc 2>&1", sim.program()}, {"VOK_SIM_STATE=" + sim.state()});
    EXPECT_EQ(result.code, 255);
    EXPECT_EQ(result.out, "vok: unknown option letter 'u' in \"--utc\"\n" + std::string(banner) + usage);
}

TEST_F(RunDriverTest, DefaultLineAndExitCodes) {
    struct Case {
        std::vector<std::string> arguments;
        std::string out;
        int code;
    };
    const std::string line = " 9:05:03  Tuesday, 9 October, 2001\n";
    const Case cases[] = {
        {{}, line, 54},
        {{"-q"}, "", 54},
        {{"-Q"}, "", 54},
        {{"-eh"}, line, 9},
        {{"-em"}, line, 5},
        {{"-es"}, line, 3},
        {{"-eD"}, line, 2},
        {{"-ed"}, line, 9},
        {{"-eM"}, line, 10},
        {{"-ey"}, line, 1},
        {{"-eY"}, line, 20},
        {{"-ehq"}, "", 9},
        {{"-es", "-eM"}, line, 10},
        {{"-"}, line, 54},
        {{"/"}, line, 54},
        {{"/e/h"}, "", 255},
        // The RTC: display and exit code from it; "-t" is no action.
        {{"-t"}, "12:05:03  Tuesday, 9 October, 2001\n", 72},
        {{"-Teh", "-q"}, "", 12},
    };
    for (const Case& c : cases) {
        RunResult result = sim.run(c.arguments);
        std::string name = c.arguments.empty() ? "(none)" : c.arguments[0];
        if (c.code == 255) {
            // A selector that is not one: '/' after 'e' is not skipped.
            EXPECT_EQ(result.out, std::string(banner) + exit_code_help) << name;
        } else {
            EXPECT_EQ(result.out, c.out) << name;
        }
        EXPECT_EQ(result.code, c.code) << name;
        EXPECT_EQ(result.err, "") << name;
    }
}

TEST_F(RunDriverTest, MidnightAndLastMinuteExitCodes) {
    write_file(sim.state(), system_at({2001, 10, 9, 0, 0, 1}));
    EXPECT_EQ(sim.run({"-q"}).code, 0);
    write_file(sim.state(), system_at({2001, 10, 9, 12, 0, 1}));
    EXPECT_EQ(sim.run({"-q"}).code, 72);
    write_file(sim.state(), system_at({2001, 10, 9, 23, 59, 1}));
    EXPECT_EQ(sim.run({"-q"}).code, 143);
    write_file(sim.state(), system_at({1999, 1, 2, 23, 59, 1}));
    EXPECT_EQ(sim.run({"-q", "-eY"}).code, 19);
    EXPECT_EQ(sim.run({"-q", "-eD"}).code, 6);
}

TEST_F(RunDriverTest, GivenValuesWithoutActionsSetTheSelectedClock) {
    RunResult result = sim.run({"12:00", "1/2/2003"});
    EXPECT_EQ(result.out, "12:00:00  Saturday, 1 February, 2003\n");
    EXPECT_EQ(result.code, 72);
    LocalMoment now = system_now(sim.state());
    EXPECT_EQ((std::array{now.year, now.month, now.day, now.hour, now.minute}), (std::array{2003, 2, 1, 12, 0}));
    // The hundredths start at 10 after a time set.
    EXPECT_LT(now.millisecond, 300);

    // After -t the RTC is set and the system clock stays.
    write_file(sim.state(), system_at(system_moment) + rtc_at(rtc_moment));
    result = sim.run({"-t", "23:59:58"});
    EXPECT_EQ(result.out, "23:59:58  Tuesday, 9 October, 2001\n");
    LocalMoment rtc = rtc_now(sim.state());
    EXPECT_EQ((std::array{rtc.hour, rtc.minute, rtc.second}), (std::array{23, 59, 58}));
    EXPECT_EQ(system_now(sim.state()).hour, 9);
}

// A value whose first field reads as -1 was still given: it is refused as
// an hour or day out of range, and no clock changes.  (The other values
// given and refused are in refusal_test.cpp.)
TEST_F(RunDriverTest, ValuesReadingMinusOneAreGiven) {
    const std::string set = "vok: cannot set the system clock: ";
    // A sign is refused before any reading: -1 typed as such is no value.
    const std::string read = "vok: cannot read ";
    const std::string how = "; a time is read as hh:mm:ss on the 24-hour clock, a date as day/month/year";
    const std::pair<const char*, std::string> cases[] = {
        {"99999999999999999999",
         set + "\"99999999999999999999\" is not a date (read as -1/10/2001; dates are day/month/year)"},
        {"4294967296:30", set + "\"4294967296:30\" is not a time of day (read as -1:30:00)"},
        {" -1:30", read + "\" -1:30\": it holds a sign (\"-1:30\")" + how},
        {"65535:00", set + "\"65535:00\" is not a time of day (read as -1:00:00)"},
        {" -1/13/2001", read + "\" -1/13/2001\": it holds a sign (\"-1/13/2001\")" + how},
    };
    for (const auto& [argument, err] : cases) {
        std::string before = read_file(sim.state());
        RunResult result = sim.run({argument});
        EXPECT_EQ(result.code, 255) << argument;
        EXPECT_EQ(result.err, err + "\n") << argument;
        EXPECT_EQ(result.out, "") << argument;
        EXPECT_EQ(read_file(sim.state()), before) << argument;
    }
}

TEST_F(RunDriverTest, KeepRtcNeedsAValue) {
    RunResult result = sim.run({"-k"});
    EXPECT_EQ(result.code, 255);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "It would help to specify a time and/or date.\n");
}

// The RTC line of the state file, which a run that keeps the RTC must leave
// byte for byte.
std::string rtc_line(const std::string& state) {
    std::string text = read_file(state);
    std::size_t at = text.find("rtc_offset_ns=");
    return at == std::string::npos ? "" : text.substr(at, text.find('\n', at) - at);
}

TEST_F(RunDriverTest, KeepRtcSetsTheSystemClockAndLeavesTheRtc) {
    std::string rtc_before = rtc_line(sim.state());
    RunResult result = sim.run({"-k", "12:00"});
    EXPECT_EQ(result.code, 72);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "12:00:00  Tuesday, 9 October, 2001\n");
    LocalMoment now = system_now(sim.state());
    EXPECT_EQ((std::array{now.year, now.month, now.day, now.hour, now.minute}), (std::array{2001, 10, 9, 12, 0}));
    EXPECT_EQ(rtc_line(sim.state()), rtc_before);
}

// Every set of the system clock but -k and -s takes the RTC along to the
// same moment, in the same rewrite of the clocks.
TEST_F(RunDriverTest, PlainSetsTakeTheRtcAlong) {
    struct Case {
        std::vector<std::string> arguments;
        bool calibrated;  // a calibration file beside the program first
    };
    const Case cases[] = {
        {{"12:30"}, false},       {{"24/12/2001"}, false},    {{"12:30", "1/1/2002"}, false},
        {{"-n", "12:00"}, false}, {{"-r", "12:00:00"}, true}, {{"-d"}, true},
    };
    for (const Case& c : cases) {
        write_file(sim.state(), system_at(system_moment) + rtc_at(rtc_moment));
        std::filesystem::remove(sim.calibration());
        // A calibration started a day and an hour ago, 5 s of error booked.
        if (c.calibrated) write_file(sim.calibration(), calibration_bytes(687085503 - 90000, -5, 86400));
        RunResult result = sim.run(c.arguments);
        EXPECT_EQ(result.err, "") << c.arguments[0];
        EXPECT_NE(state_value(sim.state(), "system_offset_ns"), epoch_of(system_moment) - host_now_ns())
            << c.arguments[0];
        EXPECT_EQ(state_value(sim.state(), "rtc_offset_ns"), state_value(sim.state(), "system_offset_ns"))
            << c.arguments[0];
    }
    // -s sets the system clock from the RTC and writes nothing to it.
    write_file(sim.state(), system_at(system_moment) + rtc_at(rtc_moment));
    std::string rtc_before = rtc_line(sim.state());
    EXPECT_EQ(sim.run({"-s"}).err, "");
    EXPECT_EQ(rtc_line(sim.state()), rtc_before);
}

// An RTC that cannot follow leaves the system clock set and says why; a
// machine without an RTC has nothing to say.  One that another process
// holds is waited for first, 10 s, as a locked calibration file is.
TEST_F(RunDriverTest, AnRtcThatCannotFollowIsReported) {
    // The calibration books the set the system clock made, whatever the RTC
    // did; run beside the cases, since its RTC, too, is waited for.
    SimDirectory other;
    write_file(other.state(), system_at(system_moment) + rtc_at(rtc_moment) + "rtc_busy=1\n");
    RunResult booked;
    std::thread booking([&] { booked = other.run({"-n", "12:00"}); });
    struct Case {
        const char* rtc_state;
        std::vector<std::string> arguments;
        const char* err;
        int code;
    };
    const Case cases[] = {
        {"rtc_busy=1\n",
         {"12:30"},
         "vok: set the system clock, but not the RTC: still held by another process after 10 seconds\n",
         255},
        {"rtc_last_year=2001\n",
         {"1/1/2002"},
         "vok: set the system clock, but not the RTC: 1/1/2002 is outside the years it can hold\n",
         255},
        {"rtc_missing=1\n", {"12:30"}, "", 75},
    };
    for (const Case& c : cases) {
        write_file(sim.state(), system_at(system_moment) + rtc_at(rtc_moment) + c.rtc_state);
        std::string rtc_before = rtc_line(sim.state());
        auto began = std::chrono::steady_clock::now();
        RunResult result = sim.run(c.arguments);
        if (std::strstr(c.rtc_state, "busy") != nullptr) {
            EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(10))
                << "the RTC was not waited for";
        }
        EXPECT_EQ(result.err, c.err) << c.rtc_state;
        EXPECT_EQ(result.code, c.code) << c.rtc_state;
        EXPECT_EQ(result.out, c.code == 255 ? "" : "12:30:00  Tuesday, 9 October, 2001\n") << c.rtc_state;
        EXPECT_NE(system_now(sim.state()).hour * 100 + system_now(sim.state()).day, 9 * 100 + 9) << c.rtc_state;
        EXPECT_EQ(rtc_line(sim.state()), rtc_before) << c.rtc_state;
    }
    booking.join();
    EXPECT_EQ(booked.code, 255);
    EXPECT_EQ(booked.err,
              "vok: set the system clock, but not the RTC: still held by another process after 10 seconds\n");
    ASSERT_TRUE(std::filesystem::exists(other.calibration()));
    EXPECT_EQ(read_file(other.calibration()).substr(0, 12), calibration_bytes(687096000, 0, 0));
}

// Another process holds the RTC for a while (another vok following its own
// set, hwclock): the run waits for it and then sets or reads the RTC as if
// it had been free, so that two sets made at once both land.  The state
// file lets the RTC go half a second after the system clock was set (or
// the run began, for a run that only reads the RTC).
TEST_F(RunDriverTest, AnRtcHeldForAWhileIsWaitedFor) {
    const struct {
        std::vector<std::string> arguments;
        bool sets_system;
        const char* out;
        int code;
    } cases[] = {
        {{"12:30"}, true, "12:30:00  Tuesday, 9 October, 2001\n", 75},
        {{"-n", "12:00"}, true, "Calibration started 12:00:00 9/10/01.\n", 72},
        // The RTC runs on while it is held: 12:05:03.5 and half a second or more.
        {{"-t"}, false, "12:05:0", 72},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(sim.calibration());
        const std::string held = system_at(system_moment) + rtc_at(rtc_moment) + "rtc_busy=1\n";
        write_file(sim.state(), held);
        std::thread releaser([&] {
            for (int tries = 0; c.sets_system && read_file(sim.state()) == held && tries < 1000; ++tries) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            std::string text = read_file(sim.state());
            text.erase(text.find("rtc_busy=1\n"), std::strlen("rtc_busy=1\n"));
            std::string temporary = sim.state() + ".release";
            write_file(temporary, text);
            std::rename(temporary.c_str(), sim.state().c_str());
        });
        RunResult result = sim.run(c.arguments);
        releaser.join();
        EXPECT_EQ(result.err, "") << c.arguments[0];
        EXPECT_EQ(result.code, c.code) << c.arguments[0];
        EXPECT_EQ(result.out.substr(0, std::strlen(c.out)), c.out) << c.arguments[0];
        if (c.sets_system) {
            EXPECT_EQ(state_value(sim.state(), "rtc_offset_ns"), state_value(sim.state(), "system_offset_ns"))
                << c.arguments[0] << ": the RTC did not follow";
        }
    }
}

TEST_F(RunDriverTest, SetFromRtcIgnoresGivenValues) {
    RunResult result = sim.run({"-s", "10:00"});
    EXPECT_EQ(result.code, 72);
    EXPECT_EQ(result.out.substr(0, 7), "12:05:0") << result.out;
    double gap =
        static_cast<double>(state_value(sim.state(), "system_offset_ns") - state_value(sim.state(), "rtc_offset_ns")) /
        1e9;
    // The system clock starts the RTC's second 10 hundredths in.
    EXPECT_NEAR(gap, 0.10, 0.05);
}

// The comparison reports the RTC against the system clock to the hundredth;
// the simulated clocks are placed 1.20 s, a minute and across midnight apart.
// The four lines compare times of day only; a fifth says when the dates
// differ, as they do across midnight and for an RTC years behind.
TEST_F(RunDriverTest, RtcComparison) {
    struct Case {
        LocalMoment rtc, system;
        const char* rtc_line;
        const char* word;
        double seconds;
        const char* date_line;  // after the report; "" when the dates agree
    };
    const Case cases[] = {
        {{2001, 10, 9, 10, 15, 30, 0}, {2001, 10, 9, 10, 15, 31, 200}, "10:15:30", "behind", 1.20, ""},
        {{2001, 10, 9, 10, 15, 30, 0}, {2001, 10, 9, 10, 16, 30, 50}, "10:15:30", "behind", 60.05, ""},
        {{2001, 10, 9, 9, 5, 7, 0}, {2001, 10, 9, 9, 5, 0, 0}, " 9:05:07", "ahead", 7.00, ""},
        {{2001, 10, 9, 10, 0, 0, 0}, {2001, 10, 9, 9, 50, 0, 0}, "10:00:00", "ahead", 600.00, ""},
        {{2001, 10, 10, 0, 0, 1, 0},
         {2001, 10, 9, 23, 59, 59, 0},
         " 0:00:01",
         "ahead",
         2.00,
         "The RTC's date is 10/10/2001, the system's 9/10/2001.\n"},
        {{2001, 10, 9, 23, 59, 59, 0},
         {2001, 10, 10, 0, 0, 1, 500},
         "23:59:59",
         "behind",
         2.50,
         "The RTC's date is 9/10/2001, the system's 10/10/2001.\n"},
        {{2000, 1, 1, 10, 15, 30, 0},
         {2026, 12, 24, 10, 15, 32, 540},
         "10:15:30",
         "behind",
         2.54,
         "The RTC's date is 1/1/2000, the system's 24/12/2026.\n"},
        // An RTC kept in UTC read as local time 10 hours west or east of
        // Greenwich: less than half a day, so the long way is the true one.
        {{2001, 10, 9, 2, 0, 0, 0}, {2001, 10, 9, 12, 0, 0, 0}, " 2:00:00", "behind", 36000.00, ""},
        {{2001, 10, 9, 22, 0, 0, 0}, {2001, 10, 9, 12, 0, 0, 0}, "22:00:00", "ahead", 36000.00, ""},
    };
    for (const Case& c : cases) {
        char rtc_line[64];
        std::snprintf(rtc_line, sizeof rtc_line, "RTC time:    %s\nSystem time: ", c.rtc_line);
        // Both clocks are placed so that the RTC begins its second 0.6 s
        // from now; the report is taken at that edge.  A busy machine can
        // leave that edge in doubt, and vok then meets a later one: the
        // run is made again while the report is of another second, up to
        // five times; a fault of vok's shows every time.
        RunResult result;
        for (int attempt = 0; attempt < 5; ++attempt) {
            EpochNs edge = host_now_ns() + 600'000'000;
            EpochNs rtc_offset = epoch_of(c.rtc) - edge;
            EpochNs system_offset = epoch_of(c.system) - edge;
            write_file(sim.state(), "rtc_offset_ns=" + std::to_string(rtc_offset) + "\n" +
                                        "system_offset_ns=" + std::to_string(system_offset) + "\n");
            result = sim.run({"-tt", "-q"});
            if (result.out.rfind(rtc_line, 0) == 0) break;
        }
        // -tt selects the RTC, which gives the exit code.
        ASSERT_EQ(result.code, (c.rtc.hour * 60 + c.rtc.minute) / 10) << result.err;
        ASSERT_EQ(result.out.substr(0, std::strlen(rtc_line)), rtc_line) << result.out;
        std::size_t at = result.out.find("The RTC time is ");
        ASSERT_NE(at, std::string::npos) << result.out;
        char word[16];
        double seconds;
        ASSERT_EQ(std::sscanf(result.out.c_str() + at, "The RTC time is %15s by %lf seconds.", word, &seconds), 2);
        EXPECT_STREQ(word, c.word) << result.out;
        EXPECT_NEAR(seconds, c.seconds, 0.03) << result.out;
        std::size_t report_end = result.out.find(" seconds.\n", at);
        ASSERT_NE(report_end, std::string::npos) << result.out;
        EXPECT_EQ(result.out.substr(report_end + 10), c.date_line);
        EXPECT_EQ(std::count(result.out.begin(), result.out.begin() + static_cast<std::ptrdiff_t>(report_end), '\n'),
                  3);
    }
}

// Within a minute of a change of summer time the two clocks' times of day
// differ by the change as well; compared as moments, an RTC 30 s ahead is
// 30 s ahead whichever side of the change each clock stands on: both
// before it, one on either side, both after.  Lord Howe's change is of half
// an hour.  The wall clocks' difference would be off by that much, so a
// bound of half a second, which a busy host cannot overrun, tells them
// apart.
TEST_F(RunDriverTest, RtcComparisonAcrossChangesOfSummerTime) {
    struct Change {
        const char* zone;
        EpochNs at;  // the first moment of the new offset
    };
    const Change changes[] = {
        {"Europe/Berlin", utc_ns(2026, 3, 29, 1, 0, 0)},         {"Europe/Berlin", utc_ns(2026, 10, 25, 1, 0, 0)},
        {"America/New_York", utc_ns(2026, 3, 8, 7, 0, 0)},       {"America/New_York", utc_ns(2026, 11, 1, 6, 0, 0)},
        {"Australia/Lord_Howe", utc_ns(2026, 10, 3, 15, 30, 0)}, {"Australia/Lord_Howe", utc_ns(2026, 4, 4, 15, 0, 0)},
    };
    const int system_before_change[] = {50, 15, -10};  // seconds; the RTC stands 30 s later
    for (const Change& c : changes) {
        ScopedZone zone(c.zone);
        for (int before : system_before_change) {
            // The RTC begins its second 0.6 s from now, 30 s after the
            // system clock's moment.
            EpochNs edge = host_now_ns() + 600'000'000;
            EpochNs system = c.at - before * 1'000'000'000LL;
            write_file(sim.state(), "rtc_offset_ns=" + std::to_string(system + 30'000'000'000LL - edge) + "\n" +
                                        "system_offset_ns=" + std::to_string(system - edge) + "\n");
            RunResult result = sim.run({"-tt"}, {std::string("TZ=") + c.zone});
            std::size_t at = result.out.find("The RTC time is ");
            ASSERT_NE(at, std::string::npos) << result.out << result.err;
            char word[16];
            double seconds;
            ASSERT_EQ(std::sscanf(result.out.c_str() + at, "The RTC time is %15s by %lf seconds.", word, &seconds), 2);
            EXPECT_STREQ(word, "ahead") << c.zone << ", system " << before << " s before the change:\n" << result.out;
            EXPECT_NEAR(seconds, 30.0, 0.5) << c.zone << ", system " << before << " s before the change:\n"
                                            << result.out;
        }
    }
}

// However little memory it has, vok ends as a failure ends: the message and
// 255, never an abort.  Past the limits at which the C library cannot even
// be loaded, each limit up to one that lets the run finish; the calibration
// a run left is then whole or none, with no temporary file beside it.
TEST_F(RunDriverTest, OutOfMemoryIsAFailureNotAnAbort) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the address sanitizer reserves more address space than any of these limits";
#endif
    write_file(sim.state(), system_at(system_moment));
    MemoryLimitScan scan = scan_memory_limits(
        sim.program(), {"-n"}, {"VOK_SIM_STATE=" + sim.state(), "TZ=UTC"}, 1024, 16384,
        [](const RunResult& result) {
            return result.err.empty() && result.code == 54 && result.out.rfind("Calibration started ", 0) == 0;
        },
        [this] {
            std::vector<std::string> entries = sorted_names_in(sim.path());
            if (entries.size() == 3) {
                EXPECT_EQ(entries, (std::vector<std::string>{"state", "vok-sim", "vok.dat"}));
                EXPECT_EQ(read_file(sim.calibration()).size(), 12u);
                std::filesystem::remove(sim.calibration());
            } else {
                EXPECT_EQ(entries, (std::vector<std::string>{"state", "vok-sim"}));
            }
        });
    for (const std::string& fault : scan.faults) ADD_FAILURE() << fault;
    EXPECT_GT(scan.out_of_memory, 0) << "no limit reached vok's own code short of finishing";
    EXPECT_NE(scan.finished_at_kib, 0) << "no limit up to 16 MiB let vok-sim -n finish";
}

TEST_F(RunDriverTest, ComparisonIsAnActionUnlessWithSet) {
    RunResult result = sim.run({"-tt"});
    EXPECT_EQ(result.out.find("  Tuesday"), std::string::npos);
    result = sim.run({"-tts"});
    EXPECT_NE(result.out.find("The RTC time is "), std::string::npos);
    EXPECT_NE(result.out.find("  Tuesday, 9 October, 2001\n"), std::string::npos) << result.out;
}

TEST_F(RunDriverTest, HostFailuresAreReportedNotHidden) {
    write_file(sim.state(), system_at(system_moment) + "deny_set=1\n");
    RunResult result = sim.run({"12:00"});
    EXPECT_EQ(result.code, 255);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "vok: cannot set the system clock: Operation not permitted\n");

    write_file(sim.state(), "rtc_missing=1\n");
    result = sim.run({"-t"});
    EXPECT_EQ(result.code, 255);
    EXPECT_EQ(result.err, "vok: cannot read the RTC: no RTC device (tried /dev/rtc and /dev/rtc0)\n");

    result = run_program(sim.program(), {}, {"VOK_SIM_STATE="});
    EXPECT_EQ(result.code, 255);
    EXPECT_EQ(result.err, "vok: cannot start: VOK_SIM_STATE names no state file\n");
}

// With both streams in one file, as `vok -v -tt >log 2>&1` in a boot script
// leaves them, the report printed before a failure comes before its message.
TEST_F(RunDriverTest, ReportBeforeAFailureKeepsItsPlaceInOneFile) {
    write_file(sim.state(), "rtc_missing=1\n");
    RunResult result =
        run_program("/bin/sh", {"-c", "\"$0\" -v -tt 2>&1", sim.program()}, {"VOK_SIM_STATE=" + sim.state()});
    EXPECT_EQ(result.code, 255);
    EXPECT_EQ(result.out,
              "Calibration has not been started.\n"
              "vok: cannot read the RTC: no RTC device (tried /dev/rtc and /dev/rtc0)\n");
}

// An RTC that has stopped ends the wait for its next second with a message.
TEST_F(RunDriverTest, StoppedRtcIsAFailureNotAHang) {
    write_file(sim.state(), system_at(system_moment) + "rtc_frozen_ns=" + std::to_string(epoch_of(rtc_moment)) + "\n");
    RunResult result = sim.run({"-s"});
    EXPECT_EQ(result.code, 255);
    EXPECT_EQ(result.err, "vok: cannot read the RTC: its seconds did not change for 1.5 seconds\n");
}

}  // namespace
