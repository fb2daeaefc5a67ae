// The update monitor end to end: vok-sim -m waits while another process
// (a thread of the test) sets the simulated system clock, as an NTP step or
// a `date -s` would.  The runs have no terminal, so no key can end them and
// no spinner is drawn; the terminal behaviour is tested under tmux.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "calendar/calendar.h"
#include "harness.h"

namespace {

ClockSeconds clock_seconds_of(const LocalMoment& m) {
    return to_seconds(CalendarDate{static_cast<std::int16_t>(m.day), static_cast<std::int16_t>(m.month),
                                   static_cast<std::int16_t>(m.year)},
                      TimeOfDay{static_cast<std::int16_t>(m.hour), static_cast<std::int16_t>(m.minute),
                                static_cast<std::int16_t>(m.second)});
}

// Rewrites the state file whole and at once, as vok-sim itself does.
void step_system_clock(const std::string& state, EpochNs step) {
    EpochNs offset = state_value(state, "system_offset_ns") + step;
    std::string temporary = state + ".step";
    write_file(temporary, "system_offset_ns=" + std::to_string(offset) + "\n");
    std::rename(temporary.c_str(), state.c_str());
}

RunResult run_with_step(const SimDirectory& sim, const std::vector<std::string>& arguments, EpochNs step,
                        int after_ms = 400) {
    std::thread stepper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
        step_system_clock(sim.state(), step);
    });
    RunResult result = sim.run(arguments);
    stepper.join();
    return result;
}

const LocalMoment start{2003, 3, 10, 10, 20, 30, 100};  // the clock when -m starts
const LocalMoment week_before{2003, 3, 3, 10, 20, 30, 0};

class UpdateMonitorTest : public testing::Test {
protected:
    void SetUp() override {
        write_file(sim.state(), system_at(start));
        write_file(sim.calibration(), calibration_bytes(clock_seconds_of(week_before), 0, 0));
    }
    SimDirectory sim;
};

// A step forward by ten seconds is a reference: the clock showed 10:20:30
// when the correct time was 10:20:40.
TEST_F(UpdateMonitorTest, StepForwardIsBookedAsAReference) {
    RunResult result = run_with_step(sim, {"-m"}, 10 * 1'000'000'000LL);
    ASSERT_EQ(result.code, (10 * 60 + 20) / 10) << result.err;
    EXPECT_EQ(result.err, "");
    const std::string expected =
        "Waiting for update...  \bFound.\n"
        "\n"
        "Calibration started 10:20:30 3/3/03.\n"
        "Calibration ended   10:20:40 10/3/03.\n"
        "System time was     10:20:30 10/3/03.\n"
        "\n"
        "Calibration period was 7 days and 10 seconds,\n"
        "during which time the clock lost 10 seconds.\n"
        "\n"
        "The clock loses 1.43 seconds a day.\n";
    EXPECT_EQ(result.out, expected);
    ClockSeconds correct = clock_seconds_of({2003, 3, 10, 10, 20, 40});
    EXPECT_EQ(read_file(sim.calibration()), calibration_bytes(correct, 10, 7 * 86'400));
}

// A step back by one second lands below the window's start.
TEST_F(UpdateMonitorTest, StepBackOneSecondIsSeen) {
    RunResult result = run_with_step(sim, {"-m", "-q"}, -1'000'000'000LL);
    ASSERT_EQ(result.code, 62) << result.err;
    // Quiet leaves the waiting line and "Found." but not the empty line.
    EXPECT_EQ(result.out, "Waiting for update...  \bFound.\n");
    ClockSeconds correct = clock_seconds_of({2003, 3, 10, 10, 20, 29});
    EXPECT_EQ(read_file(sim.calibration()), calibration_bytes(correct, -1, 7 * 86'400 + 0));
}

// With -n, or without a calibration file, the step starts a calibration at
// the time after it.
TEST_F(UpdateMonitorTest, NewCalibrationStartsAtTheTimeAfterTheStep) {
    for (bool with_file : {true, false}) {
        write_file(sim.state(), system_at(start));
        if (with_file) {
            write_file(sim.calibration(), calibration_bytes(1, 2, 3));
        } else {
            unlink(sim.calibration().c_str());
        }
        RunResult result = run_with_step(sim, with_file ? std::vector<std::string>{"-n", "-m"}
                                                        : std::vector<std::string>{"-r", "-m"},
                                         3600 * 1'000'000'000LL);
        ASSERT_EQ(result.code, (11 * 60 + 20) / 10) << result.err;
        EXPECT_EQ(result.out, "Waiting for update...  \bFound.\n\nCalibration started 11:20:30 10/3/03.\n");
        EXPECT_EQ(read_file(sim.calibration()), calibration_bytes(clock_seconds_of({2003, 3, 10, 11, 20, 30}), 0, 0));
    }
}

// The tick count returns to 0 at midnight, which counts as an update: the
// time before (late in the old day) is paired with the date after.
TEST_F(UpdateMonitorTest, MidnightCountsAsAnUpdate) {
    write_file(sim.state(), system_at({2003, 3, 10, 23, 59, 59, 700}));
    RunResult result = sim.run({"-m", "-q"});
    ASSERT_EQ(result.code, 0) << result.err;
    EXPECT_EQ(result.out, "Waiting for update...  \bFound.\n");
    ClockSeconds correct = clock_seconds_of({2003, 3, 11, 0, 0, 0});
    ClockSeconds clock = clock_seconds_of({2003, 3, 11, 23, 59, 59});
    ClockSeconds reference = clock_seconds_of(week_before);
    EXPECT_EQ(read_file(sim.calibration()), calibration_bytes(correct, correct - clock, clock - reference));
}

// Steps the monitor cannot tell from the clock running on are not taken
// for updates: a step back that stays inside the window.
TEST_F(UpdateMonitorTest, SmallStepBackGoesUnseen) {
    std::string before = read_file(sim.calibration());
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A child whose run is ended by SIGTERM: it must leave the file alone.
        std::vector<std::string> environment{"VOK_SIM_STATE=" + sim.state(), "TZ=UTC"};
        RunResult ignored = run_program(sim.program(), {"-m"}, environment);
        _exit(ignored.code == -1 ? 0 : 1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    step_system_clock(sim.state(), -20'000'000);  // 20 ms back: within the window
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Still waiting: end it as a shutdown would.
    std::system(("pkill -TERM -f '^" + sim.program() + " -m$'").c_str());
    int status;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "vok-sim -m ended on its own, or not by the signal";
    EXPECT_EQ(read_file(sim.calibration()), before);
}

}  // namespace
