#include "platform/linux/rtc_fields.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "fatal_error.h"
#include "platform/common/gregorian.h"
#include "platform/common/host_time.h"
#include "platform/common/local_time.h"

namespace {

// The fields that struct rtc_time has in common with struct tm, under the
// same names, copied from one to the other.
template <typename From, typename To>
To with_fields_of(const From& fields, To result) {
    result.tm_sec = fields.tm_sec;
    result.tm_min = fields.tm_min;
    result.tm_hour = fields.tm_hour;
    result.tm_mday = fields.tm_mday;
    result.tm_mon = fields.tm_mon;
    result.tm_year = fields.tm_year;
    return result;
}

std::tm tm_of(const rtc_time& fields) { return with_fields_of(fields, std::tm{}); }

rtc_time rtc_time_of(const std::tm& fields) {
    rtc_time result = with_fields_of(fields, rtc_time{});
    result.tm_wday = fields.tm_wday;
    result.tm_yday = fields.tm_yday;
    return result;
}

// Whether the fields name a real time and date; the kernel checks what its
// drivers report, but a broken one must not reach arithmetic that
// overflows.  A leap second (:60) is allowed.
bool names_a_moment(const std::tm& fields) {
    if (fields.tm_hour < 0 || fields.tm_hour > 23 || fields.tm_min < 0 || fields.tm_min > 59 || fields.tm_sec < 0 ||
        fields.tm_sec > 60) {
        return false;
    }
    if (fields.tm_year < -1900 || fields.tm_year > rtc_fields_last_year - 1900) return false;
    return is_day_of_year(static_cast<std::uint16_t>(fields.tm_year + 1900), fields.tm_mon + 1, fields.tm_mday);
}

// What a RTC shows, as the local wall clock: a UTC RTC's moment seen
// through TZ, a local one as it stands.
bool local_fields_of_rtc(const rtc_time& fields, RtcTimescale scale, std::tm* out) {
    std::tm shown = tm_of(fields);
    if (!names_a_moment(shown)) return false;
    if (scale == RtcTimescale::utc && !local_fields_of_seconds(seconds_of_utc_fields(shown), &shown)) return false;
    if (shown.tm_year < -1900 || shown.tm_year > rtc_fields_last_year - 1900) return false;
    *out = shown;
    return true;
}

// The fields to write for local wall-clock fields `wanted`: a UTC RTC gets
// the moment they name (the pass in force at `now` where they occur twice);
// a local one gets them as they are, day of the week worked out.
ServiceOutcome rtc_fields_for_local(const std::tm& wanted, std::time_t now, RtcTimescale scale, rtc_time* out) {
    std::time_t seconds;
    if (seconds_of_local_fields(wanted, now, &seconds) == LocalMatch::skipped) return ServiceOutcome::skipped;
    if (scale == RtcTimescale::local) seconds = seconds_of_utc_fields(wanted);
    std::tm written{};
    utc_fields_of_seconds(seconds, &written);
    *out = rtc_time_of(written);
    return ServiceOutcome::done;
}

// The moment the RTC shows now, for the choice between two passes: a local
// RTC's numbers are read as the local wall clock, the earlier pass if two.
std::time_t seconds_shown(const rtc_time& current, RtcTimescale scale) {
    std::tm fields = tm_of(current);
    std::time_t seconds = seconds_of_utc_fields(fields);
    if (scale == RtcTimescale::local) seconds_of_local_fields(fields, seconds, &seconds);
    return seconds;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

RtcTimescale rtc_timescale_of_adjtime(const char* text, std::string* unrecognised) {
    if (unrecognised != nullptr) unrecognised->clear();
    if (text == nullptr) return RtcTimescale::utc;
    const char* line = text;
    for (int skipped = 0; skipped < 2; ++skipped) {
        line = std::strchr(line, '\n');
        if (line == nullptr) return RtcTimescale::utc;
        ++line;
    }
    const char* end = std::strchr(line, '\n');
    if (end == nullptr) end = line + std::strlen(line);
    while (line < end && is_blank(*line)) ++line;
    while (end > line && is_blank(end[-1])) --end;
    static const char local[] = "LOCAL";
    static const char utc[] = "UTC";
    std::size_t length = static_cast<std::size_t>(end - line);
    if (length == sizeof local - 1 && std::memcmp(line, local, length) == 0) return RtcTimescale::local;
    bool named_utc = length == sizeof utc - 1 && std::memcmp(line, utc, length) == 0;
    if (!named_utc && length > 0 && unrecognised != nullptr) unrecognised->assign(line, length);
    return RtcTimescale::utc;
}

ServiceStatus read_adjtime_timescale(const char* path, RtcTimescale* out, std::string* unrecognised) {
    ServiceStatus failure = service_failed(0);
    failure.file = path;
    // Opened without blocking, so that a FIFO in its place cannot hold the
    // run until a writer comes; only a regular file is read.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        failure.error = errno;
        if (errno != ENOENT) return failure;
        *out = rtc_timescale_of_adjtime(nullptr, unrecognised);
        return service_done;
    }
    struct stat info;
    if (fstat(fd, &info) != 0) {
        failure.error = errno;
        close(fd);
        return failure;
    }
    if (!S_ISREG(info.st_mode)) {
        // A directory has a word of its own; a FIFO or a device has none.
        failure.error = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
        if (!S_ISDIR(info.st_mode)) failure.why = "it is not a regular file";
        close(fd);
        return failure;
    }
    // The file has three short lines; what lies past this much cannot be
    // its third one.
    char text[1024];
    std::size_t filled = 0;
    while (filled < sizeof text - 1) {
        ssize_t n = read(fd, text + filled, sizeof text - 1 - filled);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            failure.error = errno;
            close(fd);
            return failure;
        }
        filled += static_cast<std::size_t>(n);
    }
    close(fd);
    text[filled] = '\0';
    *out = rtc_timescale_of_adjtime(text, unrecognised);
    return service_done;
}

