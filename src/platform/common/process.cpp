// Services that are the same on every backend.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

#include "platform/platform.h"

// Every clock of vok reaches past 2038-01-19 03:14:07 UTC, where a 32-bit
// time_t ends; a 32-bit build gets 64-bit time from CMakeLists.txt.
static_assert(sizeof(std::time_t) >= 8, "vok needs a 64-bit time_t (_TIME_BITS=64 on 32-bit systems)");

void sleep_ms(int ms) {
    timespec pause{ms / 1000, (ms % 1000) * 1'000'000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

void sleep_until_ns(std::int64_t moment) {
    timespec at{static_cast<std::time_t>(moment / 1'000'000'000), static_cast<long>(moment % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_BOOTTIME, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

const char* own_executable_path(const char* argument0) {
    // Found through PATH, argument 0 is a bare name; the kernel knows better.
    static char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return argument0;
    path[length] = '\0';
    return path;
}

void occupy_closed_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open takes the lowest free descriptor, which is this one.
        int opened = open("/dev/null", O_RDONLY);
        if (opened >= 0 && opened != fd) close(opened);
    }
}

void ignore_broken_pipe_signal() { signal(SIGPIPE, SIG_IGN); }
