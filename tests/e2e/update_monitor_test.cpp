// The update monitor end to end: vok-sim -m waits while another process
// (a thread of the test) sets the simulated system clock, as an NTP step or
// a `date -s` would.  The runs have no terminal, so no key can end them and
// no spinner is drawn; the terminal behaviour is tested under tmux.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

extern char** environ;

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

// The process running `program` (each test has its own copy), waiting up
// to five seconds for it to start; -1 when none does.
pid_t pid_running(const std::string& program) {
    for (int attempt = 0; attempt < 500; ++attempt) {
        DIR* processes = opendir("/proc");
        if (processes == nullptr) return -1;
        pid_t found = -1;
        while (dirent* entry = readdir(processes)) {
            char* rest;
            long pid = std::strtol(entry->d_name, &rest, 10);
            if (*rest != '\0' || pid <= 0) continue;
            char target[PATH_MAX];
            std::string link = std::string("/proc/") + entry->d_name + "/exe";
            ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
            if (length > 0 && std::string(target, static_cast<std::size_t>(length)) == program) {
                found = static_cast<pid_t>(pid);
            }
        }
        closedir(processes);
        if (found > 0) return found;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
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
const char step_forward_report[] =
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

TEST_F(UpdateMonitorTest, StepForwardIsBookedAsAReference) {
    RunResult result = run_with_step(sim, {"-m"}, 10 * 1'000'000'000LL);
    ASSERT_EQ(result.code, (10 * 60 + 20) / 10) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, step_forward_report);
    ClockSeconds correct = clock_seconds_of({2003, 3, 10, 10, 20, 40});
    EXPECT_EQ(read_file(sim.calibration()), calibration_bytes(correct, 10, 7 * 86'400));
}

// vok-sim -m started in a session of its own (no terminal, as under cron),
// its standard output on a pipe that the test reads as it comes.
struct MonitorRun {
    pid_t pid = -1;
    int out = -1;
    std::string text;

    MonitorRun(const SimDirectory& sim, const std::vector<std::string>& arguments) {
        int pipe_fds[2];
        if (pipe2(pipe_fds, O_CLOEXEC) != 0) return;
        std::string state = "VOK_SIM_STATE=" + sim.state();
        std::vector<std::string> environment_text{state, "TZ=UTC"};
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::strncmp(*e, "VOK_SIM_STATE=", 14) != 0 && std::strncmp(*e, "TZ=", 3) != 0)
                environment_text.push_back(*e);
        }
        std::vector<char*> envp;
        for (std::string& entry : environment_text) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::vector<std::string> argv_text{sim.program()};
        argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& argument : argv_text) argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
        if (posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        close(pipe_fds[1]);
        out = pipe_fds[0];
    }
    ~MonitorRun() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0) close(out);
    }
    MonitorRun(const MonitorRun&) = delete;
    MonitorRun& operator=(const MonitorRun&) = delete;

    // Reads until the output holds `wanted` or the pipe ends; false when
    // neither came within `limit_ms`.
    bool read_until(const char* wanted, int limit_ms) {
        auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        while (text.find(wanted) == std::string::npos) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd source{out, POLLIN, 0};
            if (poll(&source, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[512];
            ssize_t n = read(out, buffer, sizeof buffer);
            if (n <= 0) return text.find(wanted) != std::string::npos;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }
};

// A set made at any moment after the waiting line shows is found: the
// reading it is measured against is taken before the line.  Each run sets
// the clock 10 s on, 0 to 50 ms after the line has reached the pipe, and
// must book those 10 s.  A set lost in the gap between the line and the
// first reading left the monitor waiting for good.  The state file carries
// comment lines that vok-sim keeps, enough to make each of its reads take
// milliseconds, so that a gap after the line is as wide as on a busy host.
TEST_F(UpdateMonitorTest, EverySetAfterTheWaitingLineIsFound) {
    std::string padding;
    for (int line = 0; line < 40'000; ++line) padding += "# a comment line that vok-sim keeps and reads\n";
    int missed = 0;
    std::string first_miss;
    for (int run = 0; run < 102; ++run) {
        int delay_us = (run % 51) * 1000;
        write_file(sim.state(), system_at(start) + padding);
        write_file(sim.calibration(), calibration_bytes(clock_seconds_of(week_before), 0, 0));
        MonitorRun monitor(sim, {"-m"});
        ASSERT_GT(monitor.pid, 0) << "vok-sim -m did not start";
        ASSERT_TRUE(monitor.read_until("Waiting for update...  ", 10'000)) << "no waiting line: " << monitor.text;
        if (delay_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
        step_system_clock(sim.state(), 10 * 1'000'000'000LL);
        // Found at once as a rule; the bound only tells a miss, which never
        // ends, from a run the host held up.
        bool found = monitor.read_until("The clock loses ", 5'000) && monitor.read_until("a day.\n", 1'000);
        if (!found || monitor.text.find("during which time the clock lost 10 seconds.\n") == std::string::npos) {
            ++missed;
            if (first_miss.empty())
                first_miss = std::to_string(delay_us / 1000) + " ms after the line: '" + monitor.text + "'";
        }
    }
    EXPECT_EQ(missed, 0) << "first: " << first_miss;
}

// A reference set and booked before the monitor waits: the signals that end
// a process, held while the set and its booking were made, are let go
// again, so that a shutdown still ends the wait.
TEST_F(UpdateMonitorTest, SignalsHeldForABookedSetAreLetGo) {
    MonitorRun monitor(sim, {"-r", "10:20:35", "-m"});
    ASSERT_GT(monitor.pid, 0) << "vok-sim -r -m did not start";
    ASSERT_TRUE(monitor.read_until("Waiting for update...  ", 10'000)) << "no waiting line: " << monitor.text;
    EXPECT_NE(monitor.text.find("during which time the clock lost 5 seconds.\n"), std::string::npos) << monitor.text;
    kill(monitor.pid, SIGTERM);
    int status = 0;
    pid_t ended = 0;
    for (int tries = 0; tries < 500 && ended == 0; ++tries) {
        ended = waitpid(monitor.pid, &status, WNOHANG);
        if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(ended, monitor.pid) << "vok-sim -r 10:20:35 -m went on waiting through SIGTERM";
    monitor.pid = -1;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

// A process stopped for a second (SIGSTOP, or Ctrl-Z and fg) finds the tick
// count a second on when it goes on.  The clock was not set, so the wait goes
// on, and the step that follows is booked as ten seconds, not as the stop.
TEST_F(UpdateMonitorTest, StopAndContinueIsNoUpdate) {
    RunResult result;
    std::thread runner([&] { result = sim.run({"-m"}); });
    pid_t monitor = pid_running(sim.program());
    LocalMoment stepped_at{};
    if (monitor > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        kill(monitor, SIGSTOP);
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        kill(monitor, SIGCONT);
        // Long enough for the window that spans the stop to end; then step
        // mid-second, so that the time before, read at most a window
        // earlier, shows the same second.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        while (system_now(sim.state()).millisecond < 600) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stepped_at = system_now(sim.state());
        step_system_clock(sim.state(), 10 * 1'000'000'000LL);
    }
    runner.join();
    ASSERT_GT(monitor, 0) << "vok-sim -m never ran";
    ASSERT_EQ(result.code, (10 * 60 + 20) / 10) << result.err;
    EXPECT_NE(result.out.find("\bFound.\n\nCalibration started 10:20:30 3/3/03.\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("during which time the clock lost 10 seconds.\n"), std::string::npos) << result.out;
    ClockSeconds clock = clock_seconds_of(stepped_at);
    EXPECT_EQ(read_file(sim.calibration()), calibration_bytes(clock + 10, 10, clock - clock_seconds_of(week_before)));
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
        RunResult result =
            run_with_step(sim, with_file ? std::vector<std::string>{"-n", "-m"} : std::vector<std::string>{"-r", "-m"},
                          3600 * 1'000'000'000LL);
        ASSERT_EQ(result.code, (11 * 60 + 20) / 10) << result.err;
        EXPECT_EQ(result.out, "Waiting for update...  \bFound.\n\nCalibration started 11:20:30 10/3/03.\n");
        EXPECT_EQ(read_file(sim.calibration()), calibration_bytes(clock_seconds_of({2003, 3, 10, 11, 20, 30}), 0, 0));
    }
}

// Runs vok-sim -m under `zone` for `for_ms`, then ends it as a shutdown
// would; nothing but the signal may have ended it.
RunResult run_until_ended(const SimDirectory& sim, const std::vector<std::string>& arguments, const char* zone,
                          int for_ms) {
    RunResult result;
    std::thread runner([&] { result = sim.run(arguments, {std::string("TZ=") + zone}); });
    pid_t monitor = pid_running(sim.program());
    if (monitor > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(for_ms));
        kill(monitor, SIGTERM);
    }
    runner.join();
    return result;
}

// The tick count jumps when nobody sets the clock: back to 0 at local
// midnight, an hour on or back when the zone changes to or from summer
// time.  None of these is an update: the monitor goes on waiting and books
// nothing.  (The count going back at midnight was once booked as a day.)
// Each clock starts 0.3 s before the change, given as UTC.
TEST_F(UpdateMonitorTest, JumpsOfTheCountThatNoSetMadeAreNotBooked) {
    struct Case {
        const char* zone;
        LocalMoment utc_start;
        const char* change;
    };
    const Case cases[] = {
        {"UTC", {2003, 3, 10, 23, 59, 59, 700}, "midnight"},
        {"Europe/Berlin", {2001, 3, 25, 0, 59, 59, 700}, "02:00 CET becomes 03:00 CEST"},
        {"Europe/Berlin", {2001, 10, 28, 0, 59, 59, 700}, "03:00 CEST becomes 02:00 CET"},
        {"America/New_York", {2001, 4, 1, 6, 59, 59, 700}, "02:00 EST becomes 03:00 EDT"},
        {"America/New_York", {2001, 10, 28, 5, 59, 59, 700}, "02:00 EDT becomes 01:00 EST"},
        {"Europe/Berlin", {2003, 3, 10, 22, 59, 59, 700}, "local midnight"},
    };
    std::string before = read_file(sim.calibration());
    for (const Case& c : cases) {
        write_file(sim.state(), system_at(c.utc_start));
        for (const char* arguments : {"-m", "-nm"}) {
            RunResult result = run_until_ended(sim, {arguments}, c.zone, 1000);
            EXPECT_EQ(result.code, -1) << c.change << ", " << arguments << ": ended by itself: " << result.out;
            EXPECT_EQ(result.out, "Waiting for update...  ") << c.change << ", " << arguments;
            EXPECT_EQ(read_file(sim.calibration()), before) << c.change << ", " << arguments;
        }
    }
}

// A real set across midnight books what it moved the clock: the time
// before keeps its own date, 23:59:58 on 10/3 against 0:00:10 on 11/3 is 12
// seconds.
TEST_F(UpdateMonitorTest, SetAcrossMidnightBooksTheSecondsItMoved) {
    for (const char* zone : {"UTC", "Europe/Berlin"}) {
        ScopedZone in_zone(zone);
        write_file(sim.state(), system_at({2003, 3, 10, 23, 59, 58, 100}));
        write_file(sim.calibration(), calibration_bytes(clock_seconds_of(week_before), 0, 0));
        RunResult result;
        std::thread runner([&] { result = sim.run({"-m"}, {std::string("TZ=") + zone}); });
        pid_t monitor = pid_running(sim.program());
        if (monitor > 0) {
            while (system_now(sim.state()).millisecond < 500) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            step_system_clock(sim.state(), 12 * 1'000'000'000LL);
        }
        runner.join();
        ASSERT_GT(monitor, 0) << "vok-sim -m never ran";
        ASSERT_EQ(result.code, 0) << zone << ": " << result.err;
        EXPECT_NE(result.out.find("Calibration ended   0:00:10 11/3/03.\nSystem time was     23:59:58 10/3/03.\n"),
                  std::string::npos)
            << zone << ": " << result.out;
        EXPECT_NE(result.out.find("during which time the clock lost 12 seconds.\n"), std::string::npos)
            << zone << ": " << result.out;
        ClockSeconds clock = clock_seconds_of({2003, 3, 10, 23, 59, 58});
        EXPECT_EQ(read_file(sim.calibration()),
                  calibration_bytes(clock + 12, 12, clock - clock_seconds_of(week_before)))
            << zone;
    }
}

// A step of whole days leaves the time of day as it was, and is a step all
// the same: the monitor compares moments.  (Compared as times of day, it
// went on waiting, without end where no terminal could end it.)
TEST_F(UpdateMonitorTest, StepsOfWholeDaysAreSeen) {
    constexpr EpochNs day = 86'400 * 1'000'000'000LL;
    for (int days : {1, -1, 5}) {
        const EpochNs step = days * day;
        const std::int32_t error = days * 86'400;
        write_file(sim.state(), system_at(start));
        write_file(sim.calibration(), calibration_bytes(clock_seconds_of(week_before), 0, 0));
        MonitorRun monitor(sim, {"-m", "-q"});
        ASSERT_GT(monitor.pid, 0) << "vok-sim -m did not start";
        ASSERT_TRUE(monitor.read_until("Waiting for update...  ", 10'000)) << "no waiting line: " << monitor.text;
        // Mid-second, so that the clock before the step, which the monitor
        // measures as it wakes, shows the second read here.
        while (system_now(sim.state()).millisecond >= 700) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        LocalMoment stepped_at = system_now(sim.state());
        step_system_clock(sim.state(), step);
        bool found = monitor.read_until("Found.\n", 10'000);
        EXPECT_TRUE(found) << days << " days: the wait went on: " << monitor.text;
        if (!found) continue;
        int status = 0;
        ASSERT_EQ(waitpid(monitor.pid, &status, 0), monitor.pid);
        monitor.pid = -1;
        EXPECT_TRUE(WIFEXITED(status)) << days << " days: " << status;
        EXPECT_EQ(monitor.text, "Waiting for update...  \bFound.\n") << days << " days";
        ClockSeconds clock = clock_seconds_of(stepped_at);
        EXPECT_EQ(read_file(sim.calibration()),
                  calibration_bytes(clock + error, error, clock - clock_seconds_of(week_before)))
            << days << " days";
    }
}

// Another run of vok that sets the date alone, as vok -k 14/6/2030 does,
// ends the wait: the calibration starts at the moment it set.
TEST_F(UpdateMonitorTest, ADateSetByAnotherRunEndsTheWait) {
    MonitorRun monitor(sim, {"-n", "-m"});
    ASSERT_GT(monitor.pid, 0) << "vok-sim -n -m did not start";
    ASSERT_TRUE(monitor.read_until("Waiting for update...  ", 10'000)) << "no waiting line: " << monitor.text;
    RunResult set = sim.run({"-k", "14/6/2030"});
    ASSERT_EQ(set.err, "");
    EXPECT_EQ(system_now(sim.state()).year, 2030);
    ASSERT_TRUE(monitor.read_until(" 14/6/30.\n", 10'000)) << "the wait went on: " << monitor.text;
    EXPECT_EQ(monitor.text.rfind("Waiting for update...  \bFound.\n\nCalibration started 10:2", 0), 0u) << monitor.text;
    int status = 0;
    ASSERT_EQ(waitpid(monitor.pid, &status, 0), monitor.pid);
    monitor.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 62) << status;
    // The start is the clock read just after the set: 10:20:30 on 14/6/2030,
    // or a few seconds on where the host held the runs up.
    std::string record = read_file(sim.calibration());
    ASSERT_EQ(record.size(), 12u);
    EXPECT_EQ(record.substr(4), calibration_bytes(0, 0, 0).substr(4));
    std::int32_t started = 0;
    for (int i = 3; i >= 0; --i)
        started = started << 8 | static_cast<unsigned char>(record[static_cast<std::size_t>(i)]);
    ClockSeconds expected = clock_seconds_of({2030, 6, 14, 10, 20, 30});
    EXPECT_GE(started, expected);
    EXPECT_LE(started, expected + 5);
}

// The calibration file that will book the step is tried before the wait:
// one that is damaged or cannot be opened is refused at once, with the
// message the reference would give, and the wait never begins (no step
// comes here, so a wait that began would last until timeout ends it).
// With -n the file is replaced unread, and its state does not matter.
TEST_F(UpdateMonitorTest, ACalibrationFileThatCannotBookIsRefusedBeforeTheWait) {
    const std::vector<std::string> environment{"VOK_SIM_STATE=" + sim.state(), "TZ=UTC"};
    const std::string path = sim.calibration();
    const struct {
        std::string contents;  // "" : a directory in its place
        std::string err;
    } cases[] = {
        {std::string("\x01\x02\x03\x04\x05", 5), "vok: " + path + ": damaged calibration file: 5 bytes, 12 expected\n"},
        {"", "Unable to open calibration file " + path + "!\n"},
        // Whole, but no clock could have written it: a period of -50 s.
        {std::string("@\xD8\x9D+\0\0\0\0\xCE\xFF\xFF\xFF", 12),
         "vok: " + path +
             ": damaged calibration file: it holds a measurement over -50 seconds of clock time (vok -n starts "
             "afresh)\n"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(path);
        if (c.contents.empty()) {
            std::filesystem::create_directory(path);
        } else {
            write_file(path, c.contents);
        }
        RunResult result = run_program("/usr/bin/timeout", {"30", sim.program(), "-m"}, environment);
        EXPECT_EQ(result.code, 255) << c.err;
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.out, "") << c.err;
        if (!c.contents.empty()) {
            EXPECT_EQ(read_file(path), c.contents);
        }
    }
    std::filesystem::remove_all(path);
    write_file(path, std::string("\x01\x02\x03\x04\x05", 5));
    RunResult result = run_with_step(sim, {"-n", "-m"}, 3600 * 1'000'000'000LL);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "Waiting for update...  \bFound.\n\nCalibration started 11:20:30 10/3/03.\n");
}

// Steps the monitor cannot tell from the clock running on are not taken
// for updates: a step back that stays inside the window.
TEST_F(UpdateMonitorTest, SmallStepBackGoesUnseen) {
    std::string before = read_file(sim.calibration());
    RunResult result;
    std::thread runner([&] { result = sim.run({"-m"}); });
    pid_t monitor = pid_running(sim.program());
    if (monitor > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        step_system_clock(sim.state(), -20'000'000);  // 20 ms back: within the window
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // Still waiting: end it as a shutdown would, which must leave the
        // file alone.
        kill(monitor, SIGTERM);
    }
    runner.join();
    ASSERT_GT(monitor, 0) << "vok-sim -m never ran";
    EXPECT_EQ(result.code, -1) << "vok-sim -m ended on its own, or not by the signal: " << result.out;
    EXPECT_EQ(result.out, "Waiting for update...  ");
    EXPECT_EQ(read_file(sim.calibration()), before);
}

}  // namespace
