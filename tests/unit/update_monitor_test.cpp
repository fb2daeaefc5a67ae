// The update monitor over the in-memory platform: the fake clock moves only
// in the monitor's waits, so a test scripts what happens and when (a set of
// the clock, a change of the zone's offset, a key) and the monitor meets it
// at once, without waiting on the wall clock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "calendar/calendar.h"
#include "clock/update_monitor.h"
#include "options.h"
#include "recording_platform.h"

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

// A window ends after its four ticks, or when the count goes back.
TEST(WindowIsOver, FourTicksOrACountThatWentBack) {
    struct Case {
        std::int32_t now;
        bool over;
        const char* what;
    };
    const Case cases[] = {
        {1002, false, "half-way through"},   {1004, true, "the window's four ticks"},
        {1000 + 65'543, true, "an hour on"}, {1000 - 65'543, true, "an hour back"},
        {3, true, "back to 0: midnight"},    {1000, false, "at its start"},
    };
    for (const Case& c : cases) EXPECT_EQ(window_is_over(1000, c.now), c.over) << c.what;
}

// A set is an update when it moved the clock more than 4 ticks (about
// 0.22 s) from where it would be, either way, whatever it did to the time
// of day: a set by whole days leaves the tick count as it was.
TEST(SetIsUpdate, MovesOfMoreThanFourTicksEitherWay) {
    constexpr std::int64_t four_ticks_ns = 4 * 65'536 * second / 1'193'182;  // 219,701,109 ns
    constexpr std::int64_t day = 86'400 * second;
    struct Case {
        std::int64_t moved_ns;
        bool update;
        const char* what;
    };
    const Case cases[] = {
        {0, false, "not moved (a set to the time it was)"},
        {four_ticks_ns, false, "4 ticks on"},
        {four_ticks_ns + 1, true, "a nanosecond more than 4 ticks on"},
        {5 * 65'536 * second / 1'193'182, true, "5 ticks on"},
        {-four_ticks_ns, false, "4 ticks back"},
        {-four_ticks_ns - 1, true, "a nanosecond more than 4 ticks back"},
        {10 * second, true, "10 s on"},
        {-1 * second, true, "1 s back"},
        {day, true, "a day on, to the same time of day"},
        {-day, true, "a day back"},
        {7 * day, true, "a week on"},
        {-10'000 * day, true, "27 years back"},
        {day + 100 * ms, true, "a day and 0.1 s on"},
        {INT64_MAX, true, "as far on as a move goes"},
        {INT64_MIN, true, "as far back as a move goes"},
    };
    for (const Case& c : cases) EXPECT_EQ(set_is_update(c.moved_ns), c.update) << c.what;
}

class MonitorTest : public testing::Test {
protected:
    void SetUp() override {
        reset_recording();
        options = Options{};
    }

    // The system clock at `time` and `hundredths` on `date`.
    static void start_at(CalendarDate date, TimeOfDay time, int hundredths) {
        recording.system_date =
            LocalDateFields{static_cast<std::uint16_t>(date.year), static_cast<std::uint8_t>(date.month),
                            static_cast<std::uint8_t>(date.day), 0};
        recording.system_time =
            LocalTimeFields{static_cast<std::uint8_t>(time.hour), static_cast<std::uint8_t>(time.minute),
                            static_cast<std::uint8_t>(time.second), static_cast<std::uint8_t>(hundredths)};
    }

    // The monitor's output; whether it saw an update, and what, in `update`.
    static std::string monitored(bool* found, ClockUpdate* update) {
        testing::internal::CaptureStdout();
        *found = monitor_for_update(update);
        std::fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }

    static std::string text(const TimeOfDay& time, const CalendarDate& date) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%d:%02d:%02d %d/%d/%d", time.hour, time.minute, time.second, date.day,
                      date.month, date.year);
        return buffer;
    }
};

// Without a console the monitor sleeps until the platform reports a set: it
// wakes for nothing else, however long it waits (a wait that woke on a
// deadline would show here as a wait end of its own).  Midnight and the
// changes to and from summer time move the count with no set, and the
// monitor sleeps on through them until the key.
TEST_F(MonitorTest, WithoutAConsoleItSleepsUntilASet) {
    struct Case {
        TimeOfDay start;
        std::int64_t shift_ns;  // of the local time, 0.3 s in
        const char* what;
    };
    const Case cases[] = {
        {{10, 20, 30}, 0, "an hour of nothing"},
        {{23, 59, 59}, 0, "midnight"},
        {{1, 59, 59}, 3600 * second, "summer time begins"},
        {{2, 59, 59}, -3600 * second, "summer time ends"},
    };
    for (const Case& c : cases) {
        reset_recording();
        start_at({10, 3, 2003}, c.start, 70);
        if (c.shift_ns != 0) recording.events.push_back({300 * ms, RecordedEventKind::zone_shift, c.shift_ns});
        recording.events.push_back({3600 * second - 1, RecordedEventKind::key, 0});
        bool found = true;
        ClockUpdate update{};
        EXPECT_EQ(monitored(&found, &update), "Waiting for update...  \bAborted.\n") << c.what;
        EXPECT_FALSE(found) << c.what;
        EXPECT_EQ(recording.wait_ends, std::vector<WaitEnd>{WaitEnd::key}) << c.what;
        EXPECT_EQ(recording.elapsed_ns, 3600 * second - 1) << c.what;
    }
}

