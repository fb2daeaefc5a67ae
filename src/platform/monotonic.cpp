// The clock the waits and time limits count on, the same for both
// backends.  It has a file of its own so that the in-memory platform of the
// tests can put a fake clock in its place: the linker takes this one from
// the library only where nothing else defines the function.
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
