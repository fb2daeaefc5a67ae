// The RTC's follow of the system clock against chips of the test's own, on a
// fake clock: chips that keep the phase of their second across a write and
// chips that begin a new second a fixed delay after one, an update
// interrupt that wakes late, and a machine that holds the reader up.
#include "platform/common/rtc_follow.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <random>

namespace {

constexpr std::int64_t ms = 1'000'000;
constexpr std::int64_t second = 1'000'000'000;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The world the follow runs in: a monotonic clock that moves only when the
// follow reads, sleeps or waits; a system clock a fixed offset from it; and
// one chip.  The chip shows `value` from the monotonic moment `base` and
// one more at every whole second after it.
struct FakeWorld {
    std::int64_t now = 1000 * second;
    std::int64_t system_less_monotonic = 0;
    bool keeps_phase = false;
    std::int64_t delay = 0;  // for a chip that restarts
    std::int64_t base = 0;
    std::int64_t value = 0;
    bool stopped = false;
    bool has_interrupt = true;
    bool interrupt_a_second_after_write = false;
    std::int64_t written_at = 0;
    std::int64_t interrupt_on_since = 0;
    std::int64_t consumed = 0;  // events up to this moment have been read
    std::int64_t interrupt_lateness = 0;
    // A machine that holds the reader up: every wake comes up to this late.
    std::int64_t held_up_at_most = 0;
    std::mt19937_64 random{1};
    int writes = 0;
    int reads = 0;
    int wakeups = 0;
    int fail_write_errno = 0;
    // How long a write takes, from the call to its return.
    std::int64_t write_takes = 30'000;
    // From this moment on, another program holds the RTC: every read and
    // write fails with EBUSY, and `busy_refusals` counts them.
    std::int64_t busy_from = INT64_MAX;
    int busy_refusals = 0;
    // What the driver says of the chip before the follow writes it.
    RtcChipFacts facts{};
    bool busy() {
        if (now < busy_from) return false;
        ++busy_refusals;
        return true;
    }

    std::int64_t shown_at(std::int64_t moment) const {
        if (stopped) return value;
        return value + floor_div(moment - base, second);
    }
    std::int64_t next_edge_after(std::int64_t moment) const {
        return base + (floor_div(moment - base, second) + 1) * second;
    }
    // Now and then (one wake in twenty), this much more.
    std::int64_t now_and_then_at_most = 0;
    std::int64_t hold() {
        std::int64_t held = 0;
        if (held_up_at_most != 0)
            held = static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(held_up_at_most));
        if (now_and_then_at_most != 0 && random() % 20 == 0) {
            held += static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(now_and_then_at_most));
        }
        return held;
    }
    void wake_at(std::int64_t moment) {
        ++wakeups;
        if (moment > now) now = moment;
        now += 50'000 + hold();
    }
};

FakeWorld world;

ServiceStatus fake_write(std::int64_t wanted, int* field) {
    if (world.fail_write_errno != 0) return service_failed(world.fail_write_errno);
    if (world.busy()) return service_failed(EBUSY);
    ++world.writes;
    // The chip takes the write as its last register is written, which the
    // call returns 30 µs after; a slow bus holds up everything before.
    std::int64_t at = world.now + world.write_takes - 30'000;
    world.now += world.write_takes;
    world.written_at = at;
    if (world.keeps_phase) {
        world.base = world.next_edge_after(at) - second;
    } else {
        world.base = at + world.delay - second;
    }
    world.value = wanted;
    *field = static_cast<int>(((wanted % 60) + 60) % 60);
    return service_done;
}

ServiceStatus fake_read(int* field) {
    if (world.busy()) return service_failed(EBUSY);
    ++world.reads;
    world.now += 20'000;
    std::int64_t shown = world.shown_at(world.now);
    *field = static_cast<int>(((shown % 60) + 60) % 60);
    return service_done;
}

