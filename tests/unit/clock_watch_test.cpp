// The clock watch's logic over hooks of the test's own: a platform whose
// source of sets, offset and unset clock are scripted, so that a set can be
// made to fall where a real one could (before the first reading, between a
// report and the next reading) and the watch is seen to measure each set
// against the clock as it ran before it.
#include <gtest/gtest.h>

#include <cerrno>
#include <deque>

#include "platform/common/clock_watch.h"

namespace {

// The scripted platform.  The system clock runs at `offset` from the unset
// clock; a set moves the offset.  A wait ends with the next of `wait_ends`,
// after `during_wait` has been applied to the offset; take_set answers
// with the next of `sets_found` (none left: no set).
struct ScriptedPlatform {
    int starts = 0;
    int stops = 0;
    int waits = 0;
    EpochNs offset = 0;
    EpochNs unset_clock = 0;
    std::deque<bool> sets_found;
    std::deque<EpochNs> offsets_after_take;  // the offset once take_set has answered
    std::deque<WaitEnd> wait_ends;
    std::deque<EpochNs> offsets_after_wait;
    bool offset_unreadable = false;
};

ScriptedPlatform scripted;

ServiceStatus scripted_start() {
    ++scripted.starts;
    return service_done;
}

void scripted_stop() { ++scripted.stops; }

ServiceStatus scripted_take_set(bool* was_set) {
    *was_set = false;
    if (!scripted.sets_found.empty()) {
        *was_set = scripted.sets_found.front();
        scripted.sets_found.pop_front();
    }
    if (!scripted.offsets_after_take.empty()) {
        scripted.offset = scripted.offsets_after_take.front();
        scripted.offsets_after_take.pop_front();
    }
    return service_done;
}

ServiceStatus scripted_read_offset(EpochNs* offset) {
    if (scripted.offset_unreadable) return service_failed(EIO);
    *offset = scripted.offset;
    return service_done;
}

EpochNs scripted_unset_now() { return scripted.unset_clock; }

ServiceStatus scripted_await(WaitDeadline, std::uint32_t, WaitEnd* out) {
    ++scripted.waits;
    *out = scripted.wait_ends.front();
    scripted.wait_ends.pop_front();
    if (!scripted.offsets_after_wait.empty()) {
        scripted.offset = scripted.offsets_after_wait.front();
        scripted.offsets_after_wait.pop_front();
    }
    return service_done;
}

// The moment itself, in the ticks field, so that a test reads what the
// watch asked for.
ClockBeforeSet scripted_reading_at(EpochNs moment) {
    return ClockBeforeSet{{}, {}, static_cast<std::uint32_t>(moment), 0};
}

const ClockWatchHooks scripted_hooks{scripted_start,     scripted_stop,  scripted_take_set,  scripted_read_offset,
                                     scripted_unset_now, scripted_await, scripted_reading_at};

class ClockWatchTest : public testing::Test {
protected:
    void SetUp() override { scripted = ScriptedPlatform{}; }

    ClockWatch watch{scripted_hooks};

    WaitEnd wait() {
        WaitEnd end{};
        EXPECT_EQ(watch.await_event(WaitDeadline::none, 0, &end).outcome, ServiceOutcome::done);
        return end;
    }
};

// Each set is measured against the clock as it ran before it: the unset
// clock at the report plus the offset read before that set, and the
// offset is read again after each report, for the next; the two offsets
// are how far the set moved the clock.
TEST_F(ClockWatchTest, EachSetIsMeasuredAgainstTheOffsetBeforeIt) {
    scripted.offset = 100;
    ASSERT_EQ(watch.open().outcome, ServiceOutcome::done);
    scripted.wait_ends = {WaitEnd::clock_set, WaitEnd::deadline, WaitEnd::clock_set};
    scripted.offsets_after_wait = {5'100, 5'100, 9'100};
    scripted.unset_clock = 2'000;
    EXPECT_EQ(wait(), WaitEnd::clock_set);
    EXPECT_EQ(watch.before_set().ticks, 2'100u);
    EXPECT_EQ(watch.before_set().moved_ns, 5'000);
    scripted.unset_clock = 2'500;
    EXPECT_EQ(wait(), WaitEnd::deadline);
    EXPECT_EQ(watch.before_set().ticks, 2'100u) << "a deadline measures nothing";
    scripted.unset_clock = 3'000;
    EXPECT_EQ(wait(), WaitEnd::clock_set);
    EXPECT_EQ(watch.before_set().ticks, 8'100u);
    EXPECT_EQ(watch.before_set().moved_ns, 4'000) << "the move of this set alone";
    EXPECT_EQ(scripted.starts, 1);
}

// A set made while the watch opens, before its first reading, is the
// clock's before the watch began: taken into the reading and not reported.
TEST_F(ClockWatchTest, ASetBeforeTheFirstReadingIsNotReported) {
    scripted.offset = 100;
    scripted.sets_found = {true, false};
    scripted.offsets_after_take = {700};
    ASSERT_EQ(watch.open().outcome, ServiceOutcome::done);
    scripted.wait_ends = {WaitEnd::clock_set};
    scripted.offsets_after_wait = {4'700};
    scripted.unset_clock = 1'000;
    EXPECT_EQ(wait(), WaitEnd::clock_set);
    EXPECT_EQ(scripted.waits, 1) << "the set at the start was not reported";
    EXPECT_EQ(watch.before_set().ticks, 1'700u);
}

// A set found while the offset is read again after a report may be in that
// reading: the offset before stays, and the next wait reports the set at
// once, without waiting on the platform.
TEST_F(ClockWatchTest, ASetDuringTheReadingAfterAReportIsReportedAtOnce) {
    scripted.offset = 100;
    ASSERT_EQ(watch.open().outcome, ServiceOutcome::done);
    scripted.wait_ends = {WaitEnd::clock_set};
    scripted.offsets_after_wait = {5'100};
    scripted.sets_found = {true};
    scripted.unset_clock = 2'000;
    EXPECT_EQ(wait(), WaitEnd::clock_set);
    scripted.unset_clock = 2'400;
    EXPECT_EQ(wait(), WaitEnd::clock_set);
    EXPECT_EQ(scripted.waits, 1);
    EXPECT_EQ(watch.before_set().ticks, 2'500u);
    EXPECT_EQ(watch.before_set().moved_ns, 5'000);
}

// A watch whose first reading fails is stopped again, and the next open
// starts it afresh; a watch that is open is not started twice, and one
// closed forgets its set.
TEST_F(ClockWatchTest, AFailedOpenStopsAndAnotherStartsAfresh) {
    scripted.offset_unreadable = true;
    EXPECT_EQ(watch.open().outcome, ServiceOutcome::failed);
    EXPECT_EQ(scripted.stops, 1);
    scripted.offset_unreadable = false;
    EXPECT_EQ(watch.open().outcome, ServiceOutcome::done);
    EXPECT_EQ(watch.open().outcome, ServiceOutcome::done);
    EXPECT_EQ(scripted.starts, 2);
    scripted.wait_ends = {WaitEnd::clock_set};
    scripted.unset_clock = 300;
    EXPECT_EQ(wait(), WaitEnd::clock_set);
    EXPECT_EQ(watch.before_set().ticks, 300u);
    watch.close();
    EXPECT_EQ(scripted.stops, 2);
    EXPECT_EQ(watch.before_set().ticks, 0u);
}

}  // namespace
