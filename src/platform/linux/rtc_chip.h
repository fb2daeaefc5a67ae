// What the Linux backend knows of an RTC from what it is, before it writes
// it: the kernel names each RTC's driver and device in sysfs
// (/sys/dev/char/<major>:<minor>/name, "rtc_cmos 00:05", "rtc-pl031
// 9010000.pl031"), and for the PC's CMOS clock what a write does depends
// on the processor's maker, since Linux's driver treats the two makers'
// chipsets differently.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/rtc_driver.h"

// The facts for the RTC whose sysfs name line is `name` (its first word is
// the driver) on a machine whose processor gives `cpu_vendor` as its
// vendor_id ("AuthenticAMD", "GenuineIntel"; empty where there is none):
//  - rtc_cmos: Linux resets the MC146818's divider on every write, and the
//    chip begins its next second half a second after it, except on AMD and
//    Hygon processors, where the driver leaves the divider alone and the
//    chip keeps its phase.  Measured in qemu's PCs: with an AMD CPU every
//    write left the phase where it was; with an Intel one the next second
//    came 0.4999 to 0.5002 s after each write.  Only the first is a fact
//    the follow uses; a chip that restarts has its delay measured anyway.
//  - rtc-pl031: counts the seconds of a 1 Hz clock that a write does not
//    touch, so it keeps its phase; and it has no update interrupt, so the
//    kernel makes one of an alarm, which fires a second after it is set,
//    not at an edge.
//  - any other driver: nothing is known.
RtcChipFacts rtc_chip_facts_of(std::string_view name, std::string_view cpu_vendor);

// The facts for the RTC device open on `fd`, from sysfs and /proc/cpuinfo;
// nothing known where either cannot be read.
RtcChipFacts rtc_chip_facts_of_device(int fd);

// Whether the update interrupt of the RTC device open on `fd` comes within
// rtc_interrupt_within_ns of its edge.  The MC146818's own update-ended
// interrupt does (0.8 to 1.6 ms after it in qemu's PC); the kernel's
// emulations do not: on a PC with an HPET it polls the chip 64 times a
// second, up to 16 ms late, and for a chip without one it makes the
// interrupt of an alarm.  The kernel tells which for the CMOS clock in
// /proc/driver/rtc, which describes rtc0: "HPET_emulated" there, "no", for
// that device.  Any other RTC, or none said, is read beside its interrupt
// where the hundredths count (-s, -tt).
bool rtc_interrupt_marks_edge(int fd);

// How late after the RTC's edge its update interrupt comes, for a device
// whose interrupt does or does not mark the edge (rtc_interrupt_marks_edge)
// and whose driver says `facts` of it: within rtc_interrupt_within_ns where
// it is the chip's own; never at the edge (INT64_MAX) where it is an
// alarm; and within rtc_polled_interrupt_within_ns otherwise, where the
// kernel polls the chip for it (the HPET's emulation) or nothing is said
// of it, as for most drivers.
std::int64_t rtc_interrupt_within(bool marks_edge, const RtcChipFacts& facts);
