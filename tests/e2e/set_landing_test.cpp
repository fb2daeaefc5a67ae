// Where a set leaves the clocks, end to end through vok-sim: the system
// clock where it was asked, carried on from the moment the command was
// given by however long the run took to get there (a calibration file
// locked by another process, a slow fsync), -d moving it by exactly the
// seconds it books; and the RTC after it on the simulated chips, one that
// keeps the phase of its second across a write and ones that begin a new
// second a fixed delay after it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

constexpr EpochNs ms = 1'000'000;
constexpr EpochNs second = 1'000'000'000;

// The ClockSeconds of a UTC moment (the tests run in UTC).
std::int32_t seconds_of(const LocalMoment& m) {
    LocalMoment whole = m;
    whole.millisecond = 0;
    return static_cast<std::int32_t>(epoch_of(whole) / second - 315'532'800);
}

const char* const strace = "/usr/bin/strace";

bool strace_works() {
    return access(strace, X_OK) == 0 && run_program(strace, {"-qq", "-o", "/dev/null", "/bin/true"}, {}).code == 0;
}

// Another process holding the calibration file's lock, from construction
// (once it holds it) for `hold_ms`.
class LockHolder {
public:
    LockHolder(const std::string& path, int hold_ms) {
        int ready[2];
        if (pipe(ready) != 0) throw std::runtime_error("pipe failed");
        child_ = fork();
        if (child_ == 0) {
            close(ready[0]);
            int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
            if (write(ready[1], "x", 1) != 1) _exit(1);
            usleep(static_cast<useconds_t>(hold_ms) * 1000);
            _exit(0);
        }
        close(ready[1]);
        char byte;
        held_ = read(ready[0], &byte, 1) == 1;
        close(ready[0]);
    }
    ~LockHolder() {
        int status;
        waitpid(child_, &status, 0);
    }
    bool held() const { return held_; }
    // Ends the holder before its time.
    void let_go() const { kill(child_, SIGKILL); }

private:
    pid_t child_ = -1;
    bool held_ = false;
};

class SetLandingTest : public testing::Test {
protected:
    SimDirectory sim;

    // Runs vok-sim, directly or with `prefix` (strace and its options)
    // before it, noting the host's clock just before it starts.
    RunResult run(const std::vector<std::string>& arguments, const std::vector<std::string>& prefix = {}) {
        started = host_now_ns();
        if (prefix.empty()) return sim.run(arguments);
        std::vector<std::string> all = prefix;
        all.push_back(sim.program());
        all.insert(all.end(), arguments.begin(), arguments.end());
        return run_program(prefix[0], std::vector<std::string>(all.begin() + 1, all.end()),
                           {"VOK_SIM_STATE=" + sim.state(), "TZ=UTC", "ASAN_OPTIONS=detect_leaks=0"});
    }

    // How far the system clock stands from `typed` and ten hundredths, as
    // of when the command was given: 0, or a little less for the moments
    // between the note of `started` and the program's start, or up to half
    // the kernel's tick more where that start is taken from the kernel's
    // count; a set that was not carried on stands behind by however long
    // the run held it up.
    double landed_from(LocalMoment typed) const {
        typed.millisecond = 0;
        EpochNs as_of_start = epoch_of(typed) + 100 * ms - started;
        return static_cast<double>(state_value(sim.state(), "system_offset_ns") - as_of_start) / 1e9;
    }

    EpochNs started = 0;
};

const LocalMoment noon{2003, 3, 10, 12, 0, 35};

