// The update monitor over the in-memory platform: the fake clock moves only
// in the monitor's waits, so a test scripts what happens and when (a set of
// the clock, a change of the zone's offset, a key) and the monitor meets it
// at once, without waiting on the wall clock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "calendar/calendar.h"
#include "calibration/calibration_file.h"
#include "clock/update_monitor.h"
#include "options.h"
#include "recording_platform.h"
#include "temporary_directory.h"

namespace {

constexpr std::int64_t ms = 1'000'000;
constexpr std::int64_t second = 1000 * ms;

// The monitor draws its spinner on the controlling terminal when there is
// one; these tests are about the clock, so the process gives it up.
class NoTerminal : public testing::Environment {
public:
    void SetUp() override {
        int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) return;
        ioctl(fd, TIOCNOTTY);
        close(fd);
    }
};
testing::Environment* const no_terminal = testing::AddGlobalTestEnvironment(new NoTerminal);

// Every verdict on a window that began at tick 1000 and has lasted
// `lasted_ms`: only a set makes an update, and of the sets only those that
// move the count out of what the window's time explains.
TEST(JudgeWindow, OnlyASetThatMovesTheCountIsAnUpdate) {
    struct Case {
        std::int32_t now;
        std::int64_t lasted_ms;
        bool clock_set;
        WindowVerdict verdict;
        const char* what;
    };
    using enum WindowVerdict;
    const Case cases[] = {
        {1002, 110, false, keep_waiting, "half-way through"},
        {1004, 220, false, over, "the window's four ticks"},
        {1000 + 65'543, 220, false, over, "an hour on: summer time begins"},
        {1000 - 65'543, 220, false, over, "an hour back: summer time ends"},
        {3, 220, false, over, "back to 0: midnight"},
        {1002, 110, true, keep_waiting, "a set 2 ticks on goes unseen and the window goes on"},
        {1008, 110, true, over, "a set to 8 ticks past the start goes unseen"},
        {1009, 110, true, update, "a set to 9 ticks past the start"},
        {1001, 200, true, keep_waiting, "a set back that stays at or above the start"},
        {999, 200, true, update, "a set back below the start"},
        {1000 + 182, 220, true, update, "a set 10 s on"},
        {1000 + 20, 1100, true, over, "a stop of a second with nothing set (a resume)"},
        {1000 + 20 + 182, 1100, true, update, "a stop of a second and a set 10 s on"},
        {1000 + 20 + 3, 1100, true, over, "a stop of a second and a set of 3 ticks"},
    };
    for (const Case& c : cases) EXPECT_EQ(judge_window(1000, c.now, c.lasted_ms, c.clock_set), c.verdict) << c.what;
}

class MonitorTest : public testing::Test {
protected:
    void SetUp() override {
        reset_recording();
        options = Options{};
        saved_path = calibration_path;
        calibration_path = path.c_str();
        // A calibration started at 10:20:30 on 3 March 2003.
        write_record(calibration_seconds_of({3, 3, 2003}, {10, 20, 30}), 0, 0);
    }
    void TearDown() override { calibration_path = saved_path; }

    static ClockSeconds calibration_seconds_of(CalendarDate date, TimeOfDay time) { return to_seconds(date, time); }

    void write_record(std::int32_t reference, std::int32_t error, std::int32_t period) {
        unsigned char bytes[12];
        encode_calibration_record(CalibrationRecord{reference, error, period}, bytes);
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<char*>(bytes), 12);
    }
    std::string file() const {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static std::string record(std::int32_t reference, std::int32_t error, std::int32_t period) {
        unsigned char bytes[12];
        encode_calibration_record(CalibrationRecord{reference, error, period}, bytes);
        return std::string(reinterpret_cast<char*>(bytes), 12);
    }

    // The system clock at `time` and `hundredths` on `date`.
    static void start_at(CalendarDate date, TimeOfDay time, int hundredths) {
        recording.system_date = DosDate{static_cast<std::uint16_t>(date.year), static_cast<std::uint8_t>(date.month),
                                        static_cast<std::uint8_t>(date.day), 0};
        recording.system_time = DosTime{static_cast<std::uint8_t>(time.hour), static_cast<std::uint8_t>(time.minute),
                                        static_cast<std::uint8_t>(time.second), static_cast<std::uint8_t>(hundredths)};
    }

    static std::string monitored() {
        testing::internal::CaptureStdout();
        monitor_for_update();
        std::fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }

    // Every wait but the last ended at its window's deadline, and there was
    // one wait a window: about 4.55 a second of the fake clock, never more.
    static void expect_one_wait_a_window(WaitEnd last) {
        ASSERT_FALSE(recording.wait_ends.empty());
        EXPECT_EQ(recording.wait_ends.back(), last);
        std::size_t deadlines = 0;
        for (WaitEnd end : recording.wait_ends) deadlines += end == WaitEnd::deadline;
        EXPECT_EQ(deadlines, recording.wait_ends.size() - 1);
        double windows = static_cast<double>(recording.elapsed_ns) / 1e9 * static_cast<double>(timer_input_hz) /
                         static_cast<double>(timer_divisor) / window_ticks;
        EXPECT_LE(static_cast<double>(deadlines), windows + 1.0);
        EXPECT_GE(static_cast<double>(deadlines), windows - 2.0);
    }

    TemporaryDirectory scratch{"vok-monitor"};
    std::string path = scratch.file("vok.dat");
    const char* saved_path = nullptr;
};

// Midnight and the changes to and from summer time move the count with no
// set: the monitor waits on until the key, and the file stays as it was.
TEST_F(MonitorTest, JumpsOfTheCountWithoutASetAreNotBooked) {
    struct Case {
        TimeOfDay start;
        std::int64_t shift_ns;  // of the local time, 0.3 s in
        const char* what;
    };
    const Case cases[] = {
        {{23, 59, 59}, 0, "midnight"},
        {{1, 59, 59}, 3600 * second, "summer time begins"},
        {{2, 59, 59}, -3600 * second, "summer time ends"},
    };
    for (const Case& c : cases) {
        reset_recording();
        std::string before = file();
        start_at({10, 3, 2003}, c.start, 70);
        if (c.shift_ns != 0) recording.events.push_back({300 * ms, RecordedEventKind::zone_shift, c.shift_ns});
        recording.events.push_back({5 * second, RecordedEventKind::key, 0});
        EXPECT_EQ(monitored(), "Waiting for update...  \bAborted.\n") << c.what;
        EXPECT_EQ(file(), before) << c.what;
        expect_one_wait_a_window(WaitEnd::key);
        EXPECT_EQ(recording.elapsed_ns, 5 * second) << c.what;
    }
    EXPECT_EQ(recording.system_date.day, 10);  // the last case stayed on its day
}

// A set 0.4 s in, from 23:59:58.5 on 10/3 to 0:00:10.5 on 11/3: the time
// before keeps its date, and the clock lost the 12 seconds, not a day.
TEST_F(MonitorTest, SetAcrossMidnightBooksWhatItMoved) {
    start_at({10, 3, 2003}, {23, 59, 58}, 10);
    recording.events.push_back({400 * ms, RecordedEventKind::clock_set, 12 * second});
    std::string out = monitored();
    EXPECT_EQ(out,
              "Waiting for update...  \bFound.\n"
              "\n"
              "Calibration started 10:20:30 3/3/03.\n"
              "Calibration ended   0:00:10 11/3/03.\n"
              "System time was     23:59:58 10/3/03.\n"
              "\n"
              "Calibration period was 7 days, 13 hours, 39 minutes and 40 seconds,\n"
              "during which time the clock lost 12 seconds.\n"
              "\n"
              "The clock loses 1.59 seconds a day.\n");
    ClockSeconds clock = calibration_seconds_of({10, 3, 2003}, {23, 59, 58});
    ClockSeconds started = calibration_seconds_of({3, 3, 2003}, {10, 20, 30});
    EXPECT_EQ(file(), record(clock + 12, 12, clock - started));
    expect_one_wait_a_window(WaitEnd::clock_set);
}

// Sets that the window's tick test sees, and those it does not; a set that
// goes unseen leaves the monitor waiting, and the file as it was.
TEST_F(MonitorTest, TheWindowDecidesWhichSetsAreSeen) {
    struct Case {
        std::int64_t step_ns;
        bool seen;
        const char* what;
    };
    const Case cases[] = {
        {10 * second, true, "10 s on"}, {-1 * second, true, "1 s back"}, {-20 * ms, false, "20 ms back"},
        {100 * ms, false, "100 ms on"}, {3 * second, true, "3 s on"},
    };
    for (const Case& c : cases) {
        reset_recording();
        options = Options{};
        options.quiet = 1;
        write_record(calibration_seconds_of({3, 3, 2003}, {10, 20, 30}), 0, 0);
        std::string before = file();
        start_at({10, 3, 2003}, {10, 20, 30}, 10);
        // Mid-window, just after the second's first window began.
        recording.events.push_back({300 * ms, RecordedEventKind::clock_set, c.step_ns});
        recording.events.push_back({3 * second, RecordedEventKind::key, 0});
        std::string out = monitored();
        if (c.seen) {
            EXPECT_EQ(out, "Waiting for update...  \bFound.\n") << c.what;
            EXPECT_EQ(recording.elapsed_ns, 300 * ms) << c.what << ": the set woke the monitor at once";
            ClockSeconds clock = calibration_seconds_of({10, 3, 2003}, {10, 20, 30});
            std::int32_t error = static_cast<std::int32_t>(c.step_ns / second);
            EXPECT_EQ(file(), record(clock + error, error, clock - calibration_seconds_of({3, 3, 2003}, {10, 20, 30})))
                << c.what;
        } else {
            EXPECT_EQ(out, "Waiting for update...  \bAborted.\n") << c.what;
            EXPECT_EQ(file(), before) << c.what;
        }
    }
}

// With -n the set starts a calibration at the time after it.
TEST_F(MonitorTest, NewCalibrationStartsAtTheTimeAfterTheSet) {
    options.new_calibration = 1;
    start_at({10, 3, 2003}, {10, 20, 30}, 10);
    recording.events.push_back({300 * ms, RecordedEventKind::clock_set, 3600 * second});
    EXPECT_EQ(monitored(), "Waiting for update...  \bFound.\n\nCalibration started 11:20:30 10/3/03.\n");
    EXPECT_EQ(file(), record(calibration_seconds_of({10, 3, 2003}, {11, 20, 30}), 0, 0));
}

}  // namespace
