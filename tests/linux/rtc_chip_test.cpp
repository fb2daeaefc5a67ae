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

}  // namespace
