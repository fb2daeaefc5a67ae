// The calibration actions end to end through vok-sim: -n, -r, -d and -v,
// their reports byte for byte, the file's bytes after every action, the
// failure paths, concurrent runs and runs killed in the middle of a rewrite.
// It is longer than the house's 500 lines because every test works through
// the one fixture (CalibrationTest: the program's copy, its state file and
// the record's bytes), which a second file would have to share by a header.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "harness.h"

namespace {

// The ClockSeconds of a moment, worked out from the host's own calendar
// rather than from vok's.  The runs here are in UTC, where local time is
// UTC, so the moment is read as UTC fields and never through the process's
// zone: the moments below are worked out before main, when the zone is
// still whatever the user's TZ or /etc/localtime says.
std::int32_t seconds_of(const LocalMoment& m) {
    return static_cast<std::int32_t>(utc_ns(m.year, m.month, m.day, m.hour, m.minute, m.second) / 1'000'000'000 -
                                     315'532'800);
}

std::string record(std::int32_t reference_time, std::int32_t error, std::int32_t period) {
    return calibration_bytes(reference_time, error, period);
}

// A calibration started at noon on 3 March 2003, referenced a week later
// and adjusted a week after that.
const LocalMoment march_3{2003, 3, 3, 12, 0, 0};
const LocalMoment march_10{2003, 3, 10, 12, 0, 0};
const LocalMoment march_17{2003, 3, 17, 12, 0, 0};
const std::int32_t r3 = seconds_of(march_3);
const std::int32_t r10 = seconds_of(march_10);
const std::int32_t r17 = seconds_of(march_17);

LocalMoment at(LocalMoment day, int hour, int minute, int second) {
    day.hour = hour;
    day.minute = minute;
    day.second = second;
    return day;
}

const std::optional<std::string> no_file;

struct Case {
    const char* name;
    std::optional<std::string> before;  // the calibration file's bytes; none: no file
    LocalMoment clock;                  // where the system clock stands
    std::vector<std::string> arguments;
    std::string out;
    std::optional<std::string> after;
    LocalMoment clock_after;  // to the second
    int code;
    std::string err = "";
};

class CalibrationTest : public testing::Test {
protected:
    void place(const std::optional<std::string>& bytes, const LocalMoment& clock) const {
        std::filesystem::remove(sim.calibration());
        if (bytes) write_file(sim.calibration(), *bytes);
        write_file(sim.state(), system_at(clock));
    }

    std::optional<std::string> file_bytes() const {
        if (!std::filesystem::exists(sim.calibration())) return std::nullopt;
        return read_file(sim.calibration());
    }

    void expect_clock(const LocalMoment& expected, const char* name) const {
        LocalMoment now = system_now(sim.state());
        EXPECT_EQ(
            (std::array{now.year, now.month, now.day, now.hour, now.minute, now.second}),
            (std::array{expected.year, expected.month, expected.day, expected.hour, expected.minute, expected.second}))
            << name;
    }

    void run_cases(const std::vector<Case>& cases) const {
        for (const Case& c : cases) {
            place(c.before, c.clock);
            RunResult result = sim.run(c.arguments);
            EXPECT_EQ(result.out, c.out) << c.name;
            EXPECT_EQ(result.err, c.err) << c.name;
            EXPECT_EQ(result.code, c.code) << c.name;
            EXPECT_EQ(file_bytes(), c.after) << c.name;
            expect_clock(c.clock_after, c.name);
        }
    }

