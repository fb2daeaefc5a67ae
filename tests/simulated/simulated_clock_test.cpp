// The simulated backend of vok-sim, driven through its state file: the
// years its RTC holds, how its system clock meets the local zone's summer
// time, and when its RTC wait returns.  The clock operations above it are
// unit tests over the in-memory platform; these are about the backend.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include "clock/clock_refusal.h"
#include "clock/clock_source.h"
#include "fatal_error.h"
#include "sim_state.h"
#include "temporary_directory.h"

namespace {

class SimulatedClockTest : public testing::Test {
protected:
    void SetUp() override { setenv("VOK_SIM_STATE", state_.c_str(), 1); }
    void TearDown() override { unsetenv("VOK_SIM_STATE"); }
    void place(const std::string& lines) { write_file(state_, lines); }

    TemporaryDirectory directory_{"vok-simulated"};
    std::string state_ = directory_.file("state");
};

// The simulated RTC holds 1800 to 2199: a year beyond is refused with the
// year named and the state as it was, and the first and last are held.
TEST_F(SimulatedClockTest, RtcHoldsItsYearsAndRefusesTheOthers) {
    struct Case {
        CalendarDate date;
        const char* message;
    };
    const Case cases[] = {
        {{1, 1, 2200}, "vok: cannot set the RTC: 1/1/2200 is outside the years it can hold\n"},
        {{31, 12, 1799}, "vok: cannot set the RTC: 31/12/1799 is outside the years it can hold\n"},
    };
    for (const Case& c : cases) {
        const std::string before = system_at({2001, 10, 9, 9, 5, 3}) + rtc_at({2001, 10, 9, 12, 5, 3});
        place(before);
        try {
            rtc_clock.write_both({-1, -1, -1}, c.date);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const FatalError& error) {
            EXPECT_EQ(error.message, c.message);
        }
        EXPECT_EQ(read_file(state_), before) << c.message;
    }
    for (CalendarDate date : {CalendarDate{1, 1, 1800}, CalendarDate{31, 12, 2199}}) {
        place(rtc_at({2001, 10, 9, 12, 5, 3}));
        write_rtc_clock({-1, -1, -1}, date);
        EXPECT_EQ(rtc_now(state_).year, date.year);
    }
}

// A local time the zone skips is no time to set a clock to; one it shows
// twice keeps the offset the clock shows now.
TEST_F(SimulatedClockTest, SummerTimeGapsAreRefusedAndFoldsKeepTheirOffset) {
    ScopedZone zone("Europe/Berlin");
    place(system_at({2025, 3, 30, 1, 50, 0}));
    try {
        set_system_time({2, 30, 0});
        ADD_FAILURE() << "a time in the gap was set";
    } catch (const FatalError& error) {
        EXPECT_EQ(error.message,
                  "vok: cannot set the system clock: 2:30:00 on 30/3/2025 does not occur in the local time zone\n");
    }
    // 02:10 on the day summer time ends, in either pass, set to 02:10:30:
    // the clock moves 30 seconds on, in the pass it was in.
    for (int utc_hour : {0, 1}) {
        place("system_offset_ns=" + std::to_string(utc_ns(2025, 10, 26, utc_hour, 10, 0) - host_now_ns()) + "\n");
        set_system_time({2, 10, 30});
        EpochNs shown = host_now_ns() + state_value(state_, "system_offset_ns");
        EXPECT_NEAR(static_cast<double>(shown - utc_ns(2025, 10, 26, utc_hour, 10, 30)) / 1e9, 0.1, 0.1) << utc_hour;
    }
}

// The wait for the RTC's next second returns at an edge: the RTC is less
// than a few hundredths into the second it shows then.  (A busy machine that
// holds the reader up has it meet the next one or two as well, and the
// second it reports is the one whose edge it placed best.)
TEST_F(SimulatedClockTest, RtcWaitReturnsAtTheSecondsEdge) {
    place(rtc_at({2001, 10, 9, 10, 15, 59, 700}));
    TimeOfDay time{};
    wait_rtc_second(&time);
    LocalMoment now = rtc_now(state_);
    EXPECT_EQ((std::array{time.hour, time.minute}), (std::array<std::int16_t, 2>{10, 16}));
    EXPECT_LE(time.second, now.second);
    EXPECT_LE(now.second, 2);
    EXPECT_LT(now.millisecond, 60);
}

// Another process that resets the RTC while the wait for its next second
// sleeps is seen at once, as a real chip's next interrupt would follow the
// reset: the edge met is the one the reset put in place, half a second
// into the system clock's, not the one the wait was sleeping to (nine
// tenths in), which is where it would place the edge if it slept on.
TEST_F(SimulatedClockTest, AResetOfTheRtcDuringTheWaitMovesTheEdgeItMeets) {
    constexpr EpochNs ms = 1'000'000;
    // The system clock just into a second now; the RTC a tenth into one, so
    // that its next edge is nine tenths away.
    EpochNs system_offset = epoch_of({2001, 10, 9, 10, 15, 0, 0}) - host_now_ns();
    auto state = [&](EpochNs rtc_ahead) {
        return "system_offset_ns=" + std::to_string(system_offset) +
               "\nrtc_offset_ns=" + std::to_string(system_offset + rtc_ahead) + "\n";
    };
    place(state(100 * ms));
    // A tenth of a second on, the RTC half a second ahead of the system
    // clock: its next edge comes where the system clock is half a second in.
    std::thread reset([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        place(state(500 * ms));
    });
    TimeOfDay time{};
    wait_rtc_second(&time);
    reset.join();
    TimeOfDay system{};
    CalendarDate date{};
    read_system_clock_at_rtc_second(&system, &date);
    EXPECT_NEAR(last_hundredths, 50, 3);
}

// A step of the system clock (how -d books its correction) that would take
// it out of the years it holds is refused before it is made, whichever
// way it goes; one that stays in them is made to the second.
TEST_F(SimulatedClockTest, StepsOutOfTheYearsAreRefusedBeforeTheyAreMade) {
    struct Case {
        LocalMoment from;
        std::int32_t seconds;
        bool made;
    };
    const Case cases[] = {
        // Ten seconds from either end, so that a busy machine's delay
        // cannot carry a case across it.
        {{2099, 12, 31, 23, 59, 50}, 1, true},     {{2099, 12, 31, 23, 59, 50}, 20, false},
        {{1980, 1, 1, 0, 0, 10}, -1, true},        {{1980, 1, 1, 0, 0, 10}, -20, false},
        {{2026, 6, 1, 12, 0, 0}, INT32_MAX, true}, {{2040, 6, 1, 12, 0, 0}, INT32_MAX, false},
    };
    for (const Case& c : cases) {
        place(system_at(c.from));
        const std::string before = read_file(state_);
        const EpochNs offset_before = state_value(state_, "system_offset_ns");
        bool refused = false;
        try {
            step_system_clock_by(c.seconds);
        } catch (const ClockRefusal& refusal) {
            refused = refusal.kind == RefusalKind::beyond_years;
        }
        EXPECT_EQ(refused, !c.made) << c.from.year << " by " << c.seconds;
        if (c.made) {
            // Exactly the step, however long the machine took over it.
            EXPECT_EQ(state_value(state_, "system_offset_ns") - offset_before,
                      static_cast<EpochNs>(c.seconds) * 1'000'000'000)
                << c.from.year;
        } else {
            EXPECT_EQ(read_file(state_), before) << c.from.year << " by " << c.seconds;
        }
    }
}

}  // namespace
