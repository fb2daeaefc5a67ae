/*
 * Works out from the kernel's text files whether a write leaves an RTC's phase alone and how late
 * its update interrupt comes. The device's number leads to its sysfs name, which is matched as
 * plain text together with the processor's vendor; the resulting facts and the HPET line then give
 * the lateness that device_wait_edge compares with its caller's limit. A file that cannot be read
 * yields default facts or false, not an error.
 */
#include "platform/linux/rtc_chip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace {

// The start of a small kernel file, or empty where it cannot be read.
std::string start_of_file(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char text[4096];
    ssize_t length = read(fd, text, sizeof text);
    close(fd);
    return length > 0 ? std::string(text, static_cast<std::size_t>(length)) : std::string();
}

// The value of the first "vendor_id\t: ..." line of /proc/cpuinfo.
std::string cpu_vendor() {
    std::string text = start_of_file("/proc/cpuinfo");
    std::string_view key = "vendor_id";
    std::size_t at = text.find(key);
    // Just the first match is tried: one in the middle of a line gives empty.
    if (at == std::string::npos || (at != 0 && text[at - 1] != '\n')) return {};
    std::size_t colon = text.find(':', at);
    std::size_t end = text.find('\n', at);
    if (colon == std::string::npos || (end != std::string::npos && colon > end)) return {};
    std::size_t from = text.find_first_not_of(" \t", colon + 1);
    // For "vendor_id\t: \n" the search stops at the newline itself, so from equals end and the
    // value is empty.
    if (from == std::string::npos || (end != std::string::npos && from >= end)) return {};
    return text.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

}  // namespace

RtcChipFacts rtc_chip_facts_of(std::string_view name, std::string_view vendor) {
    // "rtc_cmos 00:05" gives "rtc_cmos"; a name without a blank is taken whole.
    std::string_view driver = name.substr(0, name.find_first_of(" \n"));
    RtcChipFacts facts;
    if (driver == "rtc_cmos" && (vendor == "AuthenticAMD" || vendor == "HygonGenuine")) {
        facts.kind = RtcChipKind::keeps_phase;
    } else if (driver == "rtc-pl031") {
        facts.kind = RtcChipKind::keeps_phase;
        facts.interrupt_not_at_edge = true;
    }
    return facts;
}

bool rtc_interrupt_marks_edge(int fd) {
    struct stat device;
    if (fstat(fd, &device) != 0 || !S_ISCHR(device.st_mode) || minor(device.st_rdev) != 0) return false;
    // The newlines on both sides make this match a whole line.
    return start_of_file("/proc/driver/rtc").find("\nHPET_emulated\t: no\n") != std::string::npos;
}

RtcChipFacts rtc_chip_facts_of_device(int fd) {
    struct stat device;
    if (fstat(fd, &device) != 0 || !S_ISCHR(device.st_mode)) return {};
    char path[64];
    std::snprintf(path, sizeof path, "/sys/dev/char/%u:%u/name", major(device.st_rdev), minor(device.st_rdev));
    std::string name = start_of_file(path);
    if (name.empty()) return {};
    return rtc_chip_facts_of(name, cpu_vendor());
}

std::int64_t rtc_interrupt_within(bool marks_edge, const RtcChipFacts& facts) {
    if (marks_edge) return rtc_interrupt_within_ns;
    return facts.interrupt_not_at_edge ? INT64_MAX : rtc_polled_interrupt_within_ns;
}
