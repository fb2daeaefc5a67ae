#include "clock/clock_source.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "clock/clock_refusal.h"
#include "fatal_error.h"
#include "platform/common/floor_division.h"
#include "platform/common/gregorian.h"
#include "platform/common/local_time.h"
#include "platform/platform.h"
#include "run_record.h"

std::int16_t last_hundredths = 0;
std::int16_t last_weekday = 0;

namespace {

// On the monotonic clock: when the command was given (unmarked, a set is
// made as of when it is made), and when the RTC's second that
// wait_rtc_second met last began.
bool command_marked = false;
std::int64_t command_given_at = 0;
std::int64_t rtc_second_began_at = 0;

// Worked out only for a set, which alone needs it: a run that only shows the
// time does not pay for reading the process's start.
bool command_worked_out = false;

std::int64_t command_moment() {
    if (!command_marked) return monotonic_ns();
    if (!command_worked_out) {
        command_given_at = command_given_before(command_given_at);
        command_worked_out = true;
    }
    return command_given_at;
}
// Two reads of the RTC this close place the start of its second well within
// the hundredth that a set carries and -tt reports.
constexpr std::int64_t rtc_second_known_within = 3'000'000;
constexpr int rtc_seconds_met_at_most = 3;
constexpr std::int64_t half_a_hundredth_ns = 5'000'000;

const char* const system_clock_failure = "cannot set the system clock";
const char* const rtc_failure = "cannot set the RTC";

// A failure of the host; a set service's refusal of a value is reported by
// check_clock_set.
void check(ServiceStatus status, const char* what) {
    if (status.outcome == ServiceOutcome::failed) fail_with_errno(what, status.error);
}

// Why a host's failure happened: the backend's own word, or errno's.
const char* reason_of(ServiceStatus status) { return status.why != nullptr ? status.why : std::strerror(status.error); }

// EBUSY comes only once the platform has waited rtc_busy_wait_limit_ms for
// the process that holds the RTC, as a lock on the calibration file is
// waited for; the message says so in the same words.
std::string still_held() {
    char why[80];
    std::snprintf(why, sizeof why, "still held by another process after %d seconds", rtc_busy_wait_limit_ms / 1000);
    return why;
}

void check_rtc(ServiceStatus status, const char* what) {
    if (status.outcome != ServiceOutcome::failed) return;
    if (status.error == EBUSY) fail(what, still_held().c_str());
    // The RTC itself may be fine; saying which file failed tells the user
    // where to look.
    if (status.file != nullptr) fail((std::string("cannot read ") + status.file).c_str(), reason_of(status));
    if (status.error == ENOENT || status.error == ENODEV || status.error == ENXIO) {
        fail(what, "no RTC device (tried /dev/rtc and /dev/rtc0)");
    }
    fail_with_errno(what, status.error);
}

bool is_time_of_day(const TimeOfDay& time) {
    return time.hour >= 0 && time.hour <= 23 && time.minute >= 0 && time.minute <= 59 && time.second >= 0 &&
           time.second <= 59;
}

bool is_date(const CalendarDate& date) {
    return is_day_of_year(static_cast<std::uint16_t>(date.year), date.month, date.day);
}

[[noreturn]] void refuse_time(const char* what, const TimeOfDay& time) {
    refuse(RefusalKind::not_a_time, what, time, no_date_given);
}

[[noreturn]] void refuse_date(const char* what, const CalendarDate& date) {
    refuse(RefusalKind::not_a_date, what, no_time_given, date);
}

// The year refused is that of the whole moment, which a time given is part
// of: 23:59:59 on 31/12/2069 in New York is already 2070 in UTC.
[[noreturn]] void refuse_year(const char* what, const TimeOfDay& time, const CalendarDate& date) {
    refuse(RefusalKind::beyond_years, what, time, date);
}

[[noreturn]] void refuse_skipped(const char* what, const TimeOfDay& time, const CalendarDate& date) {
    refuse(RefusalKind::skipped, what, time, date);
}

// The checks every clock makes before its service is asked: a value not
// given passes, since the set skips it.
void check_time_given(const char* what, const TimeOfDay& time) {
    if (is_given(time) && !is_time_of_day(time)) refuse_time(what, time);
}

void check_date_given(const char* what, const CalendarDate& date) {
    if (is_given(date) && !is_date(date)) refuse_date(what, date);
}

// A time and a date given together that each occur but not together (the
// hour a change to summer time leaps over, on the day of the change) would
// be refused only by the second of the two sets, after the first had moved
// the clock; so the pair is looked up as one local time first.
void check_local_time_occurs(const char* what, const TimeOfDay& time, const CalendarDate& date) {
    if (!is_given(time) || !is_given(date)) return;
    std::tm fields = fields_of_moment(time, date);
    std::time_t ignored;
    if (seconds_of_local_fields(fields, 0, &ignored) == LocalMatch::skipped) refuse_skipped(what, time, date);
}

// What a set service's refusal means for the user; a failure of the host
// has been reported by check or check_rtc before.  The refusal is of the
// whole moment, so a year or a skipped local time is named in full, with
// the half that was not given read from the clock, which has not changed.
void check_clock_set(ServiceStatus status, const char* what, const TimeOfDay& time, const CalendarDate& date,
                     const ClockSource& clock) {
    TimeOfDay whole_time = time;
    CalendarDate whole_date = date;
    if (status.outcome == ServiceOutcome::beyond_years || status.outcome == ServiceOutcome::skipped) {
        if (!is_given(time)) clock.read_time(&whole_time);
        if (!is_given(date)) clock.read_date(&whole_date);
    }
    switch (status.outcome) {
        case ServiceOutcome::done:
        case ServiceOutcome::failed: return;
        case ServiceOutcome::refused:
            if (is_given(time) && !is_time_of_day(time)) refuse_time(what, time);
            refuse_date(what, date);
        case ServiceOutcome::beyond_years: refuse_year(what, time, whole_date);
        case ServiceOutcome::skipped: refuse_skipped(what, whole_time, whole_date);
    }
}

// Why the RTC did not follow the last set of the system clock; empty when
// it did, or when there is no RTC to follow.
std::string rtc_left_behind;

void note_rtc_follow(ServiceStatus rtc) {
    if (rtc.outcome == ServiceOutcome::done) return;
    std::string why;
    if (rtc.outcome == ServiceOutcome::beyond_years) {
        ClockRefusal refusal{{""}, RefusalKind::beyond_years, "", no_time_given, {}};
        read_system_date(&refusal.date);
        why = refusal_reason(refusal, nullptr, nullptr);
    } else if (rtc.file != nullptr) {
        why = std::string("cannot read ") + rtc.file + ": " + reason_of(rtc);
    } else if (rtc.error == ENOENT || rtc.error == ENODEV || rtc.error == ENXIO) {
        // A machine without an RTC has nothing to keep in step.
        return;
    } else if (rtc.error == ETIMEDOUT) {
        why = "its seconds do not change";
    } else if (rtc.error == EBUSY) {
        why = still_held();
    } else {
        why = std::strerror(rtc.error);
    }
    rtc_left_behind = why;
}

std::uint8_t low_byte(std::int16_t value) { return static_cast<std::uint8_t>(value); }

}  // namespace