// The interrupt as the kernel gives it: one event an edge, waiting to be
// read from the moment it comes; the first wait turns it on.
ServiceStatus fake_wait_edge(std::int64_t until, RtcWaitTerms /*terms*/, RtcEdgeWake* wake) {
    *wake = RtcEdgeWake{};
    if (!world.has_interrupt || world.stopped) {
        std::int64_t slice = world.now + 10 * ms;
        world.wake_at(until < slice ? until : slice);
        wake->at = world.now;
        return service_done;
    }
    if (world.interrupt_on_since == 0) world.interrupt_on_since = world.now;
    std::int64_t after = world.consumed > world.interrupt_on_since ? world.consumed : world.interrupt_on_since;
    // An interrupt made of an alarm that fires a second after it was set
    // (qemu's PL031): after the last write, wherever the edge fell.
    std::int64_t event = world.interrupt_a_second_after_write
                             ? world.written_at + second + world.interrupt_lateness
                             : world.next_edge_after(after - world.interrupt_lateness) + world.interrupt_lateness;
    if (event <= after) event = world.next_edge_after(event) + world.interrupt_lateness;
    if (event <= until) {
        world.consumed = event > world.now ? event : world.now;
        world.wake_at(event);
        bool at_edge = world.interrupt_lateness <= rtc_interrupt_within_ns && !world.interrupt_a_second_after_write;
        *wake = RtcEdgeWake{RtcWaitEnd::edge, at_edge, world.now};
    } else {
        world.wake_at(until);
        wake->at = world.now;
    }
    return service_done;
}

std::int64_t fake_system_less_monotonic() { return world.system_less_monotonic; }
std::int64_t fake_now() { return world.now; }
void fake_sleep_until(std::int64_t moment) { world.wake_at(moment); }
RtcChipFacts fake_chip_facts() { return world.facts; }

// The chip as an RTC driver.  The follow writes it whole seconds and reads
// its seconds field alone, so it has no fields to give or take, and
// nothing to open.
ServiceStatus fake_open() { return service_done; }
void fake_close() {}

const RtcDriver fake_chip{fake_open,  nullptr,        nullptr,         fake_read,
                          fake_write, fake_wait_edge, fake_chip_facts, fake_close};

const RtcFollowHooks fake_hooks{&fake_chip, fake_system_less_monotonic, fake_now, fake_sleep_until};

// A chip showing nonsense `chip_at` into a second of its own, the system
// clock `system_fraction` into its second.
void start_world(bool keeps_phase, std::int64_t delay, std::int64_t chip_phase, std::int64_t system_fraction) {
    world = FakeWorld{};
    world.keeps_phase = keeps_phase;
    world.delay = delay;
    // System second boundaries fall at monotonic moments that are whole
    // seconds less `system_fraction`.
    world.system_less_monotonic = 1'900'000'000 * second + system_fraction - world.now;
    world.base = world.now - chip_phase;
    world.value = 1'700'000'000;
}

// The RTC less the system clock, as they stand after the follow: measured
// at the chip's next edge.
std::int64_t rtc_less_system_after() {
    std::int64_t edge = world.next_edge_after(world.now);
    return world.shown_at(edge) * second - (edge + world.system_less_monotonic);
}

struct ChipCase {
    const char* name;
    bool keeps_phase;
    std::int64_t delay;  // restarts
};

const ChipCase chips[] = {
    {"keeps its phase", true, 0},
    {"restarts 0.3 s after a write", false, 300 * ms},
    {"restarts 0.5 s after a write (MC146818, divider reset)", false, 500 * ms},
    {"restarts 1 s after a write (DS1307)", false, 1000 * ms},
};

const std::int64_t fractions[] = {0, 50 * ms, 330 * ms, 500 * ms, 770 * ms, 990 * ms};