// The time typed is the time at the moment the command was given: a
// calibration file that another process holds for two seconds, or an fsync
// held half a second, does not leave the clock behind, and -n books the
// moment typed.
TEST_F(SetLandingTest, ATimeTypedIsCarriedOnByEveryWait) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        bool lock_held;
        bool fsync_held;
        std::int32_t reference_after;  // the record's reference time then
    };
    const LocalMoment typed_noon{2003, 3, 10, 12, 0, 0};
    const Case cases[] = {
        {"-r 12:00:00, the file locked", {"-r", "12:00:00"}, true, false, seconds_of(typed_noon)},
        {"-n 12:00:00, the file locked", {"-n", "12:00:00"}, true, false, seconds_of(typed_noon)},
        {"-r 12:00:00, fsync held", {"-r", "12:00:00"}, false, true, seconds_of(typed_noon)},
        {"-n 12:00:00, fsync held", {"-n", "12:00:00"}, false, true, seconds_of(typed_noon)},
        {"12:00:00, the file locked", {"12:00:00"}, true, false, 0},
    };
    bool traceable = strace_works();
    for (const Case& c : cases) {
        if (c.fsync_held && !traceable) {
            std::printf("skipped (needs a working %s): %s\n", strace, c.name);
            continue;
        }
        write_file(sim.state(), system_at(noon));
        write_file(sim.calibration(), calibration_bytes(seconds_of({2003, 3, 3, 12, 0, 0}), 0, 0));
        RunResult result;
        if (c.lock_held) {
            LockHolder holder(sim.calibration(), 2000);
            ASSERT_TRUE(holder.held()) << c.name;
            result = run(c.arguments);
        } else {
            result =
                run(c.arguments, {strace, "-f", "-qq", "-o", "/dev/null", "-e", "inject=fsync:delay_enter=500000"});
        }
        EXPECT_EQ(result.err, "") << c.name;
        EXPECT_EQ(result.code, 72) << c.name;
        double landed = landed_from(typed_noon);
        EXPECT_LE(landed, 0.006) << c.name;
        EXPECT_GE(landed, -0.4) << c.name;
        std::string bytes = read_file(sim.calibration());
        if (c.reference_after != 0) {
            EXPECT_EQ(bytes.substr(0, 4), calibration_bytes(c.reference_after, 0, 0).substr(0, 4)) << c.name;
        }
    }
}

// A start with neither a time nor a date sets no clock and books the moment
// the command was given, however long another process then holds the
// calibration file it replaces (3 s here): not the moment the wait ended.
TEST_F(SetLandingTest, AStartWithoutValuesBooksTheMomentItWasGiven) {
    write_file(sim.state(), system_at(noon));
    write_file(sim.calibration(), calibration_bytes(seconds_of({2003, 3, 3, 12, 0, 0}), -7, 604'807));
    EpochNs unset = state_value(sim.state(), "system_offset_ns");
    RunResult result;
    {
        LockHolder holder(sim.calibration(), 3000);
        ASSERT_TRUE(holder.held());
        result = run({"-n"});
    }
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.code, 72);
    EXPECT_EQ(state_value(sim.state(), "system_offset_ns"), unset) << "a start without values sets no clock";
    std::string bytes = read_file(sim.calibration());
    ASSERT_EQ(bytes.size(), 12u);
    // 12:00:35.5 when the command was given; a busy machine may take half
    // a second to start it.
    std::string at_35 = calibration_bytes(seconds_of(noon), 0, 0);
    std::string at_36 = calibration_bytes(seconds_of(noon) + 1, 0, 0);
    EXPECT_TRUE(bytes == at_35 || bytes == at_36) << "not booked at the moment the command was given";
    EXPECT_EQ(result.out,
              bytes == at_35 ? "Calibration started 12:00:35 10/3/03.\n" : "Calibration started 12:00:36 10/3/03.\n");
}

// A start to a date alone books the time the clock shows once set: where
// the record's fsync holds the run past a second of the clock, the start
// moves to the second it then shows, a new calibration still (no error, no
// period), and the line says so.
TEST_F(SetLandingTest, AStartToADateAloneBooksTheSecondTheClockShowsOnceSet) {
    if (!strace_works()) GTEST_SKIP() << "needs a working " << strace;
    write_file(sim.state(), system_at(noon));
    RunResult result =
        run({"-n", "1/4/2003"}, {strace, "-f", "-qq", "-o", "/dev/null", "-e", "inject=fsync:delay_enter=1100000"});
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.code, 72);
    std::string bytes = read_file(sim.calibration());
    ASSERT_EQ(bytes.size(), 12u);
    std::int32_t started =
        static_cast<std::int32_t>(static_cast<unsigned char>(bytes[0]) | static_cast<unsigned char>(bytes[1]) << 8 |
                                  static_cast<unsigned char>(bytes[2]) << 16 |
                                  static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[3])) << 24);
    EXPECT_EQ(bytes.substr(4), calibration_bytes(0, 0, 0).substr(4)) << "a start books no error and no period";
    // Set on 1 April at 12:00:35 and held a second and more before the commit.
    std::int32_t typed = seconds_of({2003, 4, 1, 12, 0, 35});
    EXPECT_GE(started, typed + 1);
    EXPECT_LE(started, typed + 20);
    LocalMoment booked = local_moment_of((static_cast<EpochNs>(started) + 315'532'800) * second);
    char line[64];
    std::snprintf(line, sizeof line, "Calibration started 12:%02d:%02d 1/4/03.\n", booked.minute, booked.second);
    EXPECT_EQ(result.out, line);
}