std::tm fields_of_moment(const TimeOfDay& time, const CalendarDate& date) {
    std::tm fields{};
    fields.tm_year = date.year - 1900;
    fields.tm_mon = date.month - 1;
    fields.tm_mday = date.day;
    fields.tm_hour = time.hour;
    fields.tm_min = time.minute;
    fields.tm_sec = time.second;
    return fields;
}

void refuse_unless_time_of_day(const TimeOfDay& time, const char* what) {
    if (!is_time_of_day(time)) refuse_time(what, time);
}

namespace {

// What a reading of the system clock gives the rest of vok: the fields as
// they are, the hundredths in last_hundredths and the day of the week in
// last_weekday.
void take_system_time(const LocalTimeFields& fields, TimeOfDay* time) {
    time->hour = fields.hour;
    time->minute = fields.minute;
    time->second = fields.second;
    last_hundredths = fields.hundredths;
}

void take_system_date(const LocalDateFields& fields, CalendarDate* date) {
    date->year = static_cast<std::int16_t>(fields.year);
    date->month = fields.month;
    date->day = fields.day;
    last_weekday = fields.weekday;
}

}  // namespace

void read_system_time(TimeOfDay* time) {
    LocalTimeFields fields{};
    check(read_system_clock_time(&fields), "cannot read the system clock");
    take_system_time(fields, time);
}

void read_system_date(CalendarDate* date) {
    LocalDateFields fields{};
    check(read_system_clock_date(&fields), "cannot read the system clock");
    take_system_date(fields, date);
}

void read_system_clock(TimeOfDay* time, CalendarDate* date) {
    read_system_time(time);
    read_system_date(date);
}