// Every chip ends as closely as it can: one that restarts level with the
// system clock to within 3 ms, one that keeps its phase on the second
// nearest the system clock's, which leaves the fraction that its phase
// and the system clock's differ by; within four and a half seconds and 30
// wake-ups of the reader.
TEST(RtcFollow, EveryChipEndsAsCloseAsItCan) {
    for (const ChipCase& chip : chips) {
        for (std::int64_t chip_phase : fractions) {
            for (std::int64_t system_fraction : fractions) {
                for (std::int64_t lateness : {std::int64_t{0}, 2 * ms, 16 * ms}) {
                    start_world(chip.keeps_phase, chip.delay, chip_phase, system_fraction);
                    world.interrupt_lateness = lateness;
                    std::int64_t started = world.now;
                    RtcFollowReport report;
                    ServiceStatus status = follow_system_clock(fake_hooks, &report);
                    std::string what = std::string(chip.name) + ", chip " + std::to_string(chip_phase / ms) +
                                       " ms into its second, system " + std::to_string(system_fraction / ms) +
                                       " ms, interrupt " + std::to_string(lateness / ms) + " ms late";
                    ASSERT_EQ(status.outcome, ServiceOutcome::done) << what;
                    std::int64_t left = rtc_less_system_after();
                    if (chip.keeps_phase) {
                        // Nothing nearer is possible: the fraction is the
                        // chip's phase against the system clock's.  Where
                        // the two seconds are nearly as near, the follow,
                        // which sees the chip's edges as late as its
                        // interrupt comes, may take the other.
                        std::int64_t apart = ((chip_phase - system_fraction) % second + second) % second;
                        std::int64_t best = apart > second / 2 ? second - apart : apart;
                        EXPECT_NEAR(static_cast<double>(std::abs(left)), static_cast<double>(best),
                                    static_cast<double>(2 * lateness + ms))
                            << what;
                        EXPECT_NE(report.kind, RtcChipKind::restarts) << what;
                    } else {
                        EXPECT_LE(std::abs(left), 3 * ms)
                            << what << ": left " << static_cast<double>(left) / 1e6 << " ms";
                        EXPECT_NE(report.kind, RtcChipKind::keeps_phase) << what;
                    }
                    EXPECT_LE(world.now - started, 4500 * ms) << what;
                    EXPECT_LE(world.wakeups, 30) << what;
                    EXPECT_LE(world.writes, 4) << what;
                }
            }
        }
    }
}

// A chip that restarts begins its new second whatever delay after a write
// its make gives it, from at once to a whole second: however short, its
// first edge after a write is the delay, not a second more, and every such
// chip ends level with the system clock.
TEST(RtcFollow, AChipThatRestartsAnyDelayAfterAWriteEndsLevel) {
    const std::int64_t delays[] = {1, 1 * ms, 10 * ms, 30 * ms, 49 * ms, 55 * ms, 120 * ms, 999 * ms, second};
    for (std::int64_t delay : delays) {
        for (std::int64_t chip_phase : {std::int64_t{0}, 330 * ms, 770 * ms}) {
            for (std::int64_t system_fraction : fractions) {
                for (std::int64_t lateness : {std::int64_t{0}, 2 * ms, 16 * ms}) {
                    start_world(false, delay, chip_phase, system_fraction);
                    world.interrupt_lateness = lateness;
                    RtcFollowReport report;
                    std::string what = "restarts " + std::to_string(delay) + " ns after a write, chip " +
                                       std::to_string(chip_phase / ms) + " ms into its second, system " +
                                       std::to_string(system_fraction / ms) + " ms, interrupt " +
                                       std::to_string(lateness / ms) + " ms late";
                    ASSERT_EQ(follow_system_clock(fake_hooks, &report).outcome, ServiceOutcome::done) << what;
                    std::int64_t left = rtc_less_system_after();
                    EXPECT_LE(std::abs(left), 3 * ms) << what << ": left " << static_cast<double>(left) / 1e6 << " ms";
                    EXPECT_NE(report.kind, RtcChipKind::keeps_phase) << what;
                }
            }
        }
    }
}

