#include "recording_platform.h"

#include <cerrno>

#include "calendar/calendar.h"
#include "platform/common/clock_watch.h"
#include "platform/common/gregorian.h"
#include "platform/common/host_time.h"

RecordingPlatform recording;

void reset_recording() {
    // The watch forgets what it kept of the clock before.
    clock_watch_close();
    recording = RecordingPlatform{};
    recording.watch_open = false;
    recording.rtc_stopped = false;
    recording.rtc_missing = false;
    recording.rtc_missing_error = ENOENT;
    recording.sets_denied = false;
    recording.system_time = LocalTimeFields{12, 0, 0, 0};
    recording.system_date = LocalDateFields{2026, 12, 22, 0};
    recording.rtc = RtcFields{2026, 12, 22, 12, 0, 0};
}

namespace {

std::uint8_t weekday_of(const LocalDateFields& date) {
    CalendarDate calendar{static_cast<std::int16_t>(date.day), static_cast<std::int16_t>(date.month),
                          static_cast<std::int16_t>(date.year)};
    // Day 0, 1980-01-01, was a Tuesday.
    std::int32_t weekday = (day_number(calendar) + 2) % 7;
    return static_cast<std::uint8_t>(weekday < 0 ? weekday + 7 : weekday);
}

RtcFields rtc_fields_of_system(const LocalTimeFields& time, const LocalDateFields& date) {
    return RtcFields{date.year, date.month, date.day, time.hour, time.minute, time.second};
}

}  // namespace

LocalTimeFields system_time_from_bytes(const unsigned char bytes[4]) {
    return LocalTimeFields{static_cast<std::uint8_t>(bytes[0] % 24), static_cast<std::uint8_t>(bytes[1] % 60),
                           static_cast<std::uint8_t>(bytes[2] % 60), static_cast<std::uint8_t>(bytes[3] % 100)};
}

LocalDateFields system_date_from_bytes(const unsigned char bytes[4]) {
    LocalDateFields date{};
    date.year = static_cast<std::uint16_t>(1980 + (bytes[0] | bytes[1] << 8) % 120);
    date.month = static_cast<std::uint8_t>(1 + bytes[2] % 12);
    date.day = static_cast<std::uint8_t>(1 + bytes[3] % days_in_month(date.year, date.month));
    return date;
}

ServiceStatus read_system_clock_time(LocalTimeFields* out) {
    ++recording.system_time_reads;
    *out = recording.system_time;
    return service_done;
}

ServiceStatus read_system_clock_date(LocalDateFields* out) {
    ++recording.system_date_reads;
    *out = recording.system_date;
    out->weekday = weekday_of(recording.system_date);
    return service_done;
}

namespace {

// The system clock's records as they stand `ns` from now, the records
// themselves put back as they are.
SystemClockReading recorded_reading_moved(std::int64_t ns) {
    LocalTimeFields time_now = recording.system_time;
    LocalDateFields date_now = recording.system_date;
    std::int64_t fraction_now = recording.system_fraction_ns;
    if (ns != 0) advance_recorded_system_clock(ns);
    SystemClockReading reading{recording.system_time, recording.system_date};
    reading.date.weekday = weekday_of(recording.system_date);
    recording.system_time = time_now;
    recording.system_date = date_now;
    recording.system_fraction_ns = fraction_now;
    return reading;
}

}  // namespace

ServiceStatus read_system_clock_at(std::int64_t moment, SystemClockReading* out) {
    // The clock as it stood then: moved back by the time since.
    *out = recorded_reading_moved(moment < recording.elapsed_ns ? moment - recording.elapsed_ns : 0);
    ++recording.system_time_reads;
    ++recording.system_date_reads;
    return service_done;
}

ServiceStatus read_system_clock_stepped(std::int32_t seconds, SystemClockReading* out) {
    *out = recorded_reading_moved(static_cast<std::int64_t>(seconds) * ns_per_second);
    ++recording.system_time_reads;
    ++recording.system_date_reads;
    return service_done;
}

