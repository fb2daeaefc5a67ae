/*
 * Simulated clocks are kept as offsets from the host's clock, which is read here but never set.
 * system_at and rtc_at turn a local moment into an offset line through epoch_of; system_now and
 * rtc_now add the stored offset to the host's time and come back through local_moment_of. Both
 * conversions go by the process's TZ, so the zone must be in place before either.
 */
#include "sim_state.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

namespace {

// Every test runs in UTC unless it sets another TZ itself.
class UtcEnvironment : public testing::Environment {
    void SetUp() override { use_zone("UTC"); }
};
// Registered during static initialisation; googletest owns the object. Its SetUp runs once before
// the tests, not before each one, so a test that changes TZ must put it back.
testing::Environment* const utc_environment = testing::AddGlobalTestEnvironment(new UtcEnvironment);

}  // namespace

void use_zone(const char* zone) {
    setenv("TZ", zone, 1);
    // localtime_r need not look at TZ again by itself.
    tzset();
}

EpochNs host_now_ns() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<EpochNs>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

EpochNs utc_ns(int year, int month, int day, int hour, int minute, int second) {
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    return static_cast<EpochNs>(timegm(&fields)) * 1'000'000'000;
}

EpochNs epoch_of(const LocalMoment& m) {
    std::tm fields{};
    fields.tm_year = m.year - 1900;
    fields.tm_mon = m.month - 1;
    fields.tm_mday = m.day;
    fields.tm_hour = m.hour;
    fields.tm_min = m.minute;
    fields.tm_sec = m.second;
    // Lets mktime find out whether summer time holds. With 0, 12:00 in a Berlin July would be
    // taken as standard time and come out as 13:00.
    fields.tm_isdst = -1;
    return static_cast<EpochNs>(mktime(&fields)) * 1'000'000'000 + static_cast<EpochNs>(m.millisecond) * 1'000'000;
}

LocalMoment local_moment_of(EpochNs when) {
    std::time_t seconds = static_cast<std::time_t>(when / 1'000'000'000);
    std::tm fields{};
    localtime_r(&seconds, &fields);
    return LocalMoment{fields.tm_year + 1900,
                       fields.tm_mon + 1,
                       fields.tm_mday,
                       fields.tm_hour,
                       fields.tm_min,
                       fields.tm_sec,
                       static_cast<int>(when % 1'000'000'000 / 1'000'000)};
}

std::string system_at(const LocalMoment& moment) {
    return "system_offset_ns=" + std::to_string(epoch_of(moment) - host_now_ns()) + "\n";
}

std::string rtc_at(const LocalMoment& moment) {
    return "rtc_offset_ns=" + std::to_string(epoch_of(moment) - host_now_ns()) + "\n";
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
}

// A file that can't be opened reads as empty, so state_value then gives its fallback.
std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

EpochNs state_value(const std::string& path, const char* key, EpochNs fallback) {
    std::istringstream lines(read_file(path));
    std::string line;
    // The "=" keeps a key from matching a longer one that starts with it.
    std::string prefix = std::string(key) + "=";
    while (std::getline(lines, line)) {
        if (line.compare(0, prefix.size(), prefix) == 0) return std::strtoll(line.c_str() + prefix.size(), nullptr, 10);
    }
    return fallback;
}

LocalMoment system_now(const std::string& state_path) {
    return local_moment_of(host_now_ns() + state_value(state_path, "system_offset_ns"));
}

LocalMoment rtc_now(const std::string& state_path) {
    return local_moment_of(host_now_ns() + state_value(state_path, "rtc_offset_ns"));
}

double seconds_between(const LocalMoment& from, const LocalMoment& to) {
    // Subtracted as integers first, since a double can't hold present-day epoch nanoseconds
    // exactly; negative when `to` is the earlier.
    return static_cast<double>(epoch_of(to) - epoch_of(from)) / 1e9;
}