// A chip that keeps its phase a little ahead of or behind the system
// clock, met by a set that starts anywhere in the system clock's second,
// where a write may land close to one of the chip's edges: it still ends
// on the nearest second, never a whole second off.
TEST(RtcFollow, AChipNearTheSystemClockIsNeverLeftASecondOff) {
    for (std::int64_t ahead = -30 * ms; ahead <= 30 * ms; ahead += 5 * ms) {
        for (std::int64_t system_fraction = 0; system_fraction < second; system_fraction += 5 * ms) {
            for (std::int64_t lateness : {std::int64_t{0}, 2 * ms, 16 * ms}) {
                for (std::int64_t held_up : {std::int64_t{0}, 30 * ms}) {
                    start_world(true, 0, (system_fraction + ahead + second) % second, system_fraction);
                    world.interrupt_lateness = lateness;
                    world.held_up_at_most = held_up;
                    world.random.seed(static_cast<std::uint64_t>(system_fraction + ahead));
                    RtcFollowReport report;
                    std::string what = "chip " + std::to_string(ahead / ms) + " ms ahead, system " +
                                       std::to_string(system_fraction / ms) + " ms into its second, interrupt " +
                                       std::to_string(lateness / ms) + " ms late, held up " +
                                       std::to_string(held_up / ms) + " ms";
                    ASSERT_EQ(follow_system_clock(fake_hooks, &report).outcome, ServiceOutcome::done) << what;
                    std::int64_t left = rtc_less_system_after();
                    EXPECT_NEAR(static_cast<double>(left), static_cast<double>(ahead),
                                static_cast<double>(2 * lateness + held_up + ms))
                        << what << ": left " << static_cast<double>(left) / 1e6 << " ms";
                }
            }
        }
    }
}

// However late a busy machine wakes the reader, now and then by a fifth of
// a second, a chip that keeps its phase, wherever that lies, is never left
// a whole second off: within half a second of the system clock, or, where
// its phase lies near half a second from the system clock's, past that by
// no more than a hold can misplace an edge it meets.
TEST(RtcFollow, AChipThatKeepsItsPhaseEndsWithinHalfASecondOnABusyMachine) {
    std::mt19937_64 draw{7};
    for (int run = 0; run < 12'000; ++run) {
        std::int64_t chip_phase = static_cast<std::int64_t>(draw() % static_cast<std::uint64_t>(second));
        std::int64_t system_fraction = static_cast<std::int64_t>(draw() % static_cast<std::uint64_t>(second));
        start_world(true, 0, chip_phase, system_fraction);
        world.interrupt_lateness = static_cast<std::int64_t>(draw() % 3) * 8 * ms;
        world.held_up_at_most = 30 * ms;
        world.now_and_then_at_most = 200 * ms;
        world.interrupt_a_second_after_write = draw() % 4 == 0;
        world.random.seed(draw());
        RtcFollowReport report;
        std::string what = "run " + std::to_string(run) + ", chip " + std::to_string(chip_phase / ms) +
                           " ms into its second, system " + std::to_string(system_fraction / ms) + " ms";
        ASSERT_EQ(follow_system_clock(fake_hooks, &report).outcome, ServiceOutcome::done) << what;
        std::int64_t left = rtc_less_system_after();
        EXPECT_LE(std::abs(left), second / 2 + world.held_up_at_most + world.now_and_then_at_most)
            << what << ": left " << static_cast<double>(left) / 1e6 << " ms";
    }
}

}  // namespace

// Without an update interrupt the backend sleeps a short slice between
// reads: the follow ends as close, with more wake-ups.
TEST(RtcFollow, WithoutAnUpdateInterruptEndsAsClose) {
    for (const ChipCase& chip : chips) {
        for (std::int64_t system_fraction : fractions) {
            start_world(chip.keeps_phase, chip.delay, 330 * ms, system_fraction);
            world.has_interrupt = false;
            RtcFollowReport report;
            ASSERT_EQ(follow_system_clock(fake_hooks, &report).outcome, ServiceOutcome::done) << chip.name;
            std::int64_t left = std::abs(rtc_less_system_after());
            EXPECT_LE(left, chip.keeps_phase ? second / 2 : 3 * ms) << chip.name << ", system " << system_fraction / ms;
        }
    }
}