ServiceStatus set_system_clock(const LocalTimeFields* time, const LocalDateFields* date, std::int64_t as_of) {
    if (recording.sets_denied) return service_failed(EPERM);
    // Fields that name no time or date are refused, as every backend
    // refuses them; which years the clock holds, clock/ has decided.
    if (!local_fields_name_a_moment(time, date)) {
        ++recording.refused_sets;
        return service_refused;
    }
    ++recording.system_sets;
    if (time != nullptr) {
        recording.system_time = *time;
        recording.system_fraction_ns = 0;
    }
    if (date != nullptr) recording.system_date = *date;
    // A time given was the time at `as_of`: the fake clock has moved on
    // since only in waits.
    if (time != nullptr && as_of < recording.elapsed_ns) advance_recorded_system_clock(recording.elapsed_ns - as_of);
    return service_done;
}

ServiceStatus step_system_clock(std::int32_t seconds) {
    if (recording.sets_denied) return service_failed(EPERM);
    ++recording.system_sets;
    advance_recorded_system_clock(static_cast<std::int64_t>(seconds) * ns_per_second);
    return service_done;
}

ServiceStatus rtc_follow_system_clock() {
    if (recording.rtc_missing) return service_failed(recording.rtc_missing_error);
    if (recording.rtc_refuses_follow) return service_failed(EBUSY);
    ++recording.rtc_sets;
    recording.rtc = rtc_fields_of_system(recording.system_time, recording.system_date);
    return service_done;
}

ServiceStatus read_rtc_fields(RtcFields* out) {
    if (recording.rtc_missing) return service_failed(recording.rtc_missing_error);
    ++recording.rtc_reads;
    *out = recording.rtc;
    return service_done;
}

// The RTC stores what it is given; what it refuses, clock/ has refused
// before.
ServiceStatus write_rtc_fields(const RtcFields& wanted, FieldsGiven given) {
    if (recording.rtc_missing) return service_failed(recording.rtc_missing_error);
    if (recording.sets_denied) return service_failed(EPERM);
    ++recording.rtc_sets;
    if (given.time) {
        recording.rtc.hour = wanted.hour;
        recording.rtc.minute = wanted.minute;
        recording.rtc.second = wanted.second;
    }
    if (given.date) {
        recording.rtc.year = wanted.year;
        recording.rtc.month = wanted.month;
        recording.rtc.day = wanted.day;
    }
    return service_done;
}

namespace {

// Moves a system clock of records on by `ns`, through midnight into the
// next day.
void advance_clock(LocalTimeFields& t, LocalDateFields& d, std::int64_t& fraction_ns, std::int64_t ns) {
    std::int64_t into_second = static_cast<std::int64_t>(t.hundredths) * 10'000'000 + fraction_ns + ns;
    std::int64_t seconds = into_second / ns_per_second;
    into_second %= ns_per_second;
    if (into_second < 0) {
        into_second += ns_per_second;
        seconds -= 1;
    }
    CalendarDate date{static_cast<std::int16_t>(d.day), static_cast<std::int16_t>(d.month),
                      static_cast<std::int16_t>(d.year)};
    TimeOfDay time{static_cast<std::int16_t>(t.hour), static_cast<std::int16_t>(t.minute),
                   static_cast<std::int16_t>(t.second)};
    ClockSeconds count = static_cast<ClockSeconds>(to_seconds(date, time) + seconds);
    from_seconds(count, &date, &time);
    t = LocalTimeFields{static_cast<std::uint8_t>(time.hour), static_cast<std::uint8_t>(time.minute),
                        static_cast<std::uint8_t>(time.second), static_cast<std::uint8_t>(into_second / 10'000'000)};
    fraction_ns = into_second % 10'000'000;
    d = LocalDateFields{static_cast<std::uint16_t>(date.year), static_cast<std::uint8_t>(date.month),
                        static_cast<std::uint8_t>(date.day), 0};
}

std::int64_t ns_of_day(const LocalTimeFields& t, std::int64_t fraction_ns) {
    std::int64_t hundredths = ((t.hour * 60 + t.minute) * 60 + t.second) * 100 + t.hundredths;
    return hundredths * 10'000'000 + fraction_ns;
}

std::int64_t ns_of_day() { return ns_of_day(recording.system_time, recording.system_fraction_ns); }

std::uint32_t ticks_of_day(std::int64_t ns) {
    std::int64_t hundredths = ns / 10'000'000;
    return static_cast<std::uint32_t>(hundredths * timer_input_hz / (timer_divisor * 100));
}

}  // namespace