    SimDirectory sim;
};

// One calibration from start to report: a reference a week after the start
// while the clock shows 35 s too much, a drift correction after another
// week, and the report a day after that.
TEST_F(CalibrationTest, StartReferenceCorrectionAndReport) {
    write_file(sim.state(), system_at(march_3));
    RunResult result = sim.run({"-n"});
    EXPECT_EQ(result.out, "Calibration started 12:00:00 3/3/03.\n");
    EXPECT_EQ(result.code, 72);
    EXPECT_EQ(read_file(sim.calibration()), record(r3, 0, 0));

    write_file(sim.state(), system_at(at(march_10, 12, 0, 35)));
    result = sim.run({"-r", "12:00"});
    EXPECT_EQ(result.out,
              "Calibration started 12:00:00 3/3/03.\n"
              "Calibration ended   12:00:00 10/3/03.\n"
              "System time was     12:00:35 10/3/03.\n"
              "\n"
              "Calibration period was 7 days,\n"
              "during which time the clock gained 35 seconds.\n"
              "\n"
              "The clock gains 5.00 seconds a day.\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_file(sim.calibration()), record(r10, -35, 604'835));
    expect_clock(march_10, "-r");

    write_file(sim.state(), system_at(at(march_17, 12, 0, 35)));
    result = sim.run({"-d"});
    EXPECT_EQ(result.out,
              "Expected time: 12:00:00 17/3/03\n"
              "Current  time: 12:00:35 17/3/03 (a gain of 35 seconds)\n"
              "\n"
              "It was 7 days since the last adjustment\n"
              "(which was at 12:00:00 10/3/03).\n");
    EXPECT_EQ(read_file(sim.calibration()), record(r17, -70, 1'209'670));
    expect_clock(march_17, "-d");

    write_file(sim.state(), system_at({2003, 3, 18, 12, 0, 0}));
    result = sim.run({"-v"});
    EXPECT_EQ(result.out,
              "Last reference or adjustment was at 12:00:00 17/3/03,\n"
              "which was 1 day ago.\n"
              "\n"
              "The clock gains 5.00 seconds a day.\n"
              "(An overall gain of 1 minute and 10 seconds\n"
              " over 14 days.)\n");
    EXPECT_EQ(read_file(sim.calibration()), record(r17, -70, 1'209'670));
}

TEST_F(CalibrationTest, Start) {
    const LocalMoment march_3_nine = at(march_3, 9, 0, 0);
    const LocalMoment april_1_nine{2003, 4, 1, 9, 0, 0};
    run_cases({
        {"-n", no_file, march_3, {"-n"}, "Calibration started 12:00:00 3/3/03.\n", record(r3, 0, 0), march_3, 72},
        // A start replaces the whole file, bytes after the record too.
        {"-n over a calibration",
         record(r10, -35, 604'835) + "tail",
         march_3,
         {"-n"},
         "Calibration started 12:00:00 3/3/03.\n",
         record(r3, 0, 0),
         march_3,
         72},
        {"-nq", no_file, march_3, {"-nq"}, "", record(r3, 0, 0), march_3, 72},
        // Given values set the clock first.
        {"-n 9:00 1/4/2003",
         no_file,
         march_3,
         {"-n", "9:00", "1/4/2003"},
         "Calibration started 9:00:00 1/4/03.\n",
         record(seconds_of(april_1_nine), 0, 0),
         april_1_nine,
         54},
        // Hours and days of 0 and 1 are values given like any other: the
        // clock is set to them, and a day 0 is refused, not taken for none.
        {"-n 1:15",
         no_file,
         march_3,
         {"-n", "1:15"},
         "Calibration started 1:15:00 3/3/03.\n",
         record(seconds_of(at(march_3, 1, 15, 0)), 0, 0),
         at(march_3, 1, 15, 0),
         7},
        {"-n 0:30",
         no_file,
         march_3,
         {"-n", "0:30"},
         "Calibration started 0:30:00 3/3/03.\n",
         record(seconds_of(at(march_3, 0, 30, 0)), 0, 0),
         at(march_3, 0, 30, 0),
         3},
        {"-n 1/4/2003",
         no_file,
         march_3,
         {"-n", "1/4/2003"},
         "Calibration started 12:00:00 1/4/03.\n",
         record(seconds_of(at(april_1_nine, 12, 0, 0)), 0, 0),
         at(april_1_nine, 12, 0, 0),
         72},
        {"-n 0/5/2003",
         no_file,
         march_3,
         {"-n", "0/5/2003"},
         "",
         no_file,
         march_3,
         255,
         "vok: cannot set the system clock: \"0/5/2003\" is not a date (read as 0/5/2003; dates are day/month/year)\n"},
        // Without a file, -r is -n.
        {"-r, no file",
         no_file,
         march_3,
         {"-r"},
         "Calibration started 12:00:00 3/3/03.\n",
         record(r3, 0, 0),
         march_3,
         72},
        {"-r 9:00, no file",
         no_file,
         march_3,
         {"-r", "9:00"},
         "Calibration started 9:00:00 3/3/03.\n",
         record(seconds_of(march_3_nine), 0, 0),
         march_3_nine,
         54},
    });
}

TEST_F(CalibrationTest, References) {
    const std::string first_gained =
        "Calibration started 12:00:00 3/3/03.\n"
        "Calibration ended   12:00:00 10/3/03.\n"
        "System time was     12:00:35 10/3/03.\n"
        "\n"
        "Calibration period was 7 days,\n"
        "during which time the clock gained 35 seconds.\n"
        "\n"
        "The clock gains 5.00 seconds a day.\n";
    const std::string measured = record(r10, -35, 604'835);
    run_cases({
        {"first reference",
         record(r3, 0, 0),
         at(march_10, 12, 0, 35),
         {"-r", "12:00"},
         first_gained,
         measured,
         march_10,
         72},
        {"first reference, concise",
         record(r3, 0, 0),
         at(march_10, 12, 0, 35),
         {"-rb", "12:00"},
         "Calibration started 12:00:00 3/3/03.\n"
         "Calibration ended   12:00:00 10/3/03.\n"
         "System time was     12:00:35 10/3/03.\n"
         "\n"
         "Calibration period was 7d,\n"
         "during which time the clock gained 35s.\n"
         "\n"
         "The clock gains 5.00 seconds a day.\n",
         measured,
         march_10,
         72},
        // The reference is taken on the system's date; a given date is no part of it.
        {"given date",
         record(r3, 0, 0),
         at(march_10, 12, 0, 35),
         {"-r", "12:00", "9/10/2001"},
         first_gained,
         measured,
         march_10,
         72},
        {"first reference, lost",
         record(r3, 0, 0),
         at(march_10, 11, 59, 30),
         {"-r", "12:00"},
         "Calibration started 12:00:00 3/3/03.\n"
         "Calibration ended   12:00:00 10/3/03.\n"
         "System time was     11:59:30 10/3/03.\n"
         "\n"
         "Calibration period was 7 days,\n"
         "during which time the clock lost 30 seconds.\n"
         "\n"
         "The clock loses 4.29 seconds a day.\n",
         record(r10, 30, 604'770),
         march_10,
         72},
        {"further reference",
         measured,
         at(march_17, 12, 0, 40),
         {"-r", "12:00"},
         "Correct time: 12:00:00 17/3/03\n"
         "System  time: 12:00:40 17/3/03\n"
         "\n"
         "It was 7 days since the last adjustment\n"
         "or reference (which was at 12:00:00 10/3/03),\n"
         "resulting in a gain of 40 seconds.\n"
         "\n"
         "The clock gains 5.36 seconds a day.\n",
         record(r17, -75, 1'209'675),
         march_17,
         72},
        {"further reference, concise",
         measured,
         at(march_17, 12, 0, 40),
         {"-rb", "12:00"},
         "Correct time: 12:00:00 17/3/03\n"
         "System  time: 12:00:40 17/3/03\n"
         "\n"
         "It was 7d since the last adjustment\n"
         "or reference (which was at 12:00:00 10/3/03),\n"
         "resulting in a gain of 40s.\n"
         "\n"
         "The clock gains 5.36 seconds a day.\n",
         record(r17, -75, 1'209'675),
         march_17,
         72},
        {"further reference, loss",
         measured,
         at(march_17, 11, 59, 0),
         {"-r", "12:00"},
         "Correct time: 12:00:00 17/3/03\n"
         "System  time: 11:59:00 17/3/03\n"
         "\n"
         "It was 7 days since the last adjustment\n"
         "or reference (which was at 12:00:00 10/3/03),\n"
         "resulting in a loss of 1 minute.\n"
         "\n"
         "The clock loses 1.79 seconds a day.\n",
         record(r17, 25, 1'209'575),
         march_17,
         72},
        {"quiet", record(r3, 0, 0), at(march_10, 12, 0, 35), {"-rq", "12:00"}, "", measured, march_10, 72},
        // A reference writes a new record of 12 bytes; what followed the
        // old one goes with it.
        {"a longer file",
         record(r3, 0, 0) + "tail",
         at(march_10, 12, 0, 35),
         {"-rq", "12:00"},
         "",
         measured,
         march_10,
         72},
        // A correct time that does not lie after the reference time would
        // book a span of no time, or one that runs backwards: the start
        // itself named as correct, a start made with the clock an hour
        // fast, a reference before the last one.  A clock set back past
        // the reference time in between would book clock time that runs
        // backwards.  Each is refused; neither the file nor the clock moves.
        {"correct time at the start",
         record(r3, 0, 0),
         at(march_3, 12, 0, 35),
         {"-r", "12:00"},
         "",
         record(r3, 0, 0),
         at(march_3, 12, 0, 35),
         255,
         "vok: cannot take a reference: the measurement from the calibration's start at 12:00:00 3/3/03 to the "
         "correct time 12:00:00 3/3/03 would span no time\n"},
        {"correct time before the start",
         record(r3 + 3600, 0, 0),
         at(march_3, 13, 10, 0),
         {"-r", "12:10"},
         "",
         record(r3 + 3600, 0, 0),
         at(march_3, 13, 10, 0),
         255,
         "vok: cannot take a reference: the correct time 12:10:00 3/3/03 lies before the calibration's start at "
         "13:00:00 3/3/03\n"},
        {"correct time before the last reference",
         measured,
         at(march_10, 14, 0, 0),
         {"-r", "11:00"},
         "",
         measured,
         at(march_10, 14, 0, 0),
         255,
         "vok: cannot take a reference: the correct time 11:00:00 10/3/03 lies before the last reference or "
         "adjustment at 12:00:00 10/3/03\n"},
        {"clock set back past the start",
         record(r3, 0, 0),
         at(march_3, 11, 0, 0),
         {"-r", "12:30"},
         "",
         record(r3, 0, 0),
         at(march_3, 11, 0, 0),
         255,
         "vok: cannot take a reference: the clock's reading 11:00:00 3/3/03 lies before the calibration's start at "
         "12:00:00 3/3/03\n"},
        // A day after a start at 14:30, 2:30 typed for 14:30 would book
        // a clock that gained 12 hours in 12; and a second after the
        // start, with the clock not moved on, a clock that stood still.
        // Sums no running clock gives are refused with what they would be.
        {"a time 12 hours wrong",
         record(seconds_of(at(march_3, 14, 30, 0)), 0, 0),
         {2003, 3, 4, 14, 30, 5},
         {"-r", "2:30"},
         "",
         record(seconds_of(at(march_3, 14, 30, 0)), 0, 0),
         {2003, 3, 4, 14, 30, 5},
         255,
         "vok: cannot take a reference: the calibration would then hold a gain of 12 hours and 5 seconds over 12 "
         "hours, more than half of that time\n"},
        {"a second that the clock stood still",
         record(r3, 0, 0),
         march_3,
         {"-r", "12:00:01"},
         "",
         record(r3, 0, 0),
         march_3,
         255,
         "vok: cannot take a reference: the calibration would then hold a loss of 1 second over 1 second, more than "
         "half of that time\n"},
        {"an hour of 25",
         measured,
         at(march_17, 12, 0, 40),
         {"-r", "25:00"},
         "",
         measured,
         at(march_17, 12, 0, 40),
         255,
         "vok: cannot take a reference: \"25:00\" is not a time of day (read as 25:00:00)\n"},
    });
}

// A measurement of one second is a measurement: a reference a second after
// the start, or one that makes the measurement span a second of correct
// time, and the report on each, give the rate it makes.
TEST_F(CalibrationTest, AOneSecondMeasurementGivesItsRate) {
    const std::int32_t noon = seconds_of(march_10);
    run_cases({
        {"-r 12:00:02, the clock at 12:00:01 a second after the start",
         record(noon, 0, 0),
         at(march_10, 12, 0, 1),
         {"-r", "12:00:02"},
         "Calibration started 12:00:00 10/3/03.\n"
         "Calibration ended   12:00:02 10/3/03.\n"
         "System time was     12:00:01 10/3/03.\n"
         "\n"
         "Calibration period was 2 seconds,\n"
         "during which time the clock lost 1 second.\n"
         "\n"
         "The clock loses 43200.00 seconds a day.\n",
         record(noon + 2, 1, 1),
         at(march_10, 12, 0, 2),
         72},
        // A clock that gained a second over one second of correct time runs
        // twice as fast as time: no running clock does, so the reference
        // is refused and the start kept.
        {"-r 12:00:01, the clock at 12:00:02 two seconds after the start",
         record(noon, 0, 0),
         at(march_10, 12, 0, 2),
         {"-r", "12:00:01"},
         "",
         record(noon, 0, 0),
         at(march_10, 12, 0, 2),
         255,
         "vok: cannot take a reference: the calibration would then hold a gain of 1 second over 1 second, more "
         "than half of that time\n"},
        // One second of clock time and of correct time: a measurement, if a
        // short one, of a clock that kept time.
        {"-v of one second without error",
         record(noon + 1, 0, 1),
         at(march_10, 12, 0, 1),
         {"-v"},
         "Last reference or adjustment was at 12:00:01 10/3/03,\n"
         "which was less than a second ago.\n"
         "\n"
         "The clock loses 0.00 seconds a day.\n"
         "(An overall loss of less than a second\n"
         " over 1 second.)\n",
         record(noon + 1, 0, 1),
         at(march_10, 12, 0, 1),
         72},
        {"-v of the first",
         record(noon + 2, 1, 1),
         at(march_10, 12, 0, 2),
         {"-v"},
         "Last reference or adjustment was at 12:00:02 10/3/03,\n"
         "which was less than a second ago.\n"
         "\n"
         "The clock loses 43200.00 seconds a day.\n"
         "(An overall loss of 1 second\n"
         " over 2 seconds.)\n",
         record(noon + 2, 1, 1),
         at(march_10, 12, 0, 2),
         72},
    });
}

TEST_F(CalibrationTest, ReferenceAtTheTimeTheClockShows) {
    const std::string measured = record(r10, -35, 604'835);
    const std::string no_reference = "The current time is correct - no reference made.\n\n";
    run_cases({
        {"in progress",
         record(r3, 0, 0),
         march_10,
         {"-r", "12:00:00"},
         no_reference + "Calibration has been in progress for 7 days\n(started at 12:00:00 3/3/03).\n",
         record(r3, 0, 0),
         march_10,
         72},
        {"measured",
         measured,
         march_17,
         {"-r", "12:00"},
         no_reference + "Last reference was 7 days ago\n(at 12:00:00 10/3/03).\n",
         measured,
         march_17,
         72},
        {"measured, concise",
         measured,
         march_17,
         {"-rb", "12:00"},
         no_reference + "Last reference was 7d ago (at 12:00:00 10/3/03).\n",
         measured,
         march_17,
         72},
        // Quiet, the file is not even opened: a damaged one goes unnoticed.
        {"quiet", std::string("\1\2\3\4\5"), march_17, {"-rq", "12:00"}, "", std::string("\1\2\3\4\5"), march_17, 72},
    });
}

TEST_F(CalibrationTest, Restart) {
    run_cases({
        // An update keeps the bytes after the record.
        {"in progress",
         record(r3, 0, 0) + "tail",
         march_10,
         {"-r"},
         "Calibration restarted 12:00:00 10/3/03.\n"
         "\n"
         "Previous reference or adjustment was at 12:00:00 3/3/03,\n"
         "which was 7 days ago.\n",
         record(r10, 0, 0) + "tail",
         march_10,
         72},
        {"measured, concise",
         record(r10, -35, 604'835),
         march_17,
         {"-rb"},
         "Reference set to 12:00:00 17/3/03.\n"
         "\n"
         "Previous reference or adjustment was at 12:00:00 10/3/03,\n"
         "which was 7d ago.\n",
         record(r17, -35, 604'835),
         march_17,
         72},
        {"quiet", record(r10, -35, 604'835), march_17, {"-rq"}, "", record(r17, -35, 604'835), march_17, 72},
    });
}

TEST_F(CalibrationTest, DriftCorrection) {
    const std::string measured = record(r10, -35, 604'835);
    const LocalMoment new_year_2003{2003, 1, 1, 12, 0, 0};
    const LocalMoment new_year_2004{2004, 1, 1, 12, 0, 0};
    const LocalMoment corrected_2004{2004, 1, 1, 12, 1, 40};
    const std::string correct_now =
        "Current time is correct - no adjustment made.\n"
        "\n"
        "It has been 1 day since the last adjustment\n"
        "(which was at 12:00:00 10/3/03).\n";
    const std::string damaged = "vok: " + sim.calibration() + ": damaged calibration file: ";
    run_cases({
        {"concise",
         measured,
         at(march_17, 12, 0, 35),
         {"-db"},
         "Expected time: 12:00:00 17/3/03\n"
         "Current  time: 12:00:35 17/3/03 (a gain of 35s)\n"
         "\n"
         "It was 7d since the last adjustment\n"
         "(which was at 12:00:00 10/3/03).\n",
         record(r17, -70, 1'209'670),
         march_17,
         72},
        {"quiet", measured, at(march_17, 12, 0, 35), {"-dq"}, "", record(r17, -70, 1'209'670), march_17, 72},
        // 100 s lost a year: 100 x 31,536,000 does not fit 32 bits.  The
        // update keeps the bytes after the record.
        {"a year",
         record(seconds_of(new_year_2003), 100, 31'536'000) + "tail",
         new_year_2004,
         {"-d"},
         "Expected time: 12:01:40 1/1/04\n"
         "Current  time: 12:00:00 1/1/04 (a loss of 1 minute and 40 seconds)\n"
         "\n"
         "It was 365 days, 1 minute and 40 seconds since the last adjustment\n"
         "(which was at 12:00:00 1/1/03).\n",
         record(seconds_of(corrected_2004), 200, 63'072'000) + "tail",
         corrected_2004,
         72},
        {"in progress",
         record(r3, 0, 0),
         march_10,
         {"-d"},
         "Calibration started at 12:00:00 3/3/03\nand has been in progress for 7 days.\n",
         record(r3, 0, 0),
         march_10,
         72},
        // Sums whose span of correct time is none or runs backwards (the
        // record a reference an hour before its start once booked) would
        // set the clock back by days; clock time that runs backwards, the
        // other way.  Nothing is corrected from them.
        {"span backwards",
         record(r10, 3'601, -3'000),
         march_17,
         {"-d"},
         "",
         record(r10, 3'601, -3'000),
         march_17,
         255,
         damaged + "it holds a measurement over -3000 seconds of clock time (vok -n starts afresh)\n"},
        {"span of nothing",
         record(r10, -35, 35),
         march_17,
         {"-d"},
         "",
         record(r10, -35, 35),
         march_17,
         255,
         damaged + "it holds a gain of 35 seconds over 35 seconds of clock time, as if no time had passed (vok -n "
                   "starts afresh)\n"},
        {"clock time backwards",
         record(r10, 200, -100),
         march_17,
         {"-d"},
         "",
         record(r10, 200, -100),
         march_17,
         255,
         damaged + "it holds a measurement over -100 seconds of clock time (vok -n starts afresh)\n"},
        {"no error",
         record(r10, 0, 604'800),
         {2003, 3, 11, 12, 0, 0},
         {"-d"},
         correct_now,
         record(r10, 0, 604'800),
         {2003, 3, 11, 12, 0, 0},
         72},
        // A predicted error of less than a second truncates to none.
        {"under a second",
         record(r10, -1, 604'800),
         {2003, 3, 11, 12, 0, 0},
         {"-d"},
         correct_now,
         record(r10, -1, 604'800),
         {2003, 3, 11, 12, 0, 0},
         72},
        // A clock that loses 5 s a day, corrected 37 s forward across
        // midnight: one set of the whole moment, on the new day.
        {"across midnight",
         record(r10, 35, 604'835),
         at(march_17, 23, 59, 50),
         {"-dq"},
         "",
         record(seconds_of({2003, 3, 18, 0, 0, 27}), 72, 1'252'825),
         {2003, 3, 18, 0, 0, 27},
         0},
        {"no file", no_file, march_10, {"-d"}, "Calibration has not been started.\n", no_file, march_10, 72},
        {"no file, quiet", no_file, march_10, {"-dq"}, "Calibration has not been started.\n", no_file, march_10, 72},
    });
}

// Another program set the clock back a month, or the clock came up at 2000
// from an RTC that lost its time: the drift since the last reference is not
// known, so -d refuses and says why on standard error, where the daily
// timer's journal gets it even with -q; the calibration stays for when the
// clock is right again.  The reports name the reference as lying ahead, and
// a new interval from the clock as it stands may still begin.
TEST_F(CalibrationTest, ClockBeforeTheLastReference) {
    const std::string adjusted = record(r17, -70, 1'209'670);
    const std::string in_progress = record(r10, 0, 0);
    const LocalMoment month_back{2003, 2, 15, 12, 0, 0};
    const LocalMoment rtc_reset{2000, 1, 1, 0, 0, 5};
    const std::string ahead_of =
        "vok: cannot correct for drift: the clock's reading 12:00:00 15/2/03 lies before the last reference or "
        "adjustment at 12:00:00 17/3/03 (if the clock is right, vok -n starts afresh)\n";
    run_cases({
        {"-d", adjusted, month_back, {"-d"}, "", adjusted, month_back, 255, ahead_of},
        {"-dq", adjusted, month_back, {"-dq"}, "", adjusted, month_back, 255, ahead_of},
        {"-dq, the RTC reset",
         adjusted,
         rtc_reset,
         {"-dq"},
         "",
         adjusted,
         rtc_reset,
         255,
         "vok: cannot correct for drift: the clock's reading 0:00:05 1/1/00 lies before the last reference or "
         "adjustment at 12:00:00 17/3/03 (if the clock is right, vok -n starts afresh)\n"},
        {"-dq, in progress",
         in_progress,
         march_3,
         {"-dq"},
         "",
         in_progress,
         march_3,
         255,
         "vok: cannot correct for drift: the clock's reading 12:00:00 3/3/03 lies before the calibration's start at "
         "12:00:00 10/3/03 (if the clock is right, vok -n starts afresh)\n"},
        {"-v",
         adjusted,
         month_back,
         {"-v"},
         "Last reference or adjustment was at 12:00:00 17/3/03,\n"
         "which lies 30 days ahead of the clock.\n"
         "\n"
         "The clock gains 5.00 seconds a day.\n"
         "(An overall gain of 1 minute and 10 seconds\n"
         " over 14 days.)\n",
         adjusted,
         month_back,
         72},
        {"-vb, in progress",
         in_progress,
         march_3,
         {"-vb"},
         "Calibration started at 12:00:00 10/3/03,\nwhich lies 7d ahead of the clock.\n",
         in_progress,
         march_3,
         72},
        {"-r",
         adjusted,
         month_back,
         {"-r"},
         "Reference set to 12:00:00 15/2/03.\n"
         "\n"
         "Previous reference or adjustment was at 12:00:00 17/3/03,\n"
         "which lies 30 days ahead of the clock.\n",
         record(seconds_of(month_back), -70, 1'209'670),
         month_back,
         72},
        // The clock's own reading typed as the correct time books nothing,
        // but is as far before the reference as any other.
        {"-r at the clock's reading",
         adjusted,
         month_back,
         {"-r", "12:00"},
         "",
         adjusted,
         month_back,
         255,
         "vok: cannot take a reference: the correct time 12:00:00 15/2/03 lies before the last reference or "
         "adjustment at 12:00:00 17/3/03\n"},
    });
}

// The least and most that a clock which runs can drift: a tenth fast and a
// twentieth slow (the rates of the VM suite's drift trials) and half the
// correct time either way are corrected; a second more than half is no
// clock's, and neither the clock nor the file moves.
TEST_F(CalibrationTest, DriftWithinHalfTheTimeIsCorrected) {
    const std::int32_t r11 = seconds_of({2003, 3, 11, 12, 0, 0});
    const std::string damaged = "vok: " + sim.calibration() + ": damaged calibration file: ";
    const LocalMoment march_21{2003, 3, 21, 0, 0, 0};
    const LocalMoment march_14{2003, 3, 14, 0, 0, 0};
    run_cases({
        {"a tenth fast",
         record(r10, -8'640, 95'040),
         {2003, 3, 11, 14, 24, 0},
         {"-dq"},
         "",
         record(r11, -17'280, 190'080),
         {2003, 3, 11, 12, 0, 0},
         72},
        {"a twentieth slow",
         record(r10, 4'320, 82'080),
         {2003, 3, 11, 10, 48, 0},
         {"-dq"},
         "",
         record(r11, 8'640, 164'160),
         {2003, 3, 11, 12, 0, 0},
         72},
        {"gains half",
         record(r10, -302'400, 907'200),
         march_21,
         {"-dq"},
         "",
         record(r17, -604'800, 1'814'400),
         march_17,
         72},
        {"gains a second more",
         record(r10, -302'401, 907'200),
         march_21,
         {"-dq"},
         "",
         record(r10, -302'401, 907'200),
         march_21,
         255,
         damaged + "it holds a gain of 3 days, 12 hours and 1 second over 6 days, 23 hours, 59 minutes and 59 "
                   "seconds, more than half of that time (vok -n starts afresh)\n"},
        {"loses half",
         record(r10, 302'400, 302'400),
         march_14,
         {"-dq"},
         "",
         record(r17, 604'800, 604'800),
         march_17,
         72},
        {"loses a second more",
         record(r10, 302'401, 302'400),
         march_14,
         {"-dq"},
         "",
         record(r10, 302'401, 302'400),
         march_14,
         255,
         damaged + "it holds a loss of 3 days, 12 hours and 1 second over 7 days and 1 second, more than half of that "
                   "time (vok -n starts afresh)\n"},
        // A measurement of one second is one, with a rate.
        {"-v, one second",
         record(r10, 0, 1),
         march_10,
         {"-v"},
         "Last reference or adjustment was at 12:00:00 10/3/03,\nwhich was less than a second ago.\n\n"
         "The clock loses 0.00 seconds a day.\n(An overall loss of less than a second\n over 1 second.)\n",
         record(r10, 0, 1),
         march_10,
         72},
        // A clock that stood still for the one second that passed.
        {"-v, one second lost over no clock time",
         record(r10, 1, 0),
         march_10,
         {"-v"},
         "",
         record(r10, 1, 0),
         march_10,
         255,
         damaged + "it holds a loss of 1 second over 1 second, more than half of that time (vok -n starts afresh)\n"},
        // The file counts no moment before 1980, so no start or reference
        // was made there.
        {"-v, a start before 1980",
         record(-1, 0, 0),
         march_10,
         {"-v"},
         "",
         record(-1, 0, 0),
         march_10,
         255,
         damaged + "its start lies before 1980-01-01 00:00:00 (vok -n starts afresh)\n"},
        {"-d, a reference before 1980",
         record(INT32_MIN, -35, 604'835),
         march_10,
         {"-d"},
         "",
         record(INT32_MIN, -35, 604'835),
         march_10,
         255,
         damaged + "its last reference or adjustment lies before 1980-01-01 00:00:00 (vok -n starts afresh)\n"},
        // Every action that reads the record refuses such a one; -n, which
        // replaces it unread, starts afresh.
        {"-r",
         record(r10, -35, 35),
         march_17,
         {"-r"},
         "",
         record(r10, -35, 35),
         march_17,
         255,
         damaged + "it holds a gain of 35 seconds over 35 seconds of clock time, as if no time had passed (vok -n "
                   "starts afresh)\n"},
        {"-r 12:00",
         record(r10, -35, 35),
         at(march_17, 12, 0, 35),
         {"-r", "12:00"},
         "",
         record(r10, -35, 35),
         at(march_17, 12, 0, 35),
         255,
         damaged + "it holds a gain of 35 seconds over 35 seconds of clock time, as if no time had passed (vok -n "
                   "starts afresh)\n"},
        {"-n",
         record(r10, -35, 35),
         march_17,
         {"-n"},
         "Calibration started 12:00:00 17/3/03.\n",
         record(r17, 0, 0),
         march_17,
         72},
    });
}

// Each of the 96 single-bit flips of a sound record, corrected a week after
// its reference: what -d does with it is either a correction by at most
// half the corrected time since the record's reference, booked, or a
// refusal that leaves the clock and the file as they were.  A flip of the
// error's bit 19 once set the clock back 6 days, and one of the period's
// sign bit set it to 2044.
TEST_F(CalibrationTest, FlippedBitsNeverMoveTheClockFar) {
    const LocalMoment clock = at(march_17, 12, 0, 35);
    const std::int32_t now = seconds_of(clock);
    const std::string sound = record(r10, -35, 604'835);
    const std::string damaged = "vok: " + sim.calibration() + ": damaged calibration file: ";
    const std::map<int, std::string> refusals = {
        {31, damaged + "its last reference or adjustment lies before 1980-01-01 00:00:00 (vok -n starts afresh)\n"},
        {51, damaged + "it holds a gain of 6 days, 1 hour, 38 minutes and 43 seconds over 22 hours, 21 minutes and "
                       "52 seconds, more than half of that time (vok -n starts afresh)\n"},
        {95, damaged + "it holds a measurement over -2146878813 seconds of clock time (vok -n starts afresh)\n"},
    };
    const auto field = [](const std::string& bytes, int index) {
        std::uint32_t bits = 0;
        for (int i = 3; i >= 0; --i) bits = bits << 8 | static_cast<unsigned char>(bytes[4 * index + i]);
        return static_cast<std::int32_t>(bits);
    };
    for (int bit = 0; bit < 96; ++bit) {
        std::string flipped = sound;
        flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ 1 << bit % 8);
        place(flipped, clock);
        RunResult result = sim.run({"-dq"});
        std::string after = read_file(sim.calibration());
        const std::string name = "bit " + std::to_string(bit);
        if (auto refusal = refusals.find(bit); refusal != refusals.end())
            EXPECT_EQ(result.err, refusal->second) << name;
        if (result.code == 255) {
            EXPECT_EQ(result.err.compare(0, 5, "vok: "), 0) << name << ": " << result.err;
            EXPECT_EQ(after, flipped) << name;
            expect_clock(clock, name.c_str());
            continue;
        }
        EXPECT_EQ(result.err, "") << name;
        if (after == flipped) {
            // A correction of less than a second is none.
            expect_clock(clock, name.c_str());
            continue;
        }
        std::int32_t reference = field(flipped, 0);
        std::int32_t expected = field(after, 0);
        std::int64_t move = static_cast<std::int64_t>(expected) - now;
        EXPECT_LE(reference, now) << name;
        EXPECT_LE(2 * std::abs(move), static_cast<std::int64_t>(expected) - reference) << name << ": moved " << move;
        EXPECT_EQ(after, record(expected, static_cast<std::int32_t>(field(flipped, 1) + move),
                                static_cast<std::int32_t>(field(flipped, 2) + (now - reference))))
            << name;
        expect_clock(local_moment_of((static_cast<EpochNs>(expected) + 315'532'800) * 1'000'000'000), name.c_str());
    }
}

TEST_F(CalibrationTest, Report) {
    const LocalMoment march_18{2003, 3, 18, 12, 0, 0};
    const std::string adjusted = record(r17, -70, 1'209'670);
    const std::string in_progress = "Calibration started at 12:00:00 3/3/03\nand has been in progress for ";
    const std::string last_at_10 =
        "Last reference or adjustment was at 12:00:00 10/3/03,\nwhich was less than a second ago.\n\n";
    const std::string damaged = "vok: " + sim.calibration() + ": damaged calibration file: ";
    run_cases({
        {"no file", no_file, march_3, {"-v"}, "Calibration has not been started.\n", no_file, march_3, 72},
        {"no file, quiet", no_file, march_3, {"-vqb"}, "Calibration has not been started.\n", no_file, march_3, 72},
        {"in progress",
         record(r3, 0, 0),
         {2003, 3, 3, 13, 1, 1},
         {"-v"},
         in_progress + "1 hour, 1 minute and 1 second.\n",
         record(r3, 0, 0),
         {2003, 3, 3, 13, 1, 1},
         78},
        // -q does not silence the report.
        {"in progress, concise and quiet",
         record(r3, 0, 0),
         {2003, 3, 3, 13, 1, 1},
         {"-vbq"},
         in_progress + "1h 1m 1s.\n",
         record(r3, 0, 0),
         {2003, 3, 3, 13, 1, 1},
         78},
        {"measured",
         adjusted,
         march_18,
         {"-v"},
         "Last reference or adjustment was at 12:00:00 17/3/03,\n"
         "which was 1 day ago.\n"
         "\n"
         "The clock gains 5.00 seconds a day.\n"
         "(An overall gain of 1 minute and 10 seconds\n"
         " over 14 days.)\n",
         adjusted,
         march_18,
         72},
        {"measured, concise",
         adjusted,
         march_18,
         {"-vb"},
         "Last reference or adjustment was at 12:00:00 17/3/03,\n"
         "which was 1d ago.\n"
         "\n"
         "The clock gains 5.00 seconds a day.\n"
         "(An overall gain of 1m 10s over 14d.)\n",
         adjusted,
         march_18,
         72},
        {"no error",
         record(r10, 0, 604'800),
         march_10,
         {"-v"},
         last_at_10 + "The clock loses 0.00 seconds a day.\n(An overall loss of less than a second\n over 7 days.)\n",
         record(r10, 0, 604'800),
         march_10,
         72},
        // 100,000 x 86,400 does not fit 32 bits.
        {"large error",
         record(r10, -100'000, 8'740'000),
         march_10,
         {"-v"},
         last_at_10 + "The clock gains 1000.00 seconds a day.\n"
                      "(An overall gain of 1 day, 3 hours, 46 minutes and 40 seconds\n over 100 days.)\n",
         record(r10, -100'000, 8'740'000),
         march_10,
         72},
        // Sums that no sound reference gives (a file of an older vok, or
        // written by hand): a span of correct time that runs backwards or
        // is none, clock time that runs backwards.  The report says what
        // -d says of them, and shows no rate.
        {"span backwards",
         record(r10, -100, 50),
         march_10,
         {"-v"},
         "",
         record(r10, -100, 50),
         march_10,
         255,
         damaged + "it holds a gain of 1 minute and 40 seconds over 50 seconds of clock time, as if time had run "
                   "backwards (vok -n starts afresh)\n"},
        {"span of nothing",
         record(r10, -35, 35),
         march_10,
         {"-v"},
         "",
         record(r10, -35, 35),
         march_10,
         255,
         damaged + "it holds a gain of 35 seconds over 35 seconds of clock time, as if no time had passed (vok -n "
                   "starts afresh)\n"},
        {"most negative error",
         record(r10, INT32_MIN, INT32_MAX),
         march_10,
         {"-v"},
         "",
         record(r10, INT32_MIN, INT32_MAX),
         march_10,
         255,
         damaged + "it holds a gain of 24855 days, 3 hours, 14 minutes and 8 seconds over 24855 days, 3 hours, 14 "
                   "minutes and 7 seconds of clock time, as if time had run backwards (vok -n starts afresh)\n"},
        {"clock time backwards",
         record(r10, 200, -100),
         march_10,
         {"-v"},
         "",
         record(r10, 200, -100),
         march_10,
         255,
         damaged + "it holds a measurement over -100 seconds of clock time (vok -n starts afresh)\n"},
    });
}

// The actions run in their fixed order whatever the order of the letters.
TEST_F(CalibrationTest, ActionsRunInTheirOrder) {
    run_cases({
        {"-vn",
         no_file,
         march_3,
         {"-vn"},
         "Calibration started 12:00:00 3/3/03.\n"
         "Calibration started at 12:00:00 3/3/03\nand has been in progress for less than a second.\n",
         record(r3, 0, 0),
         march_3,
         72},
        {"-vd",
         record(r10, -35, 604'835),
         at(march_17, 12, 0, 35),
         {"-vd"},
         "Expected time: 12:00:00 17/3/03\n"
         "Current  time: 12:00:35 17/3/03 (a gain of 35 seconds)\n"
         "\n"
         "It was 7 days since the last adjustment\n"
         "(which was at 12:00:00 10/3/03).\n"
         "Last reference or adjustment was at 12:00:00 17/3/03,\n"
         "which was less than a second ago.\n"
         "\n"
         "The clock gains 5.00 seconds a day.\n"
         "(An overall gain of 1 minute and 10 seconds\n"
         " over 14 days.)\n",
         record(r17, -70, 1'209'670),
         march_17,
         72},
    });
}

TEST_F(CalibrationTest, DamagedFilesAreRefusedAndKept) {
    const std::string short_file("\1\2\3\4\5", 5);
    const LocalMoment clock = at(march_17, 12, 0, 40);
    const std::string damaged = "vok: " + sim.calibration() + ": damaged calibration file: 5 bytes, 12 expected\n";
    const std::string empty = "vok: " + sim.calibration() + ": damaged calibration file: 0 bytes, 12 expected\n";
    run_cases({
        {"-v", short_file, clock, {"-v"}, "", short_file, clock, 255, damaged},
        {"-d", short_file, clock, {"-d"}, "", short_file, clock, 255, damaged},
        {"-r", short_file, clock, {"-r"}, "", short_file, clock, 255, damaged},
        // The file is read before the clock is set: neither changes.
        {"-r 12:00", short_file, clock, {"-r", "12:00"}, "", short_file, clock, 255, damaged},
        {"-v, empty", std::string(), clock, {"-v"}, "", std::string(), clock, 255, empty},
    });
}

// A directory that takes no new file even from root (immutable, chattr +i:
// EPERM): a start fails as fopen's "wb" would have, and nothing is set.
TEST_F(CalibrationTest, ImmutableDirectoryTakesNoNewFile) {
    write_file(sim.state(), system_at(march_3));
    int fd = open(sim.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int flags = 0;
    bool immutable = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags |= FS_IMMUTABLE_FL;
    immutable = immutable && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (!immutable) {
        close(fd);
        GTEST_SKIP() << "cannot make " << sim.path() << " immutable (needs root and inode flags)";
    }
    std::vector<RunResult> results;
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"-n"}, std::vector<std::string>{"-n", "9:00"}}) {
        results.push_back(sim.run(arguments));
    }
    flags &= ~FS_IMMUTABLE_FL;
    ioctl(fd, FS_IOC_SETFLAGS, &flags);
    close(fd);
    for (const RunResult& result : results) {
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "Unable to create calibration file " + sim.calibration() + "!\n");
        EXPECT_EQ(result.code, 255);
    }
    EXPECT_FALSE(std::filesystem::exists(sim.calibration()));
    expect_clock(march_3, "after -n 9:00");
}

TEST_F(CalibrationTest, DirectoryInThePlaceOfTheFile) {
    const std::string cannot_open = "Unable to open calibration file " + sim.calibration() + "!\n";
    const std::string cannot_create = "Unable to create calibration file " + sim.calibration() + "!\n";
    struct DirectoryCase {
        std::vector<std::string> arguments;
        std::string out, err;
    };
    const DirectoryCase cases[] = {
        {{"-v"}, "", cannot_open},
        {{"-d"}, "", cannot_open},
        {{"-r"}, "", cannot_open},
        {{"-r", "12:00"}, "", cannot_open},
        // A start is reported only once its file is there.
        {{"-n"}, "", cannot_create},
    };
    std::filesystem::create_directory(sim.calibration());
    for (const DirectoryCase& c : cases) {
        write_file(sim.state(), system_at(march_17));
        RunResult result = sim.run(c.arguments);
        EXPECT_EQ(result.code, 255) << c.arguments[0];
        EXPECT_EQ(result.out, c.out) << c.arguments[0];
        EXPECT_EQ(result.err, c.err) << c.arguments[0];
        EXPECT_TRUE(std::filesystem::is_directory(sim.calibration()));
    }
}

// The file counts seconds in 32 bits up to 2048-01-19 03:14:07; after that
// moment every calibration action refuses and leaves the file alone.
TEST_F(CalibrationTest, NoCalibrationAfterTheLastCount) {
    const LocalMoment last{2048, 1, 19, 3, 14, 7};
    const LocalMoment past{2048, 1, 19, 3, 14, 8};
    const std::string measured = record(r10, -35, 604'835);
    const std::string refused =
        "vok: cannot calibrate at 2048-01-19 03:14:08: the calibration file holds no moment after 2048-01-19 "
        "03:14:07\n";
    run_cases({
        {"-n at the last count",
         no_file,
         last,
         {"-n"},
         "Calibration started 3:14:07 19/1/48.\n",
         record(INT32_MAX, 0, 0),
         last,
         19},
        {"-n", no_file, past, {"-n"}, "", no_file, past, 255, refused},
        {"-n over a file", measured, past, {"-n"}, "", measured, past, 255, refused},
        {"-r", measured, past, {"-r"}, "", measured, past, 255, refused},
        {"-r 3:14:08", measured, past, {"-r", "3:14:08"}, "", measured, past, 255, refused},
        {"-d", measured, past, {"-d"}, "", measured, past, 255, refused},
        {"-v", measured, past, {"-v"}, "", measured, past, 255, refused},
        // A clock that loses 5 s a day, corrected a second before the last
        // count: the 3 s it lost would carry it past the count, so neither
        // the clock nor the file is touched.
        {"-d into the last second",
         record(seconds_of({2048, 1, 18, 12, 50, 0}), 35, 604'800),
         {2048, 1, 19, 3, 14, 6},
         {"-d"},
         "",
         record(seconds_of({2048, 1, 18, 12, 50, 0}), 35, 604'800),
         {2048, 1, 19, 3, 14, 6},
         255,
         "vok: cannot correct for drift: the corrected time would lie after 2048-01-19 03:14:07\n"},
    });
}

// A board without an RTC boots at 1970 until its first time sync; the file
// counts nothing before 1980, so every calibration action refuses as it
// does after 2048, and a start given a time outside the file's span refuses
// before the clock moves.
TEST_F(CalibrationTest, NoCalibrationBeforeTheFirstCount) {
    const LocalMoment boot{1970, 1, 1, 0, 1, 0};
    const std::string measured = record(r10, -35, 604'835);
    const std::string refused =
        "vok: cannot calibrate at 1970-01-01 00:01:00: the calibration file holds no moment before 1980-01-01 "
        "00:00:00\n";
    run_cases({
        {"-n", no_file, boot, {"-n"}, "", no_file, boot, 255, refused},
        {"-n over a file", measured, boot, {"-n"}, "", measured, boot, 255, refused},
        {"-r", measured, boot, {"-r"}, "", measured, boot, 255, refused},
        {"-r 0:01", measured, boot, {"-r", "0:01"}, "", measured, boot, 255, refused},
        {"-d", measured, boot, {"-d"}, "", measured, boot, 255, refused},
        {"-v", measured, boot, {"-v"}, "", measured, boot, 255, refused},
        {"-n 1/2/2050",
         measured,
         march_17,
         {"-n", "1/2/2050"},
         "",
         measured,
         march_17,
         255,
         "vok: cannot calibrate at 2050-02-01 12:00:00: the calibration file holds no moment after 2048-01-19 "
         "03:14:07\n"},
        // The last year the system clock holds is one the file does not:
        // that is what is said, not that the clock cannot hold it.
        {"-n 23:59:59 31/12/2099",
         measured,
         march_17,
         {"-n", "23:59:59", "31/12/2099"},
         "",
         measured,
         march_17,
         255,
         "vok: cannot calibrate at 2099-12-31 23:59:59: the calibration file holds no moment after 2048-01-19 "
         "03:14:07\n"},
    });
}

// A directory whose name holds a newline and an escape sequence: the
// messages show them escaped, so that the name cannot act on the terminal.
TEST_F(CalibrationTest, ControlCharactersInThePathAreEscaped) {
    const std::string odd = sim.path() + "/a\nb\033[2J";
    std::filesystem::create_directories(odd + "/vok.dat");
    std::filesystem::copy_file(sim.program(), odd + "/vok-sim");
    chmod((odd + "/vok-sim").c_str(), 0755);
    write_file(sim.state(), system_at(march_17));
    const std::string shown = sim.path() + "/a\\012b\\033[2J/vok.dat";
    struct EscapeCase {
        std::vector<std::string> arguments;
        std::string err;
    };
    const EscapeCase cases[] = {
        {{"-v"}, "Unable to open calibration file " + shown + "!\n"},
        {{"-nq"}, "Unable to create calibration file " + shown + "!\n"},
    };
    for (const EscapeCase& c : cases) {
        RunResult result = run_program(odd + "/vok-sim", c.arguments, {"VOK_SIM_STATE=" + sim.state(), "TZ=UTC"});
        EXPECT_EQ(result.err, c.err) << c.arguments[0];
        EXPECT_EQ(result.code, 255) << c.arguments[0];
    }
    std::filesystem::remove_all(odd + "/vok.dat");
    write_file(odd + "/vok.dat", std::string("\1\2", 2));
    RunResult result = run_program(odd + "/vok-sim", {"-v"}, {"VOK_SIM_STATE=" + sim.state(), "TZ=UTC"});
    EXPECT_EQ(result.err, "vok: " + shown + ": damaged calibration file: 2 bytes, 12 expected\n");
}

// A host that refuses to set the clock ends the run before anything is
// booked: an adjustment or a reference that did not happen stays out of the file.
TEST_F(CalibrationTest, RefusedClockSetBooksNothing) {
    const std::string measured = record(r10, -35, 604'835);
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"-d"}, std::vector<std::string>{"-r", "12:00"}}) {
        write_file(sim.calibration(), measured);
        write_file(sim.state(), system_at(at(march_17, 12, 0, 35)) + "deny_set=1\n");
        RunResult result = sim.run(arguments);
        EXPECT_EQ(result.code, 255) << arguments[0];
        EXPECT_EQ(result.out, "") << arguments[0];
        EXPECT_EQ(result.err, "vok: cannot set the system clock: Operation not permitted\n") << arguments[0];
        EXPECT_EQ(read_file(sim.calibration()), measured) << arguments[0];
    }
}

// A file with another name (a hard link) is written in place; a set that
// is then refused puts back what the record replaced, a file shorter than
// a record included (an empty one, one cut short), for both names.
TEST_F(CalibrationTest, RefusedSetPutsAShorterFileBackInPlace) {
    for (const std::string& before : {std::string(), record(r10, -35, 604'835).substr(0, 5)}) {
        std::string what = std::to_string(before.size()) + " bytes before";
        std::string other = sim.path() + "/other-name";
        std::filesystem::remove(other);
        write_file(sim.calibration(), before);
        ASSERT_EQ(link(sim.calibration().c_str(), other.c_str()), 0);
        write_file(sim.state(), system_at(at(march_17, 12, 0, 35)) + "deny_set=1\n");
        RunResult result = sim.run({"-n", "9:00"});
        EXPECT_EQ(result.err, "vok: cannot set the system clock: Operation not permitted\n") << what;
        EXPECT_EQ(result.code, 255) << what;
        EXPECT_EQ(result.out, "") << what;
        EXPECT_EQ(read_file(sim.calibration()), before) << what;
        EXPECT_EQ(read_file(other), before) << what;
    }
}

// File modes, which root passes by: vok-sim runs as the user nobody.
class UnprivilegedCalibrationTest : public CalibrationTest {
protected:
    void SetUp() override {
        if (geteuid() == 0 && access(setpriv, X_OK) != 0) GTEST_SKIP() << "needs " << setpriv << " to drop root";
        clocks = sim.path() + "/clocks";
        std::filesystem::create_directory(clocks);
        chmod(clocks.c_str(), 0777);
        state = clocks + "/state";
    }

    // Runs vok-sim as nobody with the clock at `clock`; the directory of
    // the executable gets `directory_mode`.
    RunResult run_as_nobody(const std::vector<std::string>& arguments, const LocalMoment& clock,
                            mode_t directory_mode) const {
        write_file(state, system_at(clock));
        chmod(state.c_str(), 0666);
        chmod(sim.path().c_str(), directory_mode);
        std::vector<std::string> environment{"VOK_SIM_STATE=" + state, "TZ=UTC"};
        RunResult result;
        if (geteuid() != 0) {
            result = run_program(sim.program(), arguments, environment);
        } else {
            std::vector<std::string> full{"--reuid=65534", "--regid=65534", "--clear-groups", sim.program()};
            full.insert(full.end(), arguments.begin(), arguments.end());
            result = run_program(setpriv, full, environment);
        }
        chmod(sim.path().c_str(), 0700);
        return result;
    }

    std::vector<std::string> entries() const { return sorted_names_in(sim.path()); }

    static constexpr const char* setpriv = "/usr/bin/setpriv";
    std::string clocks, state;
};

// A write-protected file in a directory that would let a new file be renamed
// over it: the mode is honoured as an in-place write would have to.
TEST_F(UnprivilegedCalibrationTest, WriteProtectedFileIsOnlyRead) {
    const std::string measured = record(r10, -35, 604'835);
    const std::string cannot_open = "Unable to open calibration file " + sim.calibration() + "!\n";
    const std::string cannot_create = "Unable to create calibration file " + sim.calibration() + "!\n";
    struct ModeCase {
        std::vector<std::string> arguments;
        std::string out, err;
        int code;
    };
    const ModeCase cases[] = {
        {{"-v"},
         "Last reference or adjustment was at 12:00:00 10/3/03,\nwhich was 7 days and 40 seconds ago.\n\n"
         "The clock gains 5.00 seconds a day.\n(An overall gain of 35 seconds\n over 7 days.)\n",
         "",
         72},
        {{"-r"}, "", cannot_open, 255},
        {{"-d"}, "", cannot_open, 255},
        {{"-n"}, "", cannot_create, 255},
        // The new record cannot be written, so the reference is not taken:
        // no report, and the clock stays where it was.
        {{"-r", "12:00"}, "", cannot_create, 255},
        // A start with a time is made ready before the clock is set: neither happens.
        {{"-n", "9:00"}, "", cannot_create, 255},
    };
    write_file(sim.calibration(), measured);
    chmod(sim.calibration().c_str(), 0444);
    for (const ModeCase& c : cases) {
        RunResult result = run_as_nobody(c.arguments, at(march_17, 12, 0, 40), 0777);
        EXPECT_EQ(result.out, c.out) << c.arguments[0];
        EXPECT_EQ(result.err, c.err) << c.arguments[0];
        EXPECT_EQ(result.code, c.code) << c.arguments[0];
        EXPECT_EQ(read_file(sim.calibration()), measured) << c.arguments[0];
        LocalMoment clock = system_now(state);
        EXPECT_EQ((std::array{clock.hour, clock.minute, clock.second}), (std::array{12, 0, 40})) << c.arguments[0];
    }
    EXPECT_EQ(entries(), (std::vector<std::string>{"clocks", "vok-sim", "vok.dat"}));

    chmod(sim.calibration().c_str(), 0);
    RunResult result = run_as_nobody({"-v"}, march_17, 0777);
    EXPECT_EQ(result.err, cannot_open);
    EXPECT_EQ(result.code, 255);
}

TEST_F(UnprivilegedCalibrationTest, DirectoryThatTakesNoNewFile) {
    // No file and no way to create one.
    RunResult result = run_as_nobody({"-n"}, march_3, 0555);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Unable to create calibration file " + sim.calibration() + "!\n");
    EXPECT_EQ(result.code, 255);
    EXPECT_FALSE(std::filesystem::exists(sim.calibration()));

    // A file that may be written is written in place.
    write_file(sim.calibration(), record(r10, -35, 604'835) + "tail");
    chmod(sim.calibration().c_str(), 0666);
    result = run_as_nobody({"-dq"}, at(march_17, 12, 0, 35), 0555);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.code, 72);
    EXPECT_EQ(read_file(sim.calibration()), record(r17, -70, 1'209'670) + "tail");
    result = run_as_nobody({"-nq"}, march_3, 0555);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_file(sim.calibration()), record(r3, 0, 0));
    EXPECT_EQ(entries(), (std::vector<std::string>{"clocks", "vok-sim", "vok.dat"}));
}

// Many references at once against one file, each run with a clock of its
// own: every one is booked, one after the other.
TEST_F(CalibrationTest, ConcurrentReferencesLoseNoUpdate) {
    constexpr int runs = 16;
    write_file(sim.calibration(), record(r10, -35, 604'835));
    std::vector<std::string> states(runs);
    for (int i = 0; i < runs; ++i) {
        states[i] = sim.path() + "/clock" + std::to_string(i);
        write_file(states[i], system_at(at(march_17, 12, 0, 10 + i)));
    }
    std::vector<RunResult> results(runs);
    std::vector<std::thread> threads;
    for (int i = 0; i < runs; ++i) {
        threads.emplace_back([&, i] {
            results[i] = run_program(sim.program(), {"-r", "12:00"}, {"VOK_SIM_STATE=" + states[i], "TZ=UTC"});
        });
    }
    for (std::thread& thread : threads) thread.join();

    // Each run tells what its clock showed; the sums must hold every one.
    std::int64_t error = -35, period = 604'835;
    int first_references = 0;
    for (const RunResult& result : results) {
        ASSERT_EQ(result.code, 72) << result.err;
        std::size_t at_line = result.out.find("System  time: ");
        ASSERT_NE(at_line, std::string::npos) << result.out;
        int hour, minute, second;
        ASSERT_EQ(std::sscanf(result.out.c_str() + at_line, "System  time: %d:%d:%d", &hour, &minute, &second), 3);
        std::int32_t clock = r17 + (hour - 12) * 3'600 + minute * 60 + second;
        error += r17 - clock;
        // Only the run that came first measured from the old reference.
        if (result.out.find("It was 7 days since") != std::string::npos) {
            ++first_references;
            period += clock - r10;
        } else {
            EXPECT_NE(result.out.find("It was less than a second since"), std::string::npos) << result.out;
            period += clock - r17;
        }
    }
    EXPECT_EQ(first_references, 1);
    EXPECT_EQ(read_file(sim.calibration()),
              record(r17, static_cast<std::int32_t>(error), static_cast<std::int32_t>(period)));
}

// vok-sim is killed at every call of the rewrite in turn (strace injects the
// signal); the file is then always the old record or the new one.
TEST_F(CalibrationTest, KilledRewriteLeavesOldOrNewRecord) {
    const char* strace = "/usr/bin/strace";
    if (access(strace, X_OK) != 0 || run_program(strace, {"-qq", "-o", "/dev/null", "/bin/true"}, {}).code != 0) {
        GTEST_SKIP() << "needs a working " << strace;
    }
    struct Rewrite {
        std::vector<std::string> arguments;
        std::string old_bytes, new_bytes;
        int code;
    };
    const Rewrite rewrites[] = {
        // An update in place of the record, keeping what follows it.
        {{"-dq"}, record(r10, -35, 604'835) + "tail", record(r17, -70, 1'209'670) + "tail", 72},
        // A whole new file.
        {{"-rq", "12:00"}, record(r10, -35, 604'835), record(r17, -70, 1'209'670), 72},
    };
    // Leak checking cannot run under a tracer.
    const std::vector<std::string> environment{"VOK_SIM_STATE=" + sim.state(), "TZ=UTC", "ASAN_OPTIONS=detect_leaks=0"};
    for (const Rewrite& rewrite : rewrites) {
        int killed_old = 0, killed_new = 0;
        for (const char* call :
             {"openat", "flock", "fchmod", "fchown", "pwrite64", "write", "ftruncate", "fsync", "rename", "close"}) {
            for (int n = 1;; ++n) {
                ASSERT_LT(n, 1000) << call;
                write_file(sim.calibration(), rewrite.old_bytes);
                write_file(sim.state(), system_at(at(march_17, 12, 0, 35)));
                std::string inject = std::string("inject=") + call + ":signal=KILL:when=" + std::to_string(n);
                std::vector<std::string> arguments{"-qq", "-o", "/dev/null", "-e", inject, sim.program()};
                arguments.insert(arguments.end(), rewrite.arguments.begin(), rewrite.arguments.end());
                RunResult result = run_program(strace, arguments, environment);
                std::string bytes = read_file(sim.calibration());
                ASSERT_TRUE(bytes == rewrite.old_bytes || bytes == rewrite.new_bytes)
                    << rewrite.arguments[0] << " killed at " << call << " " << n;
                if (result.code != -1) {
                    // Fewer than n such calls: the run went to its end.
                    ASSERT_EQ(result.code, rewrite.code) << result.err;
                    ASSERT_EQ(bytes, rewrite.new_bytes);
                    break;
                }
                ++(bytes == rewrite.old_bytes ? killed_old : killed_new);
            }
        }
        // The kills fell both before and after the new record took the old one's place.
        EXPECT_GT(killed_old, 0) << rewrite.arguments[0];
        EXPECT_GT(killed_new, 0) << rewrite.arguments[0];
        // A later run still reads the record, whatever temporary file a kill left.
        write_file(sim.state(), system_at(march_17));
        EXPECT_EQ(sim.run({"-v"}).code, 72);
    }
}

}  // namespace
