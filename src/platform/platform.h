// The services vok stands on, in Linux's terms: the RTC gives and takes its
// fields in binary, as the kernel does, and a set takes a whole moment.  The
// rules of what a set refuses, and what a reading gives the rest of vok,
// stand once above this seam, in clock/.  Each backend
// (platform/linux/ for vok, platform/simulated/ for vok-sim, each with what
// both share in platform/common/ and platform/storage/) defines all of them;
// CMake links one per program.
//
// Backends never print and never exit.  Where the host fails (no RTC
// device, no privilege to set a clock), the service returns a ServiceStatus
// carrying errno and the caller decides what to tell the user.
#pragma once

#include <cstdint>
#include <string>

// The local time of day of a moment of the system clock, as localtime_r
// gives it through the process's TZ, to the hundredth (truncated); a
// leap second shows as :59 held twice.
struct LocalTimeFields {
    std::uint8_t hour;
    std::uint8_t minute;
    std::uint8_t second;
    std::uint8_t hundredths;
};

// The local date of a moment of the system clock: the year whole, the month
// from 1.
struct LocalDateFields {
    std::uint16_t year;
    std::uint8_t month;
    std::uint8_t day;
    std::uint8_t weekday;  // 0 = Sunday; given by a reading, ignored by a set
};

// A reading of the system clock: the local time and date of one moment.
struct SystemClockReading {
    LocalTimeFields time;
    LocalDateFields date;
};

// The RTC's fields as the kernel gives them (struct rtc_time), in binary and
// in local time: the backend has moved them out of whatever timescale the
// chip keeps.  The year is whole (2026), the month counts from 1.  A reading
// fills every field; fields that name no moment never come out of a read.
struct RtcFields {
    std::uint16_t year;
    std::uint8_t month;
    std::uint8_t day;
    std::uint8_t hour;
    std::uint8_t minute;
    std::uint8_t second;
};

// The years RtcFields carry across the seam, 0 to this; which of them a chip
// holds, its driver decides.
inline constexpr std::uint16_t rtc_fields_last_year = 9999;

// Which halves of a set were given.  A Linux clock is one moment, so it is
// set whole: the half not given is filled from one reading of the clock
// being set.
struct FieldsGiven {
    bool time;
    bool date;
};

enum class ServiceOutcome : std::uint8_t {
    done,          // the service did what it was asked
    refused,       // fields that name no time or date; nothing changed
    beyond_years,  // a real date in a year this clock cannot hold; nothing changed
    skipped,       // a local time that the zone leaps over; nothing changed
    failed,        // the host refused or broke; `error` holds errno
};

struct ServiceStatus {
    ServiceOutcome outcome;
    int error;
    // The file whose failure this is, when it is not the clock itself (the
    // adjtime file that says what the RTC counts in); null otherwise.
    const char* file = nullptr;
    // Why, where errno has no word for it (a FIFO where a file should be);
    // null otherwise.
    const char* why = nullptr;
};

inline constexpr ServiceStatus service_done{ServiceOutcome::done, 0};
inline constexpr ServiceStatus service_refused{ServiceOutcome::refused, 0};
inline constexpr ServiceStatus service_beyond_years{ServiceOutcome::beyond_years, 0};
inline constexpr ServiceStatus service_skipped{ServiceOutcome::skipped, 0};
inline constexpr ServiceStatus service_failed(int error) { return {ServiceOutcome::failed, error}; }
// The status of an outcome that carries no errno.
inline constexpr ServiceStatus status_of(ServiceOutcome outcome) { return {outcome, 0}; }

// The system clock, CLOCK_REALTIME: its local time of day and its local
// date now, each read once.
ServiceStatus read_system_clock_time(LocalTimeFields* out);
ServiceStatus read_system_clock_date(LocalDateFields* out);
// The system clock as it reads at the moment `moment` of monotonic_ns's
// clock: what it reads now, less the time since, or plus the time until a
// moment a little ahead, as the clock runs on unset.
ServiceStatus read_system_clock_at(std::int64_t moment, SystemClockReading* out);
// The system clock as it would read now had it been stepped by `seconds`
// (step_system_clock); beyond_years when no moment can hold that.
ServiceStatus read_system_clock_stepped(std::int32_t seconds, SystemClockReading* out);

// A Linux clock is one moment, so the system clock is set whole, by one
// service: `time` or `date` may be null (not given), and the half not given
// is filled from one reading of the clock (the time of day kept to the
// nanosecond when only the date is set).  The fields given name a real
// time of day, to the hundredth, and a real date in the years the system
// clock holds (clock/ refuses the rest before it asks); fields that name
// nothing are refused, with nothing written.  The whole target is decided
// before anything is written: beyond_years for a moment no clock can hold,
// skipped for a local time the zone leaps over.  One the zone shows twice
// is taken with the UTC offset in force when the clock is set.
//
// A time given is the time it was at the monotonic moment `as_of` (see
// monotonic_ns): the user typed it then, or the RTC showed it then, and the
// set carries it on by however long vok took to get there (a lock, a slow
// disk, the RTC's second), so that the clock lands where it was asked.  A
// date alone keeps the clock's own time of day, running, and needs no
// moment.  The RTC is not touched: rtc_follow_system_clock brings it along.
ServiceStatus set_system_clock(const LocalTimeFields* time, const LocalDateFields* date, std::int64_t as_of);

