// The simulated clocks of vok-sim as the tests drive them: a state file of
// offsets from the host's clock, so that a test can make either clock show
// any local moment without touching a real one.
#pragma once

#include <cstdint>
#include <string>

using EpochNs = std::int64_t;

struct LocalMoment {
    int year, month, day, hour, minute, second;
    int millisecond = 500;  // mid-second, so a run that takes a few ms sees the same second
};

EpochNs host_now_ns();
// The moment of UTC fields, in nanoseconds, at the start of their second.
EpochNs utc_ns(int year, int month, int day, int hour, int minute, int second);
// The host time of a local moment under the process's TZ.
EpochNs epoch_of(const LocalMoment& moment);
LocalMoment local_moment_of(EpochNs when);

// A state-file line that makes the named clock show `moment` now.
std::string system_at(const LocalMoment& moment);
std::string rtc_at(const LocalMoment& moment);

void write_file(const std::string& path, const std::string& text);
std::string read_file(const std::string& path);
// The value of `key` in a state file, or `fallback` when the key is absent.
EpochNs state_value(const std::string& path, const char* key, EpochNs fallback = 0);
// What the simulated system clock (or RTC) of a state file shows now.
LocalMoment system_now(const std::string& state_path);
LocalMoment rtc_now(const std::string& state_path);
// Seconds between two moments.
double seconds_between(const LocalMoment& from, const LocalMoment& to);

// The process's time zone (TZ), which every test starts in as UTC.
void use_zone(const char* zone);
// `zone` for as long as it lives, then UTC again.
class ScopedZone {
public:
    explicit ScopedZone(const char* zone) { use_zone(zone); }
    ~ScopedZone() { use_zone("UTC"); }
    ScopedZone(const ScopedZone&) = delete;
    ScopedZone& operator=(const ScopedZone&) = delete;
};
