// The clock the waits, the time limits and the sets count on, the same for
// both backends.  It has a file of its own, built into each backend and not
// into what they share, so that the in-memory platform of the tests, which
// links what they share, can put a fake clock in its place.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/platform.h"

// The boot-time clock, which nobody sets and which counts on through a
// suspend.
std::int64_t monotonic_ns() {
    timespec now;
    clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::int64_t monotonic_ms() { return monotonic_ns() / 1'000'000; }

std::int64_t command_given_before(std::int64_t running_since) {
    std::int64_t now = running_since;
    // Field 22 of /proc/self/stat, after the command name in parentheses
    // (which may hold anything, parentheses too): the start in clock ticks
    // since boot, on the boot-time clock.
    char text[1024];
    int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return now;
    ssize_t length = read(fd, text, sizeof text - 1);
    close(fd);
    if (length <= 0) return now;
    text[length] = '\0';
    const char* field = std::strrchr(text, ')');
    long ticks_per_second = sysconf(_SC_CLK_TCK);
    if (field == nullptr || ticks_per_second <= 0) return now;
    // Fields 3 to 21 come before it.
    for (int skipped = 0; skipped < 20 && field != nullptr; ++skipped) field = std::strchr(field + 1, ' ');
    if (field == nullptr) return now;
    char* end;
    unsigned long long ticks = std::strtoull(field + 1, &end, 10);
    if (end == field + 1) return now;
    // The start lies somewhere in its tick; the middle is within half a
    // tick of it, which beats `now` only once the program is surely more
    // than half a tick late.
    std::int64_t tick = 1'000'000'000 / ticks_per_second;
    std::int64_t counted = static_cast<std::int64_t>(ticks) * tick;
    if (now - counted <= tick + tick / 2 || now - counted > 1'000'000'000) return now;
    return counted + tick / 2;
}