// A set 0.4 s in, from 23:59:58.5 on 10/3 to 0:00:10.5 on 11/3: the time
// before keeps its date, so that the caller books the 12 seconds, not a day.
TEST_F(MonitorTest, SetAcrossMidnightKeepsEachTimeItsDate) {
    start_at({10, 3, 2003}, {23, 59, 58}, 10);
    recording.events.push_back({400 * ms, RecordedEventKind::clock_set, 12 * second});
    bool found = false;
    ClockUpdate update{};
    EXPECT_EQ(monitored(&found, &update), "Waiting for update...  \bFound.\n\n");
    ASSERT_TRUE(found);
    EXPECT_EQ(text(update.before_time, update.before_date), "23:59:58 10/3/2003");
    EXPECT_EQ(text(update.after_time, update.after_date), "0:00:10 11/3/2003");
    EXPECT_EQ(recording.wait_ends, std::vector<WaitEnd>{WaitEnd::clock_set});
}

// Sets that move the clock by more than 4 ticks are seen, the clock before
// them measured where it stood when they were made, however long the
// monitor had slept; smaller ones leave it waiting.  With -q the empty line
// after "Found." is left out.
TEST_F(MonitorTest, SetsThatMoveTheCountMoreThanFourTicksAreSeen) {
    struct Case {
        std::int64_t at_ns;
        std::int64_t step_ns;
        const char* before;  // "" when the set goes unseen
        const char* after;
    };
    const Case cases[] = {
        {300 * ms, 10 * second, "10:20:30 10/3/2003", "10:20:40 10/3/2003"},
        {300 * ms, -1 * second, "10:20:30 10/3/2003", "10:20:29 10/3/2003"},
        {300 * ms, 3 * second, "10:20:30 10/3/2003", "10:20:33 10/3/2003"},
        {300 * ms, 300 * ms, "10:20:30 10/3/2003", "10:20:30 10/3/2003"},
        {300 * ms, -300 * ms, "10:20:30 10/3/2003", "10:20:30 10/3/2003"},
        {300 * ms, -20 * ms, "", ""},
        {300 * ms, 100 * ms, "", ""},
        {300 * ms, -200 * ms, "", ""},
        {50 * 60 * second, 60 * second, "11:10:30 10/3/2003", "11:11:30 10/3/2003"},
        // Whole days leave the time of day, and so the tick count, as it was.
        {300 * ms, 86'400 * second, "10:20:30 10/3/2003", "10:20:30 11/3/2003"},
        {300 * ms, -86'400 * second, "10:20:30 10/3/2003", "10:20:30 9/3/2003"},
        {300 * ms, 7 * 86'400 * second, "10:20:30 10/3/2003", "10:20:30 17/3/2003"},
        {300 * ms, 9'958LL * 86'400 * second, "10:20:30 10/3/2003", "10:20:30 14/6/2030"},
    };
    for (const Case& c : cases) {
        reset_recording();
        options = Options{};
        options.quiet = 1;
        start_at({10, 3, 2003}, {10, 20, 30}, 10);
        recording.events.push_back({c.at_ns, RecordedEventKind::clock_set, c.step_ns});
        recording.events.push_back({c.at_ns + 3 * second, RecordedEventKind::key, 0});
        bool found = false;
        ClockUpdate update{};
        std::string out = monitored(&found, &update);
        std::string what = std::to_string(c.step_ns / ms) + " ms at " + std::to_string(c.at_ns / ms) + " ms";
        if (*c.before != '\0') {
            EXPECT_EQ(out, "Waiting for update...  \bFound.\n") << what;
            ASSERT_TRUE(found) << what;
            EXPECT_EQ(recording.elapsed_ns, c.at_ns) << what << ": the set woke the monitor at once";
            EXPECT_EQ(text(update.before_time, update.before_date), c.before) << what;
            EXPECT_EQ(text(update.after_time, update.after_date), c.after) << what;
        } else {
            EXPECT_EQ(out, "Waiting for update...  \bAborted.\n") << what;
            EXPECT_FALSE(found) << what;
        }
    }
}

}  // namespace