// A machine that holds the reader up, by up to 30 ms at any wake: the RTC
// ends no further from the system clock than such a hold (a write made
// that late leaves a chip that restarts that far behind), and a chip that
// keeps its phase on the nearest second, within a hold.
TEST(RtcFollow, AMachineThatHoldsTheReaderUpStillEndsNear) {
    for (const ChipCase& chip : chips) {
        for (std::uint64_t seed = 1; seed <= 40; ++seed) {
            start_world(chip.keeps_phase, chip.delay, static_cast<std::int64_t>(seed * 97) * ms % second,
                        static_cast<std::int64_t>(seed * 331) * ms % second);
            world.interrupt_lateness = 2 * ms;
            world.held_up_at_most = 30 * ms;
            world.random.seed(seed);
            std::int64_t started = world.now;
            RtcFollowReport report;
            ASSERT_EQ(follow_system_clock(fake_hooks, &report).outcome, ServiceOutcome::done) << chip.name;
            std::int64_t left = std::abs(rtc_less_system_after());
            EXPECT_LE(left, chip.keeps_phase ? second / 2 + 30 * ms : 33 * ms)
                << chip.name << ", seed " << seed << ": left " << static_cast<double>(left) / 1e6 << " ms";
            EXPECT_LE(world.now - started, 5 * second) << chip.name << ", seed " << seed;
        }
    }
}

// A machine that now and then holds the reader up for up to a fifth of a
// second, beside the 30 ms of any wake, and an interrupt of either kind:
// the RTC is never left further than half a second from the system
// clock, and a chip that keeps its phase still on the nearest second.
TEST(RtcFollow, LongerHoldsNowAndThenLeaveTheRtcWithinHalfASecond) {
    for (const ChipCase& chip : chips) {
        for (bool alarm : {false, true}) {
            for (std::uint64_t seed = 1; seed <= 100; ++seed) {
                start_world(chip.keeps_phase, chip.delay, static_cast<std::int64_t>(seed * 97) * ms % second,
                            static_cast<std::int64_t>(seed * 331) * ms % second);
                world.interrupt_lateness = 2 * ms;
                world.held_up_at_most = 30 * ms;
                world.now_and_then_at_most = 200 * ms;
                world.interrupt_a_second_after_write = alarm;
                world.random.seed(seed);
                RtcFollowReport report;
                ASSERT_EQ(follow_system_clock(fake_hooks, &report).outcome, ServiceOutcome::done) << chip.name;
                std::int64_t left = std::abs(rtc_less_system_after());
                EXPECT_LE(left, second / 2 + (chip.keeps_phase ? 40 * ms : 0))
                    << chip.name << (alarm ? ", alarm" : "") << ", seed " << seed << ": left "
                    << static_cast<double>(left) / 1e6 << " ms";
            }
        }
    }
}

// The RTC's failures are the follow's: a write refused ends it at once,
// and an RTC whose seconds do not change is found out after one write.
TEST(RtcFollow, TheRtcsFailuresAreReported) {
    start_world(false, 500 * ms, 0, 0);
    world.fail_write_errno = EBUSY;
    RtcFollowReport report;
    ServiceStatus status = follow_system_clock(fake_hooks, &report);
    EXPECT_EQ(status.outcome, ServiceOutcome::failed);
    EXPECT_EQ(status.error, EBUSY);
    EXPECT_EQ(world.writes, 0);

    start_world(false, 500 * ms, 0, 0);
    world.stopped = true;
    std::int64_t started = world.now;
    status = follow_system_clock(fake_hooks, &report);
    EXPECT_EQ(status.outcome, ServiceOutcome::failed);
    EXPECT_EQ(status.error, ETIMEDOUT);
    EXPECT_EQ(world.writes, 1);
    EXPECT_LE(world.now - started, 1600 * ms);
}