// A run that waits for the calibration file's lock blocks for it, bounded
// by a timer whose signal is its own: the same signal sent by anyone else
// still does what it does by default, and ends the run.
TEST_F(SetLandingTest, ALockWaitLetsOtherSignalsThrough) {
    write_file(sim.state(), system_at(noon));
    write_file(sim.calibration(), calibration_bytes(seconds_of({2003, 3, 3, 12, 0, 0}), 0, 0));
    LockHolder holder(sim.calibration(), 3000);
    ASSERT_TRUE(holder.held());
    std::string program = sim.program();
    std::string state = "VOK_SIM_STATE=" + sim.state();
    char* argv[] = {program.data(), const_cast<char*>("-r"), const_cast<char*>("12:00:00"), nullptr};
    char* envp[] = {state.data(), const_cast<char*>("TZ=UTC"), nullptr};
    pid_t child;
    ASSERT_EQ(posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, envp), 0);
    usleep(500'000);
    kill(child, SIGRTMIN);
    int status;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGRTMIN) << status;
    EXPECT_EQ(read_file(sim.calibration()), calibration_bytes(seconds_of({2003, 3, 3, 12, 0, 0}), 0, 0));
}

// A holder that keeps the calibration file past the lock wait's bound: the
// run gives up after 10 seconds, on a machine up for a month as on one just
// booted, where a bound reckoned in the wrong unit of the boot-time clock
// would be 10 s plus 2.6 s for every day the machine has been up (a time
// namespace stands in for the month).  The holder keeps the file for 40 s,
// so that a run still waiting then takes it and goes on.
TEST_F(SetLandingTest, TheLockWaitEndsAfterTenSecondsHoweverLongTheMachineIsUp) {
    const char* unshare = "/usr/bin/unshare";
    const std::vector<std::string> month_up{unshare, "--time", "--boottime", "2592000"};
    if (access(unshare, X_OK) != 0 ||
        run_program(unshare, {"--time", "--boottime", "2592000", "/bin/true"}, {}).code != 0) {
        GTEST_SKIP() << "needs " << unshare << " --time (root, and time namespaces)";
    }
    write_file(sim.state(), system_at(noon));
    const std::string record = calibration_bytes(seconds_of({2003, 3, 3, 12, 0, 0}), -7, 604'807);
    write_file(sim.calibration(), record);
    LockHolder holder(sim.calibration(), 40'000);
    ASSERT_TRUE(holder.held());
    RunResult result = run({"-r", "12:00:00"}, month_up);
    double waited = static_cast<double>(host_now_ns() - started) / 1e9;
    holder.let_go();
    EXPECT_EQ(result.err, "vok: " + sim.calibration() + ": still locked by another process after 10 seconds\n");
    EXPECT_EQ(result.code, 255);
    EXPECT_EQ(result.out, "");
    EXPECT_GE(waited, 9.9);
    EXPECT_EQ(read_file(sim.calibration()), record);
}

// -d moves the clock by exactly the seconds it books, whatever fraction
// the clock was at and however long the file took: its offset changes by
// whole seconds to the nanosecond.
TEST_F(SetLandingTest, ACorrectionMovesTheClockByExactlyWhatItBooks) {
    bool traceable = strace_works();
    for (int hundredths : {5, 55, 85}) {
        for (bool fsync_held : {false, true}) {
            if (fsync_held && !traceable) continue;
            // Started a week before; 35 s gained over that week, the clock
            // read at 12:00:35 on 17 March: a correction of -35 s.
            LocalMoment clock{2003, 3, 17, 12, 0, 35, hundredths * 10};
            write_file(sim.state(), system_at(clock));
            write_file(sim.calibration(), calibration_bytes(seconds_of({2003, 3, 10, 12, 0, 0}), -35, 604'835));
            EpochNs before = state_value(sim.state(), "system_offset_ns");
            RunResult result =
                fsync_held
                    ? run({"-d"}, {strace, "-f", "-qq", "-o", "/dev/null", "-e", "inject=fsync:delay_enter=500000"})
                    : run({"-d"});
            std::string what = "at ." + std::to_string(hundredths) + (fsync_held ? ", fsync held" : "");
            EXPECT_EQ(result.err, "") << what;
            EXPECT_NE(result.out.find("(a gain of 35 seconds)"), std::string::npos) << what << result.out;
            EXPECT_EQ(state_value(sim.state(), "system_offset_ns") - before, -35 * second) << what;
            EXPECT_EQ(read_file(sim.calibration()),
                      calibration_bytes(seconds_of({2003, 3, 17, 12, 0, 0}), -70, 1'209'670))
                << what;
        }
    }
}

// The simulated chips.  The RTC less the system clock at the RTC's edge is
// the difference of the two offsets, exactly.
// The seconds that -tt reports, negative when the RTC is behind.
double reported_offset(const std::string& out) {
    double seconds = 0;
    char word[16] = "";
    std::size_t at = out.find("The RTC time is ");
    if (at == std::string::npos || std::sscanf(out.c_str() + at, "The RTC time is %15s by %lf", word, &seconds) != 2) {
        return 99;
    }
    return std::string(word) == "behind" ? -seconds : seconds;
}

double rtc_less_system(const std::string& state) {
    return static_cast<double>(state_value(state, "rtc_offset_ns") - state_value(state, "system_offset_ns")) / 1e9;
}

// The RTC placed `rtc_phase_ms` into its second when the system clock is
// at the start of one, the system clock at `system` (mid-second unless
// its milliseconds say otherwise).
std::string chip_state(const LocalMoment& system, int rtc_phase_ms, const std::string& chip) {
    EpochNs system_offset = epoch_of(system) - host_now_ns();
    EpochNs rtc_offset = system_offset + static_cast<EpochNs>(rtc_phase_ms) * ms - 2 * second;
    return "system_offset_ns=" + std::to_string(system_offset) + "\nrtc_offset_ns=" + std::to_string(rtc_offset) +
           "\n" + chip + "\n";
}

// -tt's hundredth is the one nearest the edge it met: two clocks whose
// seconds begin together are level, and a difference of hundredths is
// that difference, not one hundredth more, however little before the true
// edge the meeting placed it.  Two runs of vok cannot both land a hundredth
// off, so each offset is tried twice.
TEST_F(SetLandingTest, TheComparisonReportsTheNearestHundredth) {
    struct Case {
        EpochNs rtc_less_system;
        const char* report;
    };
    const Case cases[] = {
        {0, "The RTC time is ahead by 0.00 seconds.\n"},
        {500 * ms, "The RTC time is ahead by 0.50 seconds.\n"},
        {-1250 * ms, "The RTC time is behind by 1.25 seconds.\n"},
        {2 * second + 30 * ms, "The RTC time is ahead by 2.03 seconds.\n"},
    };
    for (const Case& c : cases) {
        for (int run_again = 0; run_again < 2; ++run_again) {
            EpochNs system_offset = epoch_of({2003, 3, 10, 9, 5, 3}) - host_now_ns();
            write_file(sim.state(), "system_offset_ns=" + std::to_string(system_offset) +
                                        "\nrtc_offset_ns=" + std::to_string(system_offset + c.rtc_less_system) + "\n");
            RunResult result = run({"-tt"});
            EXPECT_EQ(result.err, "");
            std::size_t at = result.out.find("The RTC time is ");
            ASSERT_NE(at, std::string::npos) << result.out;
            EXPECT_EQ(result.out.substr(at), c.report) << result.out;
        }
    }
}

// How often a run of vok-sim went to sleep: each voluntary context switch
// is one wake-up when the sleep ends.  Its output is thrown away.
long wakeups_of(const std::string& program, const std::vector<std::string>& arguments, const std::string& state) {
    pid_t child = fork();
    if (child == 0) {
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        std::string sim_state = "VOK_SIM_STATE=" + state;
        char* environment[] = {const_cast<char*>(sim_state.c_str()), const_cast<char*>("TZ=UTC"),
                               const_cast<char*>("ASAN_OPTIONS=detect_leaks=0"), nullptr};
        int null = open("/dev/null", O_WRONLY);
        if (null < 0 || dup2(null, 1) < 0) _exit(126);
        execve(program.c_str(), argv.data(), environment);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (child < 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status)) return -1;
    return usage.ru_nvcsw;
}

// -s and -tt meet one of the RTC's seconds, whose update interrupt marks
// its edge on vok-sim's chip: they sleep until it, not in slices through
// the second, however far off it lies.
TEST_F(SetLandingTest, MeetingTheRtcsSecondWakesAFewTimes) {
    for (const char* action : {"-tt", "-s"}) {
        for (int edge_in_ms : {100, 500, 950}) {
            EpochNs system_offset = epoch_of({2003, 3, 10, 9, 5, 3}) - host_now_ns();
            EpochNs rtc_offset = epoch_of({2003, 3, 10, 9, 5, 3, 1000 - edge_in_ms}) - host_now_ns();
            write_file(sim.state(), "system_offset_ns=" + std::to_string(system_offset) +
                                        "\nrtc_offset_ns=" + std::to_string(rtc_offset) + "\n");
            long wakeups = wakeups_of(sim.program(), {action}, sim.state());
            EXPECT_GE(wakeups, 1) << action << ", edge " << edge_in_ms << " ms away";
            EXPECT_LE(wakeups, 10) << action << ", edge " << edge_in_ms << " ms away";
        }
    }
}

// A chip that begins a new second a fixed delay after a write ends level
// with the system clock, whatever that delay and wherever the clocks
// stood; -tt finds them so.
class RestartingChipTest : public SetLandingTest, public testing::WithParamInterface<int> {};

TEST_P(RestartingChipTest, EndsLevelWithTheSystemClock) {
    std::string chip = "rtc_write_delay_ns=" + std::to_string(GetParam() * ms);
    struct Case {
        std::vector<std::string> arguments;
        int system_ms;  // where in its second the system clock was
        int rtc_phase_ms;
    };
    const Case cases[] = {{{"12:30"}, 500, 300}, {{"1/7/2004"}, 150, 900}, {{"1/7/2004"}, 700, 100}};
    for (const Case& c : cases) {
        LocalMoment system{2003, 3, 10, 9, 5, 3, c.system_ms};
        write_file(sim.state(), chip_state(system, c.rtc_phase_ms, chip));
        RunResult result = run(c.arguments);
        std::string what = c.arguments[0] + " with " + chip;
        EXPECT_EQ(result.err, "") << what;
        // vok counts the clocks level when the edges it measures lie within
        // 3 ms, and a busy machine leaves each edge it places in doubt by up
        // to 2.5 ms either way.
        EXPECT_NEAR(rtc_less_system(sim.state()), 0, 0.0055) << what;
        result = run({"-tt"});
        EXPECT_NEAR(reported_offset(result.out), 0, 0.011) << what << ": " << result.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Delays, RestartingChipTest, testing::Values(300, 500, 1000),
                         [](const testing::TestParamInfo<int>& info) { return std::to_string(info.param) + "ms"; });

// Another program that takes the RTC while vok is still learning how a
// chip that restarts a second after a write keeps its seconds (such a set
// takes vok-sim some 2.9 s): a second after the system clock was set, in
// the meeting with the first write's edge, and two seconds after, in the
// meeting with the timed write's.  The system clock stays set, and the run
// says that the RTC was not and ends with 255, after vok has waited the
// 10 s it waits for an RTC that another process holds.  From then on the test keeps
// the RTC taken (rtc_busy=1) in every version of the state file, vok-sim's
// own rewrites included, until the run ends.
TEST_F(SetLandingTest, AnRtcTakenPartWayThroughASetIsReported) {
    for (int taken_after_ms : {1000, 2000}) {
        write_file(sim.state(), chip_state({2003, 3, 10, 9, 5, 3}, 300, "rtc_write_delay_ns=1000000000"));
        EpochNs unset = state_value(sim.state(), "system_offset_ns");
        std::atomic<bool> ended{false};
        std::thread taker([&] {
            // Counted from vok-sim's set of the system clock, and so never in
            // a race with that set's own rewrite of the file.
            while (!ended && state_value(sim.state(), "system_offset_ns") == unset) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(taken_after_ms));
            while (!ended) {
                std::string text = read_file(sim.state());
                if (text.find("rtc_busy=1\n") == std::string::npos) {
                    std::string temporary = sim.state() + ".taken";
                    write_file(temporary, text + "rtc_busy=1\n");
                    std::rename(temporary.c_str(), sim.state().c_str());
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        RunResult result = run({"12:30"});
        ended = true;
        taker.join();
        std::string what = "taken " + std::to_string(taken_after_ms) + " ms after the set";
        EXPECT_EQ(result.err,
                  "vok: set the system clock, but not the RTC: still held by another process after 10 seconds\n")
            << what;
        EXPECT_EQ(result.code, 255) << what;
        EXPECT_EQ(result.out, "") << what;
        EXPECT_LE(landed_from({2003, 3, 10, 12, 30, 0}), 0.006) << what;
        EXPECT_GE(landed_from({2003, 3, 10, 12, 30, 0}), -0.2) << what;
    }
}

// However soon after a write a chip begins its new second, from a
// nanosecond to the 50 ms below which the follow once took the edge for
// one a second later, it ends level, not a second ahead.
TEST_F(SetLandingTest, AChipThatRestartsAtOnceEndsLevel) {
    for (EpochNs delay : {EpochNs{1}, 10 * ms, 49 * ms}) {
        std::string chip = "rtc_write_delay_ns=" + std::to_string(delay);
        for (int system_ms : {150, 600}) {
            write_file(sim.state(), chip_state({2003, 3, 10, 9, 5, 3, system_ms}, 300, chip));
            RunResult result = run({"12:30"});
            std::string what = chip + ", system " + std::to_string(system_ms) + " ms into its second";
            EXPECT_EQ(result.err, "") << what;
            EXPECT_NEAR(rtc_less_system(sim.state()), 0, 0.0055) << what;
        }
    }
}

// A chip that keeps the phase of its second takes the second nearest the
// system clock's: what is left is the fraction its phase stands from the
// system clock's, which -tt shows; the system clock lands where it was
// asked, not in the RTC's phase.
TEST_F(SetLandingTest, AChipThatKeepsItsPhaseTakesTheNearestSecond) {
    for (int rtc_phase_ms : {150, 400, 650, 900}) {
        write_file(sim.state(), chip_state({2003, 3, 10, 9, 5, 3}, rtc_phase_ms, "rtc_keeps_phase=1"));
        EpochNs rtc_before = state_value(sim.state(), "rtc_offset_ns");
        RunResult result = run({"12:30"});
        std::string what = "RTC " + std::to_string(rtc_phase_ms) + " ms into its second";
        EXPECT_EQ(result.err, "") << what;
        EXPECT_LE(landed_from({2003, 3, 10, 12, 30, 0}), 0.006) << what;
        EXPECT_GE(landed_from({2003, 3, 10, 12, 30, 0}), -0.2) << what;
        // The RTC's edges lie where they were: its offset moved by whole
        // seconds, to the ones that leave it nearest the system clock.
        EpochNs rtc_after = state_value(sim.state(), "rtc_offset_ns");
        EXPECT_EQ((rtc_after - rtc_before) % second, 0) << what;
        EpochNs apart = (rtc_before - state_value(sim.state(), "system_offset_ns")) % second;
        if (apart < 0) apart += second;
        double nearest = static_cast<double>(apart > second / 2 ? apart - second : apart) / 1e9;
        EXPECT_NEAR(rtc_less_system(sim.state()), nearest, 0.001) << what;
        result = run({"-tt"});
        EXPECT_NEAR(reported_offset(result.out), nearest, 0.011) << what << ": " << result.out;
    }
}

// A chip that keeps its phase a little ahead of the system clock, set late
// in the system clock's second, where the writes fall near the chip's own
// edges: it keeps the second nearest, never one more.  A date alone keeps
// the system clock's time of day to the nanosecond, and so its phase.
TEST_F(SetLandingTest, AChipALittleAheadIsNotLeftASecondAhead) {
    for (int ahead_ms : {10, 20}) {
        for (int started_ms = 960 - 2 * ahead_ms; started_ms <= 980 - ahead_ms; started_ms += 10) {
            write_file(sim.state(), chip_state({2003, 3, 10, 9, 5, 3, started_ms}, ahead_ms, "rtc_keeps_phase=1"));
            RunResult result = run({"1/7/2004"});
            std::string what = "RTC " + std::to_string(ahead_ms) + " ms ahead, set " + std::to_string(started_ms) +
                               " ms into the second";
            EXPECT_EQ(result.err, "") << what;
            EXPECT_NEAR(rtc_less_system(sim.state()), ahead_ms / 1000.0, 0.001) << what;
        }
    }
}

}  // namespace