bool rtc_fields_of_seconds(std::time_t seconds, RtcTimescale scale, rtc_time* out) {
    std::tm fields{};
    bool known = scale == RtcTimescale::utc ? utc_fields_of_seconds(seconds, &fields)
                                            : local_fields_of_seconds(seconds, &fields);
    if (!known) return false;
    *out = rtc_time_of(fields);
    return true;
}

bool local_fields_of_rtc_fields(const rtc_time& fields, RtcTimescale scale, RtcFields* out) {
    std::tm shown;
    if (!local_fields_of_rtc(fields, scale, &shown)) return false;
    // A leap second shows as :59 held twice, as a PC would show it.
    int second = shown.tm_sec > 59 ? 59 : shown.tm_sec;
    *out = RtcFields{static_cast<std::uint16_t>(shown.tm_year + 1900), static_cast<std::uint8_t>(shown.tm_mon + 1),
                     static_cast<std::uint8_t>(shown.tm_mday),         static_cast<std::uint8_t>(shown.tm_hour),
                     static_cast<std::uint8_t>(shown.tm_min),          static_cast<std::uint8_t>(second)};
    return true;
}

ServiceOutcome rtc_fields_after_set(const rtc_time& current, RtcTimescale scale, const RtcFields& wanted,
                                    FieldsGiven given, rtc_time* out) {
    if (!rtc_fields_name_a_moment(wanted, given)) return ServiceOutcome::refused;
    std::tm fields;
    if (!local_fields_of_rtc(current, scale, &fields)) return ServiceOutcome::refused;
    if (given.time) {
        fields.tm_hour = wanted.hour;
        fields.tm_min = wanted.minute;
        fields.tm_sec = wanted.second;
    } else if (fields.tm_sec > 59) {
        fields.tm_sec = 59;
    }
    if (given.date) {
        fields.tm_year = wanted.year - 1900;
        fields.tm_mon = wanted.month - 1;
        fields.tm_mday = wanted.day;
    }
    return rtc_fields_for_local(fields, seconds_shown(current, scale), scale, out);
}

namespace {

const char* const adjtime_path = "/etc/adjtime";

struct MachineTimescale {
    bool known = false;
    RtcTimescale scale = RtcTimescale::utc;
    // What the adjtime file held that was read as best it could; empty
    // when nothing.
    std::string remark;
};

MachineTimescale machine_timescale;

}  // namespace

ServiceStatus machine_rtc_timescale(RtcTimescale* out) {
    if (!machine_timescale.known) {
        std::string unrecognised;
        ServiceStatus status = read_adjtime_timescale(adjtime_path, &machine_timescale.scale, &unrecognised);
        if (status.outcome != ServiceOutcome::done) return status;
        machine_timescale.known = true;
        if (!unrecognised.empty()) {
            machine_timescale.remark = "its third line, \"" + shown_name(unrecognised.c_str()) +
                                       "\", is neither UTC nor LOCAL: the RTC is taken to keep UTC";
        }
    }
    *out = machine_timescale.scale;
    return service_done;
}

bool machine_rtc_timescale_known(RtcTimescale* out) {
    if (machine_timescale.known) *out = machine_timescale.scale;
    return machine_timescale.known;
}

HostRemark take_host_remark() {
    HostRemark remark{machine_timescale.remark.empty() ? nullptr : adjtime_path, ""};
    remark.what.swap(machine_timescale.remark);
    return remark;
}
