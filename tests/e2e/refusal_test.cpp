// No silent failures: values a clock refuses, summer time, output that
// cannot be written and state files vok-sim cannot use, end to end.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"

namespace {

// Tuesday 9 October 2001, 9:05:03 on the system clock; the RTC 3 hours on.
const LocalMoment system_moment{2001, 10, 9, 9, 5, 3};
const LocalMoment rtc_moment{2001, 10, 9, 12, 5, 3};

const char system_prefix[] = "vok: cannot set the system clock: ";
const char rtc_prefix[] = "vok: cannot set the RTC: ";

class RefusalTest : public testing::Test {
protected:
    void SetUp() override {
        before_ = system_at(system_moment) + rtc_at(rtc_moment);
        write_file(sim.state(), before_);
    }
    // The run ended with `err` and 255, wrote nothing else, and neither the
    // clocks nor the calibration file changed.
    void expect_refused(const std::vector<std::string>& arguments, const std::string& err,
                        const std::string& calibration = "") {
        write_file(sim.state(), before_);
        RunResult result = sim.run(arguments);
        std::string name = arguments.empty() ? "" : arguments[0] + (arguments.size() > 1 ? " " + arguments[1] : "");
        EXPECT_EQ(result.err, err) << name;
        EXPECT_EQ(result.code, 255) << name;
        EXPECT_EQ(result.out, "") << name;
        EXPECT_EQ(read_file(sim.state()), before_) << name;
        EXPECT_EQ(read_file(sim.calibration()), calibration) << name;
    }
    SimDirectory sim;
    std::string before_;
};

TEST_F(RefusalTest, GivenValuesTheClocksRefuse) {
    const struct {
        std::vector<std::string> arguments;
        std::string why;
        const char* prefix;
    } cases[] = {
        // Each is named as typed, and how it was read where that differs;
        // a date that is none says the form a date takes.
        {{"25:00"}, "\"25:00\" is not a time of day (read as 25:00:00)", system_prefix},
        {{"12:60"}, "\"12:60\" is not a time of day (read as 12:60:00)", system_prefix},
        {{"12:30:60"}, "\"12:30:60\" is not a time of day", system_prefix},
        {{"65536:00"}, "0:00:00", nullptr},  // reads as hour 0: set, not refused
        {{"31/2"}, "\"31/2\" is not a date (read as 31/2/2001; dates are day/month/year)", system_prefix},
        {{"29/2/2001"}, "\"29/2/2001\" is not a date (read as 29/2/2001; dates are day/month/year)", system_prefix},
        {{"1/13"}, "\"1/13\" is not a date (read as 1/13/2001; dates are day/month/year)", system_prefix},
        {{"0"}, "\"0\" is not a date (read as 0/10/2001; dates are day/month/year)", system_prefix},
        {{"2024-01-05"}, "\"2024-01-05\" is not a date (read as 2024/1/2005; dates are day/month/year)", system_prefix},
        {{"1/1/2100"}, "\"1/1/2100\" is outside the years it can hold", system_prefix},
        {{"31/12/1979"}, "\"31/12/1979\" is outside the years it can hold", system_prefix},
        {{"1/1/32768"}, "\"1/1/32768\" is outside the years it can hold (read as 1/1/-30768)", system_prefix},
        {{"1/1/99999"}, "\"1/1/99999\" is outside the years it can hold (read as 1/1/-29073)", system_prefix},
        // A typed text that a terminal would act on is shown escaped.
        {{"1/1/\t2100"}, "\"1/1/\\0112100\" is outside the years it can hold (read as 1/1/2100)", system_prefix},
        // A long argument is echoed as far as its first 40 bytes, cut
        // before a character rather than inside its UTF-8 sequence.
        {{"25:" + std::string(99'997, '0')},
         "\"25:" + std::string(37, '0') + "...\" (the rest left out) is not a time of day (read as 25:00:00)",
         system_prefix},
        {{"1/1/" + std::string(32, '0') + "2100"},
         "\"1/1/" + std::string(32, '0') + "2100\" is outside the years it can hold (read as 1/1/2100)",
         system_prefix},
        // The whole moment is checked before anything is set.
        {{"12:00", "31/2/2001"},
         "\"31/2/2001\" is not a date (read as 31/2/2001; dates are day/month/year)",
         system_prefix},
        {{"12:00", "1/1/2100"},
         "\"12:00\" on \"1/1/2100\" is outside the years it can hold (read as 12:00:00 on 1/1/2100)",
         system_prefix},
        {{"-t", "24:00"}, "\"24:00\" is not a time of day (read as 24:00:00)", rtc_prefix},
        {{"-t", "12:00", "30/2/2001"},
         "\"30/2/2001\" is not a date (read as 30/2/2001; dates are day/month/year)",
         rtc_prefix},
        {{"-t", "1/1/2600"}, "\"1/1/2600\" is outside the years it can hold", rtc_prefix},
        {{"-t", "1/1/220"}, "\"1/1/220\" is outside the years it can hold", rtc_prefix},
        {{"-t", "1/1/2200"}, "\"1/1/2200\" is outside the years it can hold", rtc_prefix},
        {{"-t", "31/12/1799"}, "\"31/12/1799\" is outside the years it can hold", rtc_prefix},
        {{"-t", "1/1/30000"}, "\"1/1/30000\" is outside the years it can hold", rtc_prefix},
        {{"-t", "12:00", "1/1/30000"},
         "\"12:00\" on \"1/1/30000\" is outside the years it can hold (read as 12:00:00 on 1/1/30000)",
         rtc_prefix},
        // -k sets nothing; -n books no calibration.
        {{"-k", "25:00"}, "\"25:00\" is not a time of day (read as 25:00:00)", system_prefix},
        {{"-k", "1/1/2100"}, "\"1/1/2100\" is outside the years it can hold", system_prefix},
        {{"-n", "25:00"}, "\"25:00\" is not a time of day (read as 25:00:00)", system_prefix},
        {{"-n", "1/1/2100"}, "\"1/1/2100\" is outside the years it can hold", system_prefix},
        {{"-n", "31/2/2001"},
         "\"31/2/2001\" is not a date (read as 31/2/2001; dates are day/month/year)",
         system_prefix},
        // 65535 reads as -1, and is still a value given: refused like any
        // other, in every field, the fields named as they read.
        {{"65535:30"}, "\"65535:30\" is not a time of day (read as -1:30:00)", system_prefix},
        {{"12:65535"}, "\"12:65535\" is not a time of day (read as 12:-1:00)", system_prefix},
        {{"12:30:65535"}, "\"12:30:65535\" is not a time of day (read as 12:30:-1)", system_prefix},
        {{"65535/1/2030"},
         "\"65535/1/2030\" is not a date (read as -1/1/2030; dates are day/month/year)",
         system_prefix},
        {{"1/65535/2030"},
         "\"1/65535/2030\" is not a date (read as 1/-1/2030; dates are day/month/year)",
         system_prefix},
        {{"-t", "65535:00"}, "\"65535:00\" is not a time of day (read as -1:00:00)", rtc_prefix},
        {{"-k", "65535:00"}, "\"65535:00\" is not a time of day (read as -1:00:00)", system_prefix},
        {{"-n", "65535:30"}, "\"65535:30\" is not a time of day (read as -1:30:00)", system_prefix},
        {{"-n", "1/65535/2030"},
         "\"1/65535/2030\" is not a date (read as 1/-1/2030; dates are day/month/year)",
         system_prefix},
    };
    for (const auto& c : cases) {
        if (c.prefix == nullptr) continue;
        expect_refused(c.arguments, std::string(c.prefix) + c.why + "\n");
    }
    RunResult result = sim.run({"65536:00"});
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out.substr(0, 8), " 0:00:00");
}

// An argument with text that its reading would pass over in silence is
// refused before anything is set or booked: 2:30pm would set 02:30,
// 12:30+01:00 would set 12:30:01, and a second date in the same argument
// would be dropped, each as a success.  The first such argument is named,
// wherever it stands.
TEST_F(RefusalTest, TextTheReadingWouldPassOverIsRefused) {
    const std::string how = "; a time is read as hh:mm:ss on the 24-hour clock, a date as day/month/year\n";
    const std::string record = calibration_bytes(686'000'000, 0, 0);
    const struct {
        std::vector<std::string> arguments;
        std::string why;
    } cases[] = {
        {{"2:30pm"}, "\"2:30pm\": it holds a letter (\"pm\")"},
        {{"-r", "2:30pm"}, "\"2:30pm\": it holds a letter (\"pm\")"},
        {{"-n", "7pm"}, "\"7pm\": it holds a letter (\"pm\")"},
        {{"-t", "hello"}, "\"hello\": it holds a letter (\"hello\")"},
        {{"12:30Z"}, "\"12:30Z\": it holds a letter (\"Z\")"},
        {{"-k", "12:30+01:00"}, "\"12:30+01:00\": it holds a sign or time zone after the time (\"+01:00\")"},
        {{"-r", "12:30:00 05/02/2027"}, "\"12:30:00 05/02/2027\": it holds a second time or date (\"05/02/2027\")"},
        {{"12:00", "9/10/2001x", "2:30pm"}, "\"9/10/2001x\": it holds a letter (\"x\")"},
        {{"2:30pm", "-x"}, "\"2:30pm\": it holds a letter (\"pm\")"},
        {{" -5:00"}, "\" -5:00\": it holds a sign (\"-5:00\")"},
        {{"5/-1"}, "\"5/-1\": it holds a sign (\"-1\")"},
        {{"1/1/2100\x1b[2J"}, "\"1/1/2100\\033[2J\": it holds a letter (\"\\033[2J\")"},
        // A long argument is echoed as far as its first 40 bytes, cut before
        // a character rather than inside its UTF-8 sequence.
        {{"1/1/2100" + std::string(31, 'x') + "\u00e9" + std::string(100, 'y')},
         "\"1/1/2100" + std::string(31, 'x') + "...\" (the rest left out): it holds a letter (\"" +
             std::string(31, 'x') + "\u00e9" + std::string(7, 'y') + "...\" (the rest left out))"},
    };
    for (const auto& c : cases) {
        bool calibrated = c.arguments[0] == "-r";
        if (calibrated) {
            write_file(sim.calibration(), record);
        } else {
            std::filesystem::remove(sim.calibration());
        }
        expect_refused(c.arguments, "vok: cannot read " + c.why + how, calibrated ? record : "");
    }
}

TEST_F(RefusalTest, ReferenceWithARefusedTimeBooksNothing) {
    const std::string record = calibration_bytes(686'000'000, 0, 0);
    write_file(sim.calibration(), record);
    expect_refused({"-r", "25:00"}, "vok: cannot take a reference: \"25:00\" is not a time of day (read as 25:00:00)\n",
                   record);
    expect_refused({"-r", "12:60"}, "vok: cannot take a reference: \"12:60\" is not a time of day (read as 12:60:00)\n",
                   record);
    // Not a restart: a time was given.
    expect_refused({"-r", "65535:00"},
                   "vok: cannot take a reference: \"65535:00\" is not a time of day (read as -1:00:00)\n", record);
}

TEST_F(RefusalTest, YearsAtTheEdgesOfEachClock) {
    const struct {
        std::vector<std::string> arguments;
        int year;
        bool rtc;
    } held[] = {
        {{"1/1/1980"}, 1980, false},
        {{"31/12/2099"}, 2099, false},
        {{"-t", "1/1/1800"}, 1800, true},
        {{"-t", "31/12/2199"}, 2199, true},
    };
    for (const auto& c : held) {
        write_file(sim.state(), before_);
        RunResult result = sim.run(c.arguments);
        EXPECT_EQ(result.err, "") << c.arguments.back();
        LocalMoment now = c.rtc ? rtc_now(sim.state()) : system_now(sim.state());
        EXPECT_EQ(now.year, c.year) << c.arguments.back();
        EXPECT_EQ(now.hour, c.rtc ? 12 : 9) << c.arguments.back();
    }
    // An RTC whose driver holds 1970..2069, as a PC's CMOS clock without a
    // century register does.
    before_ = system_at(system_moment) + rtc_at(rtc_moment) + "rtc_first_year=1970\nrtc_last_year=2069\n";
    expect_refused({"-t", "1/1/2070"}, std::string(rtc_prefix) + "\"1/1/2070\" is outside the years it can hold\n");
    expect_refused({"-t", "31/12/1969"}, std::string(rtc_prefix) + "\"31/12/1969\" is outside the years it can hold\n");
    // With a time as well, the time is not set either.
    expect_refused({"-t", "12:00", "1/1/2075"},
                   std::string(rtc_prefix) +
                       "\"12:00\" on \"1/1/2075\" is outside the years it can hold (read as 12:00:00 on 1/1/2075)\n");
    write_file(sim.state(), before_);
    EXPECT_EQ(sim.run({"-t", "31/12/2069"}).err, "");
    EXPECT_EQ(rtc_now(sim.state()).year, 2069);
}

// The moment of UTC fields, half a second in, so that a run that takes a
// few milliseconds sees the same second.
EpochNs mid_second(int year, int month, int day, int hour, int minute, int second) {
    return utc_ns(year, month, day, hour, minute, second) + 500'000'000;
}

std::string offset_line(const char* key, EpochNs moment) {
    return std::string(key) + "=" + std::to_string(moment - host_now_ns()) + "\n";
}

// In the hour a zone shows twice, a set keeps the pass the clock is in: the
// clock moves by what its reader sees.  Berlin and New York go back an
// hour, Lord Howe half an hour.
TEST_F(RefusalTest, SummerTimeFoldsKeepTheOffsetInForce) {
    const struct {
        const char* zone;
        EpochNs clock;     // the moment the clock shows, in the repeated hour
        const char* time;  // set to this local time
        EpochNs expected;  // the moment it then shows
    } cases[] = {
        // 02:10 CEST and 02:10 CET, set to 02:10:30.
        {"Europe/Berlin", mid_second(2025, 10, 26, 0, 10, 0), "2:10:30", mid_second(2025, 10, 26, 0, 10, 30)},
        {"Europe/Berlin", mid_second(2025, 10, 26, 1, 10, 0), "2:10:30", mid_second(2025, 10, 26, 1, 10, 30)},
        // 01:50 EDT and 01:50 EST, set to 01:20.
        {"America/New_York", mid_second(2025, 11, 2, 5, 50, 0), "1:20", mid_second(2025, 11, 2, 5, 20, 0)},
        {"America/New_York", mid_second(2025, 11, 2, 6, 50, 0), "1:20", mid_second(2025, 11, 2, 6, 20, 0)},
        // 01:45 at +11 and at +10:30, set to 01:35.
        {"Australia/Lord_Howe", mid_second(2025, 4, 5, 14, 45, 0), "1:35", mid_second(2025, 4, 5, 14, 35, 0)},
        {"Australia/Lord_Howe", mid_second(2025, 4, 5, 15, 15, 0), "1:35", mid_second(2025, 4, 5, 15, 5, 0)},
    };
    for (const auto& c : cases) {
        for (bool rtc : {false, true}) {
            const char* key = rtc ? "rtc_offset_ns" : "system_offset_ns";
            write_file(sim.state(), offset_line(key, c.clock));
            std::vector<std::string> arguments{c.time, "-q"};
            if (rtc) arguments.push_back("-t");
            RunResult result = sim.run(arguments, {std::string("TZ=") + c.zone});
            EXPECT_EQ(result.err, "") << c.zone << " " << c.time;
            EpochNs shown = host_now_ns() + state_value(sim.state(), key);
            // The set puts the system clock 10 hundredths into its second
            // (the RTC at its start); the run takes a few more.
            double seconds = static_cast<double>(shown - (c.expected - 500'000'000)) / 1e9;
            EXPECT_NEAR(seconds, rtc ? 0.05 : 0.15, 0.1) << c.zone << " " << c.time << (rtc ? " RTC" : "");
        }
    }
}

TEST_F(RefusalTest, SummerTimeGapsAreRefused) {
    const struct {
        const char* zone;
        EpochNs clock;
        std::vector<std::string> arguments;
        const char* why;
    } cases[] = {
        // 01:50 CET on 30 March 2025; 02:00 to 02:59 do not occur.
        {"Europe/Berlin",
         mid_second(2025, 3, 30, 0, 50, 0),
         {"2:30"},
         "\"2:30\" on 30/3/2025 does not occur in the local time zone (read as 2:30:00 on 30/3/2025)"},
        {"Europe/Berlin",
         mid_second(2025, 3, 20, 1, 30, 0),
         {"30/3/2025"},
         "2:30:00 on \"30/3/2025\" does not occur in the local time zone"},
        // Each occurs on its own (2:30 on the 20th, the 30th at noon) but
        // not together: refused before either half is set.
        {"Europe/Berlin",
         mid_second(2025, 3, 20, 11, 0, 0),
         {"2:30", "30/3/2025"},
         "\"2:30\" on \"30/3/2025\" does not occur in the local time zone (read as 2:30:00 on 30/3/2025)"},
        {"America/New_York",
         mid_second(2025, 3, 9, 6, 50, 0),
         {"2:15:10"},
         "\"2:15:10\" on 9/3/2025 does not occur in the local time zone"},
        {"Australia/Lord_Howe",
         mid_second(2025, 10, 4, 15, 10, 0),
         {"2:15"},
         "\"2:15\" on 5/10/2025 does not occur in the local time zone (read as 2:15:00 on 5/10/2025)"},
    };
    for (const auto& c : cases) {
        for (bool rtc : {false, true}) {
            const char* key = rtc ? "rtc_offset_ns" : "system_offset_ns";
            before_ = offset_line(key, c.clock);
            write_file(sim.state(), before_);
            std::vector<std::string> arguments = c.arguments;
            if (rtc) arguments.push_back("-t");
            RunResult result = sim.run(arguments, {std::string("TZ=") + c.zone});
            // The date set keeps a time of day that has moved on a second or
            // so by then; compare up to the minute.
            std::string expected = std::string(rtc ? rtc_prefix : system_prefix) + c.why;
            std::string got = result.err;
            if (c.arguments[0].find('/') != std::string::npos && got.find(" on ") != std::string::npos) {
                std::string why = c.why;
                EXPECT_EQ(got.substr(got.find(" on ")), why.substr(why.find(" on ")) + "\n") << c.zone;
            } else {
                EXPECT_EQ(got, expected + "\n") << c.zone;
            }
            EXPECT_EQ(result.code, 255);
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(read_file(sim.state()), before_) << c.zone;
        }
    }
}

// -k, -n and -r refuse a local time that does not occur as a plain set
// does, before any clock or the calibration file changes; -s in the hour
// shown twice keeps the system clock's pass.
TEST_F(RefusalTest, ActionsFollowTheSummerTimeRules) {
    const std::vector<std::string> berlin{"TZ=Europe/Berlin"};
    const std::string record = calibration_bytes(686'000'000, 0, 0);
    const std::string gap =
        "\"2:30\" on 30/3/2025 does not occur in the local time zone (read as 2:30:00 on 30/3/2025)\n";
    // 01:50 CET on both clocks, ten minutes before the gap.
    before_ = offset_line("system_offset_ns", mid_second(2025, 3, 30, 0, 50, 0)) +
              offset_line("rtc_offset_ns", mid_second(2025, 3, 30, 0, 50, 0));
    for (const char* action : {"-k", "-n", "-r"}) {
        write_file(sim.state(), before_);
        bool with_file = std::string(action) == "-r";
        if (with_file) write_file(sim.calibration(), record);
        RunResult result = sim.run({action, "2:30"}, berlin);
        EXPECT_EQ(result.err, std::string(system_prefix) + gap) << action;
        EXPECT_EQ(result.code, 255) << action;
        EXPECT_EQ(result.out, "") << action;
        EXPECT_EQ(read_file(sim.state()), before_) << action;
        EXPECT_EQ(read_file(sim.calibration()), with_file ? record : "") << action;
    }
    // A year on, 2:30 on 30 March occurs (the change is on the 29th): the
    // gap is looked up in the year given.
    write_file(sim.state(), before_);
    std::filesystem::remove(sim.calibration());
    RunResult started = sim.run({"-n", "2:30", "30/3/2026"}, berlin);
    EXPECT_EQ(started.err, "");
    EXPECT_EQ(started.out, "Calibration started 2:30:00 30/3/26.\n");
    EXPECT_EQ(started.code, 15);
    EXPECT_EQ(read_file(sim.calibration()).size(), 12u);
    // The system clock at 02:10 CEST, the RTC at 02:20 CET an hour and ten
    // minutes later: -s sets 02:20 in summer time, ten minutes on.
    EpochNs system = mid_second(2025, 10, 26, 0, 10, 0);
    write_file(sim.state(), offset_line("system_offset_ns", system) +
                                offset_line("rtc_offset_ns", mid_second(2025, 10, 26, 1, 20, 0)));
    RunResult result = sim.run({"-s", "-q"}, berlin);
    EXPECT_EQ(result.err, "");
    EpochNs shown = host_now_ns() + state_value(sim.state(), "system_offset_ns");
    EXPECT_NEAR(static_cast<double>(shown - system) / 1e9, 600, 2);
}

// A date that -s read from the RTC is named as read, not as the date typed
// in the same year that -s set aside.
TEST_F(RefusalTest, ReadingsOfTheRtcAreNotNamedAsTyped) {
    before_ = offset_line("rtc_offset_ns", mid_second(2100, 6, 5, 12, 0, 0));
    write_file(sim.state(), before_);
    RunResult result = sim.run({"-s", "1/1/2100"});
    EXPECT_EQ(result.code, 255);
    EXPECT_EQ(result.err.find("1/1/2100"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(" on 5/6/2100 is outside the years it can hold\n"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.rfind(system_prefix, 0), 0u) << result.err;
    EXPECT_EQ(read_file(sim.state()), before_);
}

TEST_F(RefusalTest, OutputThatCannotBeWrittenIsAFailure) {
    const std::string shell = "/bin/sh";
    const std::vector<std::string> environment{"VOK_SIM_STATE=" + sim.state(), "TZ=UTC"};
    const std::string program = sim.program();
    const std::string nothing_done = "vok: the run has set no clock and left the calibration file as it was\n";
    RunResult full = run_program(shell, {"-c", "exec " + program + " -b >/dev/full"}, environment);
    EXPECT_EQ(full.err, "vok: cannot write to standard output: No space left on device\n" + nothing_done);
    EXPECT_EQ(full.code, 255);
    RunResult closed = run_program(shell, {"-c", "exec " + program + " -b >&-"}, environment);
    EXPECT_EQ(closed.err, "vok: cannot write to standard output: Bad file descriptor\n" + nothing_done);
    EXPECT_EQ(closed.code, 255);
    // Quiet, nothing is written and nothing fails.
    RunResult quiet = run_program(shell, {"-c", "exec " + program + " -q >/dev/full"}, environment);
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(quiet.code, 54);
    quiet = run_program(shell, {"-c", "exec " + program + " -q >&-"}, environment);
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(quiet.code, 54);
    // A closed standard output takes no file's place: a set still rewrites
    // the state file and nothing else.
    RunResult set = run_program(shell, {"-c", "exec " + program + " 12:00 >&-"}, environment);
    EXPECT_EQ(set.err,
              "vok: cannot write to standard output: Bad file descriptor\n"
              "vok: the run has set the system clock and the RTC and left the calibration file as it was\n");
    EXPECT_EQ(system_now(sim.state()).hour, 12);
    EXPECT_EQ(read_file(sim.state()).find("Tuesday"), std::string::npos);
}

// A pipe whose reader has gone (vok -r 12:00 | head -0, a log reader that
// died) is a failure like any other: told, with what the run has already
// done, and 255.  SIGPIPE would end the run with 141, which is also the
// exit code of 23:30 to 23:39, the time the clock shows here.  Every way
// that writes standard output is checked: the display, the reports, the
// help texts, and the waiting line of -m, which ends the run before a
// wait whose report nobody would read.
TEST_F(RefusalTest, APipeWithoutAReaderIsAFailure) {
    const LocalMoment late{2001, 10, 9, 23, 35, 3};
    const std::vector<std::string> environment{"VOK_SIM_STATE=" + sim.state(), "TZ=UTC"};
    const std::string record = calibration_bytes(687'000'000, 0, 0);
    const std::string none = "no clock and left the calibration file as it was";
    const struct {
        std::vector<std::string> arguments;
        bool calibrated;
        std::string done;
        int hour_after;
    } cases[] = {
        {{"-b"}, false, none, 23},
        {{"-?"}, false, none, 23},
        {{"-v"}, false, none, 23},
        {{"-m"}, true, none, 23},
        {{"-t", "12:00"}, false, "the RTC and left the calibration file as it was", 23},
        {{"-k", "12:00"}, false, "the system clock and left the calibration file as it was", 12},
        {{"-n"}, false, "no clock and written the calibration file", 23},
        {{"-r", "12:00"}, true, "the system clock and the RTC and written the calibration file", 12},
        {{"-r", "12:00", "-m"}, true, "the system clock and the RTC and written the calibration file", 12},
    };
    for (const auto& c : cases) {
        std::string name = c.arguments[0] + (c.arguments.size() > 1 ? " " + c.arguments[1] : "");
        write_file(sim.state(), system_at(late) + rtc_at(late));
        if (c.calibrated) {
            write_file(sim.calibration(), record);
        } else {
            std::filesystem::remove(sim.calibration());
        }
        // A monitor that went on to wait would wait for good: timeout ends
        // it, with 124.
        std::vector<std::string> bounded{"30", sim.program()};
        bounded.insert(bounded.end(), c.arguments.begin(), c.arguments.end());
        RunResult result = run_into_closed_pipe("/usr/bin/timeout", bounded, environment);
        EXPECT_EQ(result.signal, 0) << name;
        EXPECT_EQ(result.code, 255) << name;
        EXPECT_EQ(result.err,
                  "vok: cannot write to standard output: Broken pipe\nvok: the run has set " + c.done + "\n")
            << name;
        EXPECT_EQ(system_now(sim.state()).hour, c.hour_after) << name;
        EXPECT_EQ(read_file(sim.calibration()) != (c.calibrated ? record : ""),
                  c.done.find("written") != std::string::npos)
            << name;
    }
}

TEST_F(RefusalTest, StateFilesVokSimCannotUse) {
    const struct {
        std::string text;
        const char* why;
    } cases[] = {
        {std::string("system_offset_ns=abc\n\0\1\n", 24), "line 1: not a signed 64-bit decimal number"},
        {std::string("# clocks\n\0\1\n", 12), "line 2: a NUL byte"},
        {"system_offset_ns=9223372036854775807\n",
         "line 1: the offset takes the clock past what 64 bits of nanoseconds hold"},
        {"x=1\nrtc_offset_ns=9223372036854775000\n",
         "line 2: the offset takes the clock past what 64 bits of nanoseconds hold"},
        {"system_offset_ns=99999999999999999999\n", "line 1: not a signed 64-bit decimal number"},
        {"system_offset_ns=12 \n", "line 1: not a signed 64-bit decimal number"},
        {"system_offset_ns=\n", "line 1: not a signed 64-bit decimal number"},
        {"\n\njust words\n", "line 3: not a key=value line"},
        {"=5\n", "line 1: not a key=value line"},
        {"deny_set=yes\n", "line 1: not a signed 64-bit decimal number"},
        {"rtc_last_year=2200\n", "line 1: a year outside the simulated RTC's 1800..2199"},
        {"rtc_write_delay_ns=0\n", "line 1: a delay outside 1 ns to 1 s"},
        {"rtc_write_delay_ns=1000000001\n", "line 1: a delay outside 1 ns to 1 s"},
    };
    for (const auto& c : cases) {
        write_file(sim.state(), c.text);
        RunResult result = sim.run({"12:00"});
        EXPECT_EQ(result.err, "vok: cannot start: " + sim.state() + ": " + c.why + "\n");
        EXPECT_EQ(result.code, 255);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(read_file(sim.state()), c.text);
    }
    // Unknown keys, comments and empty lines are kept when a set rewrites it.
    write_file(sim.state(), "# placed by hand\n\nfuture_key=x y\n" + system_at(system_moment));
    RunResult result = sim.run({"12:00", "-q"});
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_file(sim.state()).substr(0, 33), "# placed by hand\n\nfuture_key=x y\n");
    // A key given twice counts by its last line; a set leaves only one.
    write_file(sim.state(), system_at(system_moment) + "x=1\n" + system_at(system_moment));
    EXPECT_EQ(sim.run({"12:00", "-q"}).code, 72);
    EXPECT_EQ(system_now(sim.state()).hour, 12);
    EXPECT_EQ(read_file(sim.state()).substr(0, 17), "system_offset_ns=");
    EXPECT_EQ(read_file(sim.state()).find("system_offset_ns=", 1), std::string::npos);
}

}  // namespace