// Where the update interrupt is an alarm that fires a second after it was
// set rather than at the RTC's next edge (the kernel makes one so for the
// PL031, and qemu's fires a second after every write), the follow stops
// trusting it and reads the RTC instead, every few milliseconds: every chip
// still ends as close as it can, within five seconds.
TEST(RtcFollow, AnInterruptThatComesASecondAfterAWriteIsNotTrusted) {
    for (const ChipCase& chip : chips) {
        for (std::int64_t chip_phase : fractions) {
            for (std::int64_t system_fraction : fractions) {
                start_world(chip.keeps_phase, chip.delay, chip_phase, system_fraction);
                world.interrupt_a_second_after_write = true;
                world.interrupt_lateness = 2 * ms;
                std::int64_t started = world.now;
                RtcFollowReport report;
                std::string what = std::string(chip.name) + ", chip " + std::to_string(chip_phase / ms) +
                                   " ms into its second, system " + std::to_string(system_fraction / ms) + " ms";
                ASSERT_EQ(follow_system_clock(fake_hooks, &report).outcome, ServiceOutcome::done) << what;
                std::int64_t left = std::abs(rtc_less_system_after());
                if (chip.keeps_phase) {
                    std::int64_t apart = ((chip_phase - system_fraction) % second + second) % second;
                    std::int64_t best = apart > second / 2 ? second - apart : apart;
                    EXPECT_NEAR(static_cast<double>(left), static_cast<double>(best), 41e6) << what;
                } else {
                    EXPECT_LE(left, 3 * ms) << what << ": left " << static_cast<double>(left) / 1e6 << " ms";
                }
                EXPECT_LE(world.now - started, 5 * second) << what;
                // Untrusted, the interrupt gives way to reads a few
                // milliseconds apart, not to a loop of reads: a follow of
                // five seconds reads well under a thousand times.
                EXPECT_LE(world.reads, 1000) << what;
            }
        }
    }
}

// A write that takes 5 ms (a slow bus) is begun that much before its
// moment, so that it ends where a chip that restarts takes it from: the
// chip still ends level.
TEST(RtcFollow, ASlowWriteIsBegunSoonerByWhatItTakes) {
    for (const ChipCase& chip : chips) {
        if (chip.keeps_phase) continue;
        for (std::int64_t chip_phase : fractions) {
            for (std::int64_t system_fraction : fractions) {
                start_world(false, chip.delay, chip_phase, system_fraction);
                world.write_takes = 5 * ms;
                world.interrupt_lateness = 2 * ms;
                RtcFollowReport report;
                std::string what = std::string(chip.name) + ", chip " + std::to_string(chip_phase / ms) +
                                   " ms into its second, system " + std::to_string(system_fraction / ms) + " ms";
                ASSERT_EQ(follow_system_clock(fake_hooks, &report).outcome, ServiceOutcome::done) << what;
                std::int64_t left = rtc_less_system_after();
                EXPECT_LE(std::abs(left), 3 * ms) << what << ": left " << static_cast<double>(left) / 1e6 << " ms";
            }
        }
    }
}