namespace {

// The system clock set to one whole moment, given as it was at `as_of`.
void set_system_clock_whole(const TimeOfDay& time, const CalendarDate& date, std::int64_t as_of) {
    bool has_time = is_given(time);
    bool has_date = is_given(date);
    if (!has_time && !has_date) return;
    check_time_given(system_clock_failure, time);
    check_date_given(system_clock_failure, date);
    if (has_date && !system_clock_holds_year(date.year)) refuse_year(system_clock_failure, time, date);
    // A time set lands 10 hundredths into its second.
    LocalTimeFields time_fields{low_byte(time.hour), low_byte(time.minute), low_byte(time.second), 10};
    LocalDateFields date_fields{static_cast<std::uint16_t>(date.year), low_byte(date.month), low_byte(date.day), 0};
    ServiceStatus status =
        set_system_clock(has_time ? &time_fields : nullptr, has_date ? &date_fields : nullptr, as_of);
    check(status, system_clock_failure);
    check_clock_set(status, system_clock_failure, time, date, system_clock);
    run_record.system_clock_set = true;
}

}  // namespace

void mark_command_given() {
    command_given_at = monotonic_ns();
    command_marked = true;
    command_worked_out = false;
}

void set_system_time(const TimeOfDay& time) { write_system_clock(time, no_date_given); }

void refuse_what_system_clock_refuses(const TimeOfDay& time, const CalendarDate& date) {
    check_time_given(system_clock_failure, time);
    check_date_given(system_clock_failure, date);
    if (is_given(date) && !system_clock_holds_year(date.year)) refuse_year(system_clock_failure, time, date);
    check_local_time_occurs(system_clock_failure, time, date);
}

void write_system_clock(const TimeOfDay& time, const CalendarDate& date) {
    if (!is_given(time) && !is_given(date)) return;
    set_system_clock_whole(time, date, command_moment());
    bring_rtc_to_system_clock();
}

void write_system_clock_keeping_rtc(const TimeOfDay& time, const CalendarDate& date) {
    set_system_clock_whole(time, date, command_moment());
}

void set_system_clock_at_rtc_second(const TimeOfDay& time, const CalendarDate& date) {
    set_system_clock_whole(time, date, rtc_second_began_at);
}

void step_system_clock_by(std::int32_t seconds) {
    // Where the step would take the clock is read first, so that a step out
    // of the years it holds is refused before it is made.
    SystemClockReading after{};
    ServiceStatus status = read_system_clock_stepped(seconds, &after);
    if (status.outcome == ServiceOutcome::done && !system_clock_holds_year(after.date.year)) {
        status = service_beyond_years;
    }
    if (status.outcome == ServiceOutcome::done) status = step_system_clock(seconds);
    check(status, system_clock_failure);
    if (status.outcome == ServiceOutcome::beyond_years) {
        TimeOfDay time;
        CalendarDate date;
        read_system_clock(&time, &date);
        // Summed wide and cut back to 32 bits, so that it wraps as every
        // sum of second counts does.
        ClockSeconds landing = static_cast<ClockSeconds>(static_cast<std::int64_t>(to_seconds(date, time)) + seconds);
        from_seconds(landing, &date, &time);
        refuse_year(system_clock_failure, time, date);
    }
    run_record.system_clock_set = true;
}

void bring_rtc_to_system_clock() {
    ServiceStatus status = rtc_follow_system_clock();
    // An RTC whose seconds do not change was written all the same.
    if (status.outcome == ServiceOutcome::done ||
        (status.outcome == ServiceOutcome::failed && status.error == ETIMEDOUT)) {
        run_record.rtc_set = true;
    }
    note_rtc_follow(status);
}

void end_run_if_rtc_left_behind() {
    if (rtc_left_behind.empty()) return;
    std::string why;
    why.swap(rtc_left_behind);
    fail("set the system clock, but not the RTC", why.c_str());
}

void read_rtc_time(TimeOfDay* time) {
    RtcFields fields{};
    check_rtc(read_rtc_fields(&fields), "cannot read the RTC");
    time->hour = fields.hour;
    time->minute = fields.minute;
    time->second = fields.second;
}

void read_rtc_date(CalendarDate* date) {
    RtcFields fields{};
    check_rtc(read_rtc_fields(&fields), "cannot read the RTC");
    date->year = static_cast<std::int16_t>(fields.year);
    date->month = fields.month;
    date->day = fields.day;
    // 1980-01-01, day 0, was a Tuesday; the remainder is kept in 0..6 for
    // dates before it too.
    last_weekday = static_cast<std::int16_t>(positive_mod(day_number(*date) + 2, 7));
}

