// What the Linux backend takes an RTC to be before it writes it, from the
// kernel's name for its driver and the processor's maker: a wrong "keeps
// its phase" would leave a chip that restarts up to half a second off.
#include <gtest/gtest.h>

#include "platform/linux/rtc_chip.h"

namespace {

struct ChipCase {
    const char* name;  // as /sys/dev/char/M:N/name gives it
    const char* vendor;
    RtcChipKind kind;
    bool interrupt_not_at_edge;
};

const ChipCase chip_cases[] = {
    {"rtc_cmos 00:05\n", "AuthenticAMD", RtcChipKind::keeps_phase, false},
    {"rtc_cmos 00:01\n", "HygonGenuine", RtcChipKind::keeps_phase, false},
    // Linux resets the divider of every other PC's CMOS clock on a write.
    {"rtc_cmos 00:05\n", "GenuineIntel", RtcChipKind::unknown, false},
    {"rtc_cmos 00:05\n", "", RtcChipKind::unknown, false},
    {"rtc-pl031 9010000.pl031\n", "", RtcChipKind::keeps_phase, true},
    // Other drivers, and names that only begin like a known one.
    {"rtc-ds1307 1-0068\n", "", RtcChipKind::unknown, false},
    {"rtc_cmosx 00:05\n", "AuthenticAMD", RtcChipKind::unknown, false},
    {"rtc-pl031x 9010000.pl031\n", "", RtcChipKind::unknown, false},
    {"", "AuthenticAMD", RtcChipKind::unknown, false},
};

TEST(RtcChip, TheDriverAndTheProcessorSayWhatAWriteDoes) {
    for (const ChipCase& chip : chip_cases) {
        RtcChipFacts facts = rtc_chip_facts_of(chip.name, chip.vendor);
        EXPECT_EQ(facts.kind, chip.kind) << chip.name << " on " << chip.vendor;
        EXPECT_EQ(facts.interrupt_not_at_edge, chip.interrupt_not_at_edge) << chip.name << " on " << chip.vendor;
    }
}

// Which waits the update interrupt serves alone: the chip's own, within
// 2 ms of the edge, every wait; one the kernel polls for, or one no driver
// says anything of, the waits that place edges within 20 ms (the running
// clock, the follow) but not the hundredths of -s and -tt; an alarm none.
TEST(RtcChip, HowLateTheInterruptComesSaysWhichWaitsItServes) {
    const RtcChipFacts nothing_known{};
    const RtcChipFacts alarm = rtc_chip_facts_of("rtc-pl031 9010000.pl031\n", "");
    struct Case {
        const char* what;
        bool marks_edge;
        RtcChipFacts facts;
        bool serves_hundredths;
        bool serves_running_clock;
    };
    const Case cases[] = {
        {"the CMOS clock's own", true, nothing_known, true, true},
        {"the HPET's emulation", false, nothing_known, false, true},
        {"the PL031's alarm", false, alarm, false, false},
    };
    for (const Case& c : cases) {
        std::int64_t within = rtc_interrupt_within(c.marks_edge, c.facts);
        EXPECT_EQ(within <= rtc_interrupt_within_ns, c.serves_hundredths) << c.what;
        EXPECT_EQ(within <= rtc_polled_interrupt_within_ns, c.serves_running_clock) << c.what;
    }
}

}  // namespace