// Moves the system clock by exactly `seconds`, its fraction of a second
// kept: how a drift correction books its adjustment, whole seconds of a
// clock that keeps running.  beyond_years when no moment can hold where it
// would land (which years the clock may land in, clock/ decides first, by
// read_system_clock_stepped); the RTC is not touched.
ServiceStatus step_system_clock(std::int32_t seconds);

// Brings the RTC to the moment the system clock shows, in whatever the RTC
// counts in, as closely as the chip allows: one that keeps the phase of its
// second across a write takes the second nearest the system clock's, one
// that begins a new second a fixed delay after a write is written again at
// the moment that makes its seconds begin with the system clock's.  vok
// learns which by watching the chip's next second; it takes a few of them.
// done, beyond_years (a year the RTC cannot hold) or failed (ENOENT when
// there is no RTC device at all, ETIMEDOUT when its seconds do not change).
ServiceStatus rtc_follow_system_clock();

// The RTC's fields, read once.
ServiceStatus read_rtc_fields(RtcFields* out);
// The RTC set to `wanted`, the fields of the halves `given` taken and the
// others kept as the RTC shows them.  The fields given name a real time of
// day and a real date in 0..rtc_fields_last_year (clock/ refuses the rest
// before it asks); fields that name nothing are refused as the kernel
// refuses them, with nothing written.  done, beyond_years (a year the
// chip's driver refuses), skipped (a local time the zone leaps over) or
// failed.
ServiceStatus write_rtc_fields(const RtcFields& wanted, FieldsGiven given);

// An RTC device that another process holds open is waited for this long
// (platform/common/rtc_busy.h) before a service fails with EBUSY, as the
// calibration file's lock is waited for: a run of vok holds it for a few
// seconds at most.
inline constexpr int rtc_busy_wait_limit_ms = 10'000;

// The longest an RTC second may take before the RTC counts as stopped.
inline constexpr int rtc_second_limit_ms = 1500;

// How a wait for the RTC's next second ended: `at_edge` when an update
// interrupt woke it that the backend knows to come within
// rtc_interrupt_within_ns of the RTC's edge, `at` (monotonic_ns) the moment
// it woke.  Otherwise the wake says nothing of where the edge lies.
struct RtcUpdateWake {
    bool at_edge = false;
    std::int64_t at = 0;
};
inline constexpr std::int64_t rtc_interrupt_within_ns = 2'000'000;

// Blocks until the RTC has most likely begun a new second, or for at most
// `limit_ms`, whichever comes first.  Where the update interrupt marks the
// edge this returns right after it, once a second; where the interrupt
// comes later or not at all it sleeps a short slice, and the caller reads
// the RTC again.  Either way the caller re-reads and decides.
ServiceStatus rtc_await_update(int limit_ms, RtcUpdateWake* wake = nullptr);

// The tick count runs at 1193182 ticks every 65536 seconds, about 18.2 a
// second, the rate of the PC's timer, which the update monitor's tick
// arithmetic and its reports count in.  Every conversion between ticks and
// time uses these two.
inline constexpr std::int64_t timer_input_hz = 1193182;
inline constexpr std::int64_t timer_divisor = 65536;

// Ticks since local midnight, computed from the local time of day of
// CLOCK_REALTIME at the rate above (0 at midnight): the count the update
// monitor watches.  It jumps when anyone sets the system clock, and a step
// of whole days leaves it as it was, which the clock watch tells by moments
// instead.
std::uint32_t read_timer_ticks();

// Milliseconds and nanoseconds of a clock that nobody sets and that counts
// on through a suspend; only differences mean anything.  Each backend has
// its own, so that the in-memory platform of the tests can give a fake one.
std::int64_t monotonic_ms();
std::int64_t monotonic_ns();

// Short sleep between tries of a lock that another run of vok holds.
void sleep_ms(int ms);
// Sleeps until the moment `moment` of monotonic_ns's clock; at once when it
// has passed.
void sleep_until_ns(std::int64_t moment);

// When the command that started this process was given, on monotonic_ns's
// clock, for a program that began to run at `running_since`: the process's
// start as the kernel counts it, to the middle of the tick it counts in,
// which an emulated or busy machine reaches hundredths before the program
// itself runs; or `running_since`, where that lies within half a tick of
// the start's tick (a program that began at once) or where the start lies
// more than a second back (a wrapper that waited before it turned itself
// into vok).
std::int64_t command_given_before(std::int64_t running_since);

// What the backend read as best it could, for the user to hear of once: an
// adjtime file whose third line names no timescale, which is read as UTC,
// as hwclock reads it.  `file` is null when there is nothing to tell;
// taking the remark clears it.
struct HostRemark {
    const char* file;
    std::string what;  // "its third line, \"local\", is neither UTC nor LOCAL: ..."
};
HostRemark take_host_remark();

// Why this backend cannot run at all (vok-sim without its state file), or
// null when it can.
const char* platform_problem();

// Puts /dev/null, open for reading only, on whichever of descriptors 0 to 2
// is closed, so that no file the run opens takes its place and a write to
// a closed standard output still fails (EBADF).
void occupy_closed_standard_streams();

// SIGPIPE ignored, so that a write to a pipe whose reader has gone fails
// with EPIPE rather than ending the process.
void ignore_broken_pipe_signal();

// The full path of the running executable (/proc/self/exe), or `argument0`
// when the kernel cannot tell.  The directory separator is '/'.
const char* own_executable_path(const char* argument0);
