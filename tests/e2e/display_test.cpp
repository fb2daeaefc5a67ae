// The display formats end to end: which one a run shows, from which clock,
// and the running clock's refusal to start where no key could end it.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

// Tuesday 9 October 2001, 15:32:40 on the system clock; the RTC shows
// Sunday 31 December 2000, 0:10:20.
const LocalMoment system_moment{2001, 10, 9, 15, 32, 40};
const LocalMoment rtc_moment{2000, 12, 31, 0, 10, 20};

class DisplayTest : public testing::Test {
protected:
    void SetUp() override { write_file(sim.state(), system_at(system_moment) + rtc_at(rtc_moment)); }
    SimDirectory sim;
};

TEST_F(DisplayTest, EachFormatFromEitherClock) {
    struct Case {
        std::vector<std::string> arguments;
        const char* out;
        int code;
    };
    const Case cases[] = {
        {{"-a"}, "Twenty-five to four.\n", 93},
        {{"-y"}, "9 October is the 282nd day of 2001.\n", 93},
        {{"-yb"}, "Day 282, Year 2001.\n", 93},
        {{"-ybb"}, "282\n", 93},
        {{"-b"}, "15:32:40 9/10/01\n", 93},
        {{"-bb"}, "20011009153240\n", 93},
        {{"-b", "-b", "-b"}, "20011009153240\n", 93},
        // The approximate time comes before the day of the year, and that
        // before the brief lines.
        {{"-ayb"}, "Twenty-five to four.\n", 93},
        {{"-yb", "-a"}, "Twenty-five to four.\n", 93},
        {{"-by"}, "Day 282, Year 2001.\n", 93},
        // The same from the RTC.
        {{"-ta"}, "Ten past twelve.\n", 1},
        {{"-ty"}, "31 December is the 366th day of 2000.\n", 1},
        {{"-tyb"}, "Day 366, Year 2000.\n", 1},
        {{"-tb"}, "0:10:20 31/12/00\n", 1},
        {{"-tbb"}, "20001231001020\n", 1},
        {{"-t"}, " 0:10:20  Sunday, 31 December, 2000\n", 1},
        // Quiet shows nothing, whichever format was asked for.
        {{"-aq"}, "", 93},
        {{"-ybq"}, "", 93},
        {{"-bbq"}, "", 93},
    };
    for (const Case& c : cases) {
        std::string name = c.arguments[0] + (c.arguments.size() > 1 ? " " + c.arguments[1] : "");
        RunResult result = sim.run(c.arguments);
        EXPECT_EQ(result.out, c.out) << name;
        EXPECT_EQ(result.err, "") << name;
        EXPECT_EQ(result.code, c.code) << name;
    }
}

// After -s (and -k) the display follows the actions; after other actions it
// does not.
TEST_F(DisplayTest, FormatsAfterActions) {
    RunResult result = sim.run({"-sa"});
    EXPECT_EQ(result.out, "Ten past twelve.\n");
    EXPECT_EQ(result.code, 1);
    write_file(sim.state(), system_at(system_moment) + rtc_at(rtc_moment));
    result = sim.run({"-kybb", "1/1/2004"});
    EXPECT_EQ(result.out, "1\n");
    result = sim.run({"-ttya"});
    EXPECT_NE(result.out.find("The RTC time is "), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("past"), std::string::npos) << result.out;
}

// The test harness runs vok-sim in a session of its own, without a
// controlling terminal, as cron or CI would.
TEST_F(DisplayTest, RunningClockWithoutATerminalEndsAt255) {
    const char message[] = "vok: cannot show the running clock: no terminal to read a key from\n";
    for (const char* arguments : {"-c", "-cq", "-ca", "-tc"}) {
        RunResult result = sim.run({arguments});
        EXPECT_EQ(result.err, message) << arguments;
        EXPECT_EQ(result.out, "") << arguments;
        EXPECT_EQ(result.code, 255) << arguments;
    }
    // The actions before the display have run and printed their reports.
    RunResult result = sim.run({"-ttc"});
    EXPECT_EQ(result.out.substr(0, 17), "RTC time:     0:1") << result.out;
    EXPECT_EQ(result.err, message);
    EXPECT_EQ(result.code, 255);
}

}  // namespace