void advance_recorded_system_clock(std::int64_t ns) {
    advance_clock(recording.system_time, recording.system_date, recording.system_fraction_ns, ns);
}

namespace {

// How far the fake clock must move for the deadline to come.
std::int64_t ns_to_deadline(WaitDeadline deadline, std::uint32_t ticks) {
    if (deadline == WaitDeadline::rtc_second) return ns_per_second;
    std::int64_t now = ns_of_day();
    if (deadline == WaitDeadline::system_second) return ns_per_second - now % ns_per_second;
    // The count, taken from whole hundredths, reaches `ticks` at the first
    // hundredth whose product with the rate reaches ticks times the divisor.
    std::int64_t product = static_cast<std::int64_t>(ticks) * timer_divisor * 100;
    std::int64_t reached = (product + timer_input_hz - 1) / timer_input_hz * 10'000'000;
    return reached > now ? reached - now : 0;
}

void move_fake_clock(std::int64_t ns) {
    recording.elapsed_ns += ns;
    advance_recorded_system_clock(ns);
}

// The RTC's next second.  A record that holds a real time of day carries
// into its minutes and hours, and at midnight into a real date; one that
// does not (a test may put anything in it) only has its seconds counted on,
// round the minute.
void advance_recorded_rtc_by_a_second() {
    RtcFields& r = recording.rtc;
    bool is_time = r.second < 60 && r.minute < 60 && r.hour < 24;
    if (!is_time || r.second < 59) {
        r.second = static_cast<std::uint8_t>((r.second + 1) % 60);
        return;
    }
    r.second = 0;
    if (r.minute < 59) {
        ++r.minute;
        return;
    }
    r.minute = 0;
    if (r.hour < 23) {
        ++r.hour;
        return;
    }
    r.hour = 0;
    if (!is_day_of_year(r.year, r.month, r.day)) return;
    if (r.day < days_in_month(r.year, r.month)) {
        ++r.day;
        return;
    }
    r.day = 1;
    if (r.month < 12) {
        ++r.month;
        return;
    }
    r.month = 1;
    r.year = static_cast<std::uint16_t>((r.year + 1) % 10000);
}

}  // namespace

// The recorded RTC only moves when set, so waiting for its next second
// moves it on by one: a wait never has to run into its time limit.  A
// stopped RTC never changes, so the wait lasts the whole of its limit on
// the fake clock, which is how the caller learns that it has stopped.
ServiceStatus rtc_await_update(int limit_ms, RtcUpdateWake* /*wake*/) {
    if (recording.rtc_missing) return service_failed(recording.rtc_missing_error);
    if (recording.rtc_stopped) {
        if (limit_ms > 0) move_fake_clock(static_cast<std::int64_t>(limit_ms) * 1'000'000);
        return service_done;
    }
    if (!recording.rtc_update_waits_ns.empty()) {
        move_fake_clock(recording.rtc_update_waits_ns.front());
        recording.rtc_update_waits_ns.erase(recording.rtc_update_waits_ns.begin());
    }
    advance_recorded_rtc_by_a_second();
    return service_done;
}

std::uint32_t read_timer_ticks() { return ticks_of_day(ns_of_day()); }

std::int64_t monotonic_ms() { return recording.elapsed_ns / 1'000'000; }
std::int64_t monotonic_ns() { return recording.elapsed_ns; }
std::int64_t command_given_before(std::int64_t running_since) { return running_since; }