// Another program that takes the RTC part-way through a follow (EBUSY from
// then on) ends it at once with that failure, whichever step of it met the
// refusal first: never a follow that reports success on an RTC it could not
// finish with.
TEST(RtcFollow, AnRtcTakenPartWayThroughEndsTheFollowWithItsFailure) {
    int refused_runs = 0;
    for (const ChipCase& chip : chips) {
        // The system clock 100 ms into its second has the first write timed
        // for a chip that restarts half a second after it; 770 ms, made at once.
        for (std::int64_t system_fraction : {100 * ms, 770 * ms}) {
            for (bool alarm : {false, true}) {
                for (std::int64_t taken_after = 50 * ms; taken_after < 4500 * ms; taken_after += 70 * ms) {
                    start_world(chip.keeps_phase, chip.delay, 330 * ms, system_fraction);
                    world.interrupt_lateness = 2 * ms;
                    world.interrupt_a_second_after_write = alarm;
                    world.busy_from = world.now + taken_after;
                    RtcFollowReport report;
                    ServiceStatus status = follow_system_clock(fake_hooks, &report);
                    std::string what = std::string(chip.name) + ", system " + std::to_string(system_fraction / ms) +
                                       " ms" + (alarm ? ", alarm" : "") + ", taken after " +
                                       std::to_string(taken_after / ms) + " ms";
                    if (world.busy_refusals == 0) {
                        EXPECT_EQ(status.outcome, ServiceOutcome::done) << what;
                        continue;
                    }
                    ++refused_runs;
                    EXPECT_EQ(status.outcome, ServiceOutcome::failed) << what;
                    EXPECT_EQ(status.error, EBUSY) << what;
                    EXPECT_EQ(world.busy_refusals, 1) << what << ": the follow went on after the refusal";
                }
            }
        }
    }
    // Most of these follows met the refusal, at every step of theirs.
    EXPECT_GT(refused_runs, 200);
}

namespace {

// The nearest the RTC of a chip that keeps its phase `chip_phase` into its
// second can stand to a system clock `system_fraction` into its own.
std::int64_t best_for_phase(std::int64_t chip_phase, std::int64_t system_fraction) {
    std::int64_t apart = ((chip_phase - system_fraction) % second + second) % second;
    return apart > second / 2 ? second - apart : apart;
}

std::string placement(std::int64_t chip_phase, std::int64_t system_fraction, std::int64_t lateness) {
    return "chip " + std::to_string(chip_phase / ms) + " ms into its second, system " +
           std::to_string(system_fraction / ms) + " ms, interrupt " + std::to_string(lateness / ms) + " ms late";
}

}  // namespace

// A chip whose driver says it keeps its phase is not timed as if it might
// restart: the first edge after a write made at once shows its phase, and
// the follow ends there, on the nearest second, one more write at most.
// Only where that edge fell where a chip that restarts half a second after
// a write would have put it, or where it was met too coarsely to tell the
// nearest second, does the follow meet more of them.
TEST(RtcFollow, AChipKnownToKeepItsPhaseEndsAtTheFirstEdge) {
    for (std::int64_t chip_phase = 0; chip_phase < second; chip_phase += 37 * ms) {
        for (std::int64_t system_fraction : fractions) {
            for (std::int64_t lateness : {std::int64_t{0}, 2 * ms, 16 * ms}) {
                start_world(true, 0, chip_phase, system_fraction);
                world.facts.kind = RtcChipKind::keeps_phase;
                world.interrupt_lateness = lateness;
                std::int64_t started = world.now;
                std::int64_t first_edge = world.next_edge_after(started) - started;
                RtcFollowReport report;
                std::string what = placement(chip_phase, system_fraction, lateness);
                ASSERT_EQ(follow_system_clock(fake_hooks, &report).outcome, ServiceOutcome::done) << what;
                std::int64_t left = rtc_less_system_after();
                std::int64_t best = best_for_phase(chip_phase, system_fraction);
                EXPECT_NEAR(static_cast<double>(std::abs(left)), static_cast<double>(best),
                            static_cast<double>(2 * lateness + ms))
                    << what;
                EXPECT_NE(report.kind, RtcChipKind::restarts) << what;
                bool like_a_restart = std::abs(first_edge - second / 2) <= lateness + 30 * ms;
                bool near_half = std::abs(best - second / 2) <= lateness + 30 * ms;
                if (!like_a_restart) {
                    EXPECT_EQ(report.kind, RtcChipKind::keeps_phase) << what;
                }
                if (!like_a_restart && !near_half) {
                    EXPECT_LE(world.now - started, first_edge + 60 * ms) << what;
                    EXPECT_LE(world.writes, 2) << what;
                }
                EXPECT_LE(world.wakeups, 30) << what;
            }
        }
    }
}

