// The run driver end to end: option letters, help texts, the exit code and
// the clock-setting steps, through vok-sim and its simulated clocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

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
    };
    const std::string usage_text = std::string(banner) + usage;
    const std::string exit_text = std::string(banner) + exit_code_help;
    const Case cases[] = {
        {{"-x"}, usage_text},
        {{"-a-b"}, usage_text},
        {{"-1"}, usage_text},
        {{"-ab", "/z"}, usage_text},
        {{"12:00", "-k", "-?"}, usage_text},
        {{"-e"}, exit_text},
        {{"-e?"}, exit_text},
        {{"-ex"}, exit_text},
        {{"-E?"}, exit_text},
        {{"-eh", "-ez"}, exit_text},
        {{"-eH"}, exit_text},
    };
    std::string state_before = read_file(sim.state());
    for (const Case& c : cases) {
        RunResult result = sim.run(c.arguments);
        EXPECT_EQ(result.code, 255) << c.arguments[0];
        EXPECT_EQ(result.out, c.out) << c.arguments[0];
        EXPECT_EQ(result.err, "") << c.arguments[0];
    }
    // None of them, "12:00 -k" included, touched a clock.
    EXPECT_EQ(read_file(sim.state()), state_before);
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
    const std::pair<const char*, const char*> cases[] = {
        {"99999999999999999999", "-1/10/2001 is not a date"}, {"4294967296:30", "-1:30:00 is not a time of day"},
        {" -1:30", "-1:30:00 is not a time of day"},          {"65535:00", "-1:00:00 is not a time of day"},
        {" -1/13/2001", "-1/13/2001 is not a date"},
    };
    for (const auto& [argument, why] : cases) {
        std::string before = read_file(sim.state());
        RunResult result = sim.run({argument});
        EXPECT_EQ(result.code, 255) << argument;
        EXPECT_EQ(result.err, std::string("vok: cannot set the system clock: ") + why + "\n") << argument;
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

TEST_F(RunDriverTest, KeepRtcSetsTheSystemClockAndPutsTheRtcBack) {
    EpochNs rtc_offset_before = state_value(sim.state(), "rtc_offset_ns");
    RunResult result = sim.run({"-k", "12:00"});
    EXPECT_EQ(result.code, 72);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out.substr(0, 7), "12:00:0") << result.out;  // the run took up to a second
    EXPECT_EQ(result.out.substr(8), "  Tuesday, 9 October, 2001\n");
    LocalMoment now = system_now(sim.state());
    EXPECT_EQ((std::array{now.year, now.month, now.day, now.hour, now.minute}), (std::array{2001, 10, 9, 12, 0}));
    // Written back at the edge of the second it was read in: within 0.05 s.
    double drift = static_cast<double>(state_value(sim.state(), "rtc_offset_ns") - rtc_offset_before) / 1e9;
    EXPECT_LT(std::fabs(drift), 0.05);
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
TEST_F(RunDriverTest, RtcComparison) {
    struct Case {
        LocalMoment rtc, system;
        const char* rtc_line;
        const char* word;
        double seconds;
    };
    const Case cases[] = {
        {{2001, 10, 9, 10, 15, 30, 0}, {2001, 10, 9, 10, 15, 31, 200}, "10:15:30", "behind", 1.20},
        {{2001, 10, 9, 10, 15, 30, 0}, {2001, 10, 9, 10, 16, 30, 50}, "10:15:30", "behind", 60.05},
        {{2001, 10, 9, 9, 5, 7, 0}, {2001, 10, 9, 9, 5, 0, 0}, " 9:05:07", "ahead", 7.00},
        {{2001, 10, 9, 10, 0, 0, 0}, {2001, 10, 9, 9, 50, 0, 0}, "10:00:00", "ahead", 600.00},
        {{2001, 10, 10, 0, 0, 1, 0}, {2001, 10, 9, 23, 59, 59, 0}, " 0:00:01", "ahead", 2.00},
        {{2001, 10, 9, 23, 59, 59, 0}, {2001, 10, 10, 0, 0, 1, 500}, "23:59:59", "behind", 2.50},
    };
    for (const Case& c : cases) {
        // Both clocks are placed so that the RTC begins its second 0.6 s
        // from now; the report is taken at that edge.
        EpochNs now = host_now_ns();
        EpochNs edge = now + 600'000'000;
        EpochNs rtc_offset = epoch_of(c.rtc) - edge;
        EpochNs system_offset = epoch_of(c.system) - edge;
        write_file(sim.state(), "rtc_offset_ns=" + std::to_string(rtc_offset) + "\n" +
                                    "system_offset_ns=" + std::to_string(system_offset) + "\n");
        RunResult result = sim.run({"-tt", "-q"});
        // -tt selects the RTC, which gives the exit code.
        ASSERT_EQ(result.code, (c.rtc.hour * 60 + c.rtc.minute) / 10) << result.err;
        char rtc_line[64];
        std::snprintf(rtc_line, sizeof rtc_line, "RTC time:    %s\nSystem time: ", c.rtc_line);
        ASSERT_EQ(result.out.substr(0, std::strlen(rtc_line)), rtc_line) << result.out;
        std::size_t at = result.out.find("The RTC time is ");
        ASSERT_NE(at, std::string::npos) << result.out;
        char word[16];
        double seconds;
        ASSERT_EQ(std::sscanf(result.out.c_str() + at, "The RTC time is %15s by %lf seconds.", word, &seconds), 2);
        EXPECT_STREQ(word, c.word) << result.out;
        EXPECT_NEAR(seconds, c.seconds, 0.03) << result.out;
        EXPECT_EQ(result.out.substr(result.out.size() - 10), " seconds.\n");
        EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 4);
    }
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
    EXPECT_EQ(result.err, "vok: cannot read the RTC: no RTC device (tried /dev/rtc0 and /dev/rtc)\n");

    result = run_program(sim.program(), {}, {"VOK_SIM_STATE="});
    EXPECT_EQ(result.code, 255);
    EXPECT_EQ(result.err, "vok: cannot start: VOK_SIM_STATE names no state file\n");
}

// An RTC that has stopped ends the wait for its next second with a message.
TEST_F(RunDriverTest, StoppedRtcIsAFailureNotAHang) {
    write_file(sim.state(), system_at(system_moment) + "rtc_frozen_ns=" + std::to_string(epoch_of(rtc_moment)) + "\n");
    RunResult result = sim.run({"-s"});
    EXPECT_EQ(result.code, 255);
    EXPECT_EQ(result.err, "vok: cannot read the RTC: its seconds did not change for 1.5 seconds\n");
}

}  // namespace