void read_rtc_clock(TimeOfDay* time, CalendarDate* date) {
    read_rtc_time(time);
    read_rtc_date(date);
}

void write_rtc_clock(const TimeOfDay& time, const CalendarDate& date) {
    bool has_time = is_given(time);
    bool has_date = is_given(date);
    if (!has_time && !has_date) return;
    check_time_given(rtc_failure, time);
    check_date_given(rtc_failure, date);
    // The years the RTC's fields cannot carry are refused here; which of
    // the rest the RTC holds its driver decides, on the whole moment.
    if (has_date && (date.year < 0 || date.year > rtc_fields_last_year)) refuse_year(rtc_failure, time, date);
    RtcFields wanted{static_cast<std::uint16_t>(date.year),
                     low_byte(date.month),
                     low_byte(date.day),
                     low_byte(time.hour),
                     low_byte(time.minute),
                     low_byte(time.second)};
    ServiceStatus status = write_rtc_fields(wanted, FieldsGiven{has_time, has_date});
    check_rtc(status, rtc_failure);
    check_clock_set(status, rtc_failure, time, date, rtc_clock);
    run_record.rtc_set = true;
}

namespace {

// Meets one of the RTC's seconds after the one it shows: `*time` is the RTC
// read just after its seconds changed, `*began` when that second began and
// `*span` how well that is known, and `*date` (unless null) its date, read
// just after.  False when its seconds did not change within
// rtc_second_limit_ms.
bool meet_one_rtc_second(TimeOfDay* time, CalendarDate* date, std::int64_t* began, std::int64_t* span) {
    TimeOfDay first{};
    std::int64_t last_started = monotonic_ns();
    read_rtc_time(&first);
    std::int64_t deadline = monotonic_ms() + rtc_second_limit_ms;
    for (;;) {
        std::int64_t left = deadline - monotonic_ms();
        if (left <= 0) return false;
        RtcUpdateWake wake;
        check_rtc(rtc_await_update(static_cast<int>(left), &wake), "cannot read the RTC");
        std::int64_t started = monotonic_ns();
        read_rtc_time(time);
        std::int64_t ended = monotonic_ns();
        if (time->second != first.second) {
            // The second began between the start of the last read that
            // showed the old one and the end of this one, and not long
            // before an update interrupt that marks the edge woke vok.
            std::int64_t from = last_started;
            if (wake.at_edge && wake.at - rtc_interrupt_within_ns > from) from = wake.at - rtc_interrupt_within_ns;
            *span = ended - from;
            *began = from + *span / 2;
            if (date != nullptr) read_rtc_date(date);
            return true;
        }
        last_started = started;
    }
}

}  // namespace

void wait_rtc_second(TimeOfDay* time, CalendarDate* date) {
    // A machine that held vok up between two reads leaves the edge in
    // doubt by as long; the next second is met then, up to two more, and
    // the narrowest meeting counts.  An idle machine meets one.  The date
    // is read at each meeting, since a later one may lie past midnight.
    std::int64_t narrowest = INT64_MAX;
    for (int met = 0; met < rtc_seconds_met_at_most && narrowest > rtc_second_known_within; ++met) {
        TimeOfDay this_time;
        CalendarDate this_date{};
        std::int64_t began, span;
        if (!meet_one_rtc_second(&this_time, date != nullptr ? &this_date : nullptr, &began, &span)) {
            if (met > 0) return;
            char why[64];
            std::snprintf(why, sizeof why, "its seconds did not change for %g seconds",
                          static_cast<double>(rtc_second_limit_ms) / 1000);
            fail("cannot read the RTC", why);
        }
        if (span < narrowest) {
            narrowest = span;
            *time = this_time;
            if (date != nullptr) *date = this_date;
            rtc_second_began_at = began;
        }
    }
}

void read_system_clock_at_rtc_second(TimeOfDay* time, CalendarDate* date) {
    SystemClockReading reading{};
    // The reading counts whole hundredths, and the edge is placed to within
    // a fraction of one on either side of the true one: read half a
    // hundredth later, the truncation names the nearest hundredth, so that
    // an edge placed a little early does not make two clocks that begin
    // their seconds together a hundredth apart.
    check(read_system_clock_at(rtc_second_began_at + half_a_hundredth_ns, &reading), "cannot read the system clock");
    take_system_time(reading.time, time);
    take_system_date(reading.date, date);
}

const ClockSource system_clock{read_system_time, read_system_date, read_system_clock, write_system_clock};
const ClockSource rtc_clock{read_rtc_time, read_rtc_date, read_rtc_clock, write_rtc_clock};