// The driver's word is checked against what the chip does: a chip that
// restarts half a second after a write, taken to keep its phase (a kernel
// that resets the divider where the driver says it does not), still ends
// level.
TEST(RtcFollow, AChipThatRestartsThoughSaidToKeepItsPhaseEndsLevel) {
    for (std::int64_t chip_phase : fractions) {
        for (std::int64_t system_fraction : fractions) {
            for (std::int64_t lateness : {std::int64_t{0}, 2 * ms, 16 * ms}) {
                start_world(false, 500 * ms, chip_phase, system_fraction);
                world.facts.kind = RtcChipKind::keeps_phase;
                world.interrupt_lateness = lateness;
                RtcFollowReport report;
                std::string what = placement(chip_phase, system_fraction, lateness);
                ASSERT_EQ(follow_system_clock(fake_hooks, &report).outcome, ServiceOutcome::done) << what;
                std::int64_t left = rtc_less_system_after();
                EXPECT_LE(std::abs(left), 3 * ms) << what << ": left " << static_cast<double>(left) / 1e6 << " ms";
            }
        }
    }
}

// A PL031 as Linux gives it: known to keep its phase, with an update
// interrupt that is an alarm a second after each write.  The follow reads
// the chip instead of waiting on the alarm, ends on the nearest second
// within about a second, and wakes a few dozen times; on a busy machine it
// is never left more than half a second off, past that by no more than a
// hold can misplace an edge.
TEST(RtcFollow, APl031EndsOnTheNearestSecondWithinASecond) {
    std::mt19937_64 draw{11};
    for (int run = 0; run < 4000; ++run) {
        std::int64_t chip_phase = static_cast<std::int64_t>(draw() % static_cast<std::uint64_t>(second));
        std::int64_t system_fraction = static_cast<std::int64_t>(draw() % static_cast<std::uint64_t>(second));
        bool busy = run % 2 == 1;
        start_world(true, 0, chip_phase, system_fraction);
        world.facts = RtcChipFacts{RtcChipKind::keeps_phase, true};
        world.interrupt_a_second_after_write = true;
        world.interrupt_lateness = 2 * ms;
        if (busy) {
            world.held_up_at_most = 30 * ms;
            world.now_and_then_at_most = 200 * ms;
        }
        world.random.seed(draw());
        std::int64_t started = world.now;
        std::int64_t first_edge = world.next_edge_after(started) - started;
        RtcFollowReport report;
        std::string what = "run " + std::to_string(run) + ", chip " + std::to_string(chip_phase / ms) +
                           " ms into its second, system " + std::to_string(system_fraction / ms) + " ms";
        ASSERT_EQ(follow_system_clock(fake_hooks, &report).outcome, ServiceOutcome::done) << what;
        std::int64_t left = std::abs(rtc_less_system_after());
        if (busy) {
            EXPECT_LE(left, second / 2 + world.held_up_at_most + world.now_and_then_at_most) << what;
            continue;
        }
        EXPECT_NEAR(static_cast<double>(left), static_cast<double>(best_for_phase(chip_phase, system_fraction)),
                    static_cast<double>(41 * ms))
            << what;
        // Unless the first edge came where a chip that restarts would have
        // put it, and the kind was learnt from more of them, the follow ends
        // within a second or, where the nearest second was in doubt, two,
        // with the edge placed to the millisecond.
        if (std::abs(first_edge - second / 2) > 50 * ms) {
            EXPECT_LE(left, second / 2 + ms) << what;
            EXPECT_LE(world.now - started, 2100 * ms) << what;
            EXPECT_LE(world.wakeups, 120) << what;
        }
    }
}