namespace {

// The recorded system clock as a moment: nanoseconds from the start of day
// 0 of its local time, less the zone's shifts, which move what it shows
// but not the clock itself.
EpochNs recorded_moment() {
    CalendarDate date{static_cast<std::int16_t>(recording.system_date.day),
                      static_cast<std::int16_t>(recording.system_date.month),
                      static_cast<std::int16_t>(recording.system_date.year)};
    return static_cast<EpochNs>(day_number(date)) * 86'400 * ns_per_second + ns_of_day() - recording.zone_shifted_ns;
}

// What the recorded clock shows at `moment`: its records moved there.
ClockBeforeSet recorded_reading_at(EpochNs moment) {
    ClockBeforeSet reading{recording.system_time, recording.system_date, 0, 0};
    std::int64_t fraction_ns = recording.system_fraction_ns;
    advance_clock(reading.time, reading.date, fraction_ns, moment - recorded_moment());
    reading.ticks = ticks_of_day(ns_of_day(reading.time, fraction_ns));
    return reading;
}

// The clock watch over the scripted events: sets come only as events in
// the waits, and the fake clock is the clock that nobody sets.
ServiceStatus start_recorded_watch() {
    recording.watch_open = true;
    return service_done;
}

void stop_recorded_watch() { recording.watch_open = false; }

ServiceStatus take_no_set(bool* was_set) {
    *was_set = false;
    return service_done;
}

ServiceStatus read_recorded_offset(EpochNs* offset) {
    *offset = recorded_moment() - recording.elapsed_ns;
    return service_done;
}

EpochNs fake_clock_now() { return recording.elapsed_ns; }

ServiceStatus await_recorded_event(WaitDeadline deadline, std::uint32_t ticks, WaitEnd* out) {
    std::int64_t wait;
    if (deadline == WaitDeadline::none) {
        // Only an event ends it, or the give-up that stands in for a hang.
        wait = recorded_wait_give_up_ns > recording.elapsed_ns ? recorded_wait_give_up_ns - recording.elapsed_ns : 0;
    } else {
        wait = ns_to_deadline(deadline, ticks);
        if (wait > static_cast<std::int64_t>(wait_limit_ms) * 1'000'000)
            wait = static_cast<std::int64_t>(wait_limit_ms) * 1'000'000;
    }
    std::int64_t due = recording.elapsed_ns + wait;
    *out = WaitEnd::deadline;
    while (recording.events_done < recording.events.size()) {
        const RecordedEvent& event = recording.events[recording.events_done];
        if (event.at_ns > due) break;
        ++recording.events_done;
        if (event.at_ns > recording.elapsed_ns) move_fake_clock(event.at_ns - recording.elapsed_ns);
        if (event.kind == RecordedEventKind::zone_shift) {
            advance_recorded_system_clock(event.amount_ns);
            recording.zone_shifted_ns += event.amount_ns;
            continue;
        }
        if (event.kind == RecordedEventKind::clock_set) advance_recorded_system_clock(event.amount_ns);
        *out = event.kind == RecordedEventKind::key ? WaitEnd::key : WaitEnd::clock_set;
        break;
    }
    if (*out == WaitEnd::deadline) {
        if (due > recording.elapsed_ns) move_fake_clock(due - recording.elapsed_ns);
        if (deadline == WaitDeadline::rtc_second && !recording.rtc_stopped) advance_recorded_rtc_by_a_second();
        if (recording.elapsed_ns >= recorded_wait_give_up_ns) *out = WaitEnd::key;
    }
    recording.wait_ends.push_back(*out);
    return service_done;
}

}  // namespace

const ClockWatchHooks clock_watch_hooks{start_recorded_watch, stop_recorded_watch, take_no_set,
                                        read_recorded_offset, fake_clock_now,      await_recorded_event,
                                        recorded_reading_at};

const char* platform_problem() { return nullptr; }

HostRemark take_host_remark() { return HostRemark{nullptr, ""}; }
