// vok-sim's state file.  Both of its clocks are the host's CLOCK_REALTIME
// plus an offset kept in a small text file named by VOK_SIM_STATE:
//
//     system_offset_ns=<signed 64-bit>   the system clock
//     rtc_offset_ns=<signed 64-bit>      the RTC
//
// and, for the tests of failure paths, these keys of our own:
//
//     rtc_frozen_ns=<epoch ns>   the RTC stands still at that moment
//     rtc_missing=1              there is no RTC device (ENOENT)
//     deny_set=1                 every set fails as without privilege (EPERM)
//     rtc_busy=1                 another program holds the RTC device: it is
//                                waited for as the real one is, and EBUSY
//                                after rtc_busy_wait_limit_ms
//     rtc_first_year=<year>      the RTC holds no earlier year, as a real
//     rtc_last_year=<year>       driver's range (1800..2199 without them)
//
// and for the RTC's follow of the system clock, which without them takes
// the system clock's moment to the nanosecond in the same rewrite of the
// file, two kinds of real chip (see rtc_follow.h), met through the same
// algorithm as the real backend's, in the host's time:
//
//     rtc_keeps_phase=1          a write keeps the phase of the RTC's second
//     rtc_write_delay_ns=<ns>    a write begins a new second this long
//                                after it (1 ns to 1 s)
//
// Empty lines and lines that begin with '#' are comments.  A line that is
// none of these, a NUL byte, a value that is not a whole signed 64-bit
// number, or an offset that takes a clock out of 64 bits of nanoseconds
// makes the file unusable: vok-sim then refuses to start and names the line.
//
// Every call reads the file afresh, so another process that rewrites it is
// "another program setting the clock".  A set rewrites the file through a
// temporary file and a rename, keeping every line it does not own.
//
// The clock waits watch the file's directory with inotify: the file written
// in place and closed, or another put in its place by a rename, is a set of
// the clocks (clock_watch.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/common/local_time.h"
#include "platform/platform.h"

// The years the simulated RTC holds.  Its offset from the host's clock must
// fit 64 bits of nanoseconds (some 292 years either way), and a range of
// whole centuries is easy to test at its edges.
inline constexpr std::uint16_t rtc_first_year = 1800;
inline constexpr std::uint16_t rtc_last_year = 2199;

struct SimState {
    std::vector<std::string> lines;  // the file as read, one entry a line
    EpochNs system_offset = 0;
    EpochNs rtc_offset = 0;
    bool rtc_frozen = false;
    EpochNs rtc_frozen_at = 0;
    bool rtc_missing = false;
    bool deny_set = false;
    bool rtc_busy = false;
    EpochNs rtc_first = rtc_first_year;
    EpochNs rtc_last = rtc_last_year;
    bool rtc_keeps_phase = false;
    EpochNs rtc_write_delay = 0;  // 0: the chip takes a write to the nanosecond
};

// The host's CLOCK_REALTIME, of which both simulated clocks are offsets.
EpochNs host_now();
// The clocks a few moments after the state was loaded, `offset` on from
// `host`; the load made sure that the sums fit, and a run lasts seconds,
// not centuries.
EpochNs clock_at(EpochNs host, EpochNs offset);

// The path that VOK_SIM_STATE names, or null.
const char* state_path();

// The file read afresh.  A missing file means both offsets 0; an unreadable
// or malformed one is a failure, and platform_problem says why.
ServiceStatus load_state(SimState* state);
// The same, or the state read last while the clock watch (clock_watch.cpp)
// has seen nothing happen to the file since (watch_state_file).
ServiceStatus load_watched_state(SimState* state);
// Loads the state for an RTC service; fails as Linux does without a device.
// A set reads the file afresh, since it writes back every line.
ServiceStatus load_rtc_state(SimState* state, bool for_set = false);

// The inotify descriptor on which every rewrite of the file shows, or -1
// when none is watched; and the state read last forgotten, since the events
// that would tell of a rewrite have been taken.
void watch_state_file(int inotify_fd);

// An inotify descriptor (non-blocking) on which the state file's directory
// shows every file written in place and closed, or put in place by a
// rename; `*name` receives the state file's name in it.  -1 with errno
// where none can be made.
int open_state_directory_watch(std::string* name);
void forget_watched_state();

// The key's first line takes the new value and any later ones go, since
// the last line of a key is the one a load believes.
void replace_key(SimState* state, const char* key, EpochNs value);
// Rewrites the file through a temporary file and a rename.
ServiceStatus save_state(const SimState& state);
