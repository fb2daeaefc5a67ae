// The Linux backend's read paths against this machine's own clocks, in
// process and through the vok program.  Nothing here sets a clock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "harness.h"
#include "platform/common/gregorian.h"
#include "platform/platform.h"

namespace {

class HostClockTest : public testing::Test {
protected:
    ScopedZone zone_{"Europe/Berlin"};
};

timespec realtime_now() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

std::tm local_fields(const timespec& when) {
    std::tm fields{};
    localtime_r(&when.tv_sec, &fields);
    return fields;
}

// Hundredths since local midnight: within one day, a later reading is larger.
long hundredths_of_day(int hour, int minute, int second, int hundredths) {
    return ((hour * 60L + minute) * 60 + second) * 100 + hundredths;
}

long hundredths_of_day(const timespec& when) {
    std::tm f = local_fields(when);
    return hundredths_of_day(f.tm_hour, f.tm_min, f.tm_sec, static_cast<int>(when.tv_nsec / 10'000'000));
}

bool same_local_day(const timespec& a, const timespec& b) {
    std::tm x = local_fields(a), y = local_fields(b);
    return x.tm_year == y.tm_year && x.tm_yday == y.tm_yday;
}

bool rtc_device_exists() {
    struct stat ignored;
    return stat("/dev/rtc0", &ignored) == 0 || stat("/dev/rtc", &ignored) == 0;
}

TEST_F(HostClockTest, SystemTimeIsTheLocalTimeOfTheRealtimeClock) {
    for (int round = 0; round < 200; ++round) {
        timespec before = realtime_now();
        LocalTimeFields time{};
        ServiceStatus status = read_system_clock_time(&time);
        timespec after = realtime_now();
        if (!same_local_day(before, after)) continue;
        ASSERT_EQ(status.outcome, ServiceOutcome::done);
        long read = hundredths_of_day(time.hour, time.minute, time.second, time.hundredths);
        EXPECT_LE(hundredths_of_day(before), read);
        EXPECT_LE(read, hundredths_of_day(after));
    }
}

TEST_F(HostClockTest, SystemDateIsTheLocalDateOfTheRealtimeClock) {
    timespec before = realtime_now();
    LocalDateFields date{};
    ServiceStatus status = read_system_clock_date(&date);
    timespec after = realtime_now();
    if (!same_local_day(before, after)) GTEST_SKIP() << "local midnight passed during the read";
    ASSERT_EQ(status.outcome, ServiceOutcome::done);
    std::tm f = local_fields(before);
    EXPECT_EQ(date.year, f.tm_year + 1900);
    EXPECT_EQ(date.month, f.tm_mon + 1);
    EXPECT_EQ(date.day, f.tm_mday);
    EXPECT_EQ(date.weekday, f.tm_wday);
}

TEST_F(HostClockTest, TimerTicksCountFromLocalMidnightAtTheBiosRate) {
    timespec before = realtime_now();
    std::uint32_t ticks = read_timer_ticks();
    timespec after = realtime_now();
    if (!same_local_day(before, after)) GTEST_SKIP() << "local midnight passed during the read";
    auto ticks_at = [](const timespec& when) {
        std::tm f = local_fields(when);
        double seconds = f.tm_hour * 3600.0 + f.tm_min * 60.0 + f.tm_sec + static_cast<double>(when.tv_nsec) / 1e9;
        return seconds * 1193182.0 / 65536.0;
    };
    // One tick either way for the rounding of the two computations.
    EXPECT_GE(static_cast<double>(ticks), ticks_at(before) - 1.0);
    EXPECT_LE(static_cast<double>(ticks), ticks_at(after) + 1.0);
    EXPECT_LT(ticks, 1'573'041u);  // the count at which a BIOS day ends
}

TEST(HostPlatform, CanAlwaysStart) { EXPECT_EQ(platform_problem(), nullptr); }

TEST(HostRtc, WithoutADeviceEveryServiceSaysSo) {
    if (rtc_device_exists()) GTEST_SKIP() << "this machine has an RTC device";
    RtcFields fields{};
    const ServiceStatus results[] = {read_rtc_fields(&fields), rtc_await_update(100)};
    for (const ServiceStatus& status : results) {
        EXPECT_EQ(status.outcome, ServiceOutcome::failed);
        EXPECT_EQ(status.error, ENOENT);
    }
}

TEST(HostRtc, ADeviceReadsAsATimeAndDateAndItsSecondsMoveOnAtTheUpdate) {
    if (!rtc_device_exists()) GTEST_SKIP() << "this machine has no RTC device";
    RtcFields first{};
    ServiceStatus status = read_rtc_fields(&first);
    if (status.outcome == ServiceOutcome::failed && (status.error == EBUSY || status.error == EACCES)) {
        GTEST_SKIP() << "the RTC device is held by another program or not ours to read";
    }
    ASSERT_EQ(status.outcome, ServiceOutcome::done) << status.error;
    EXPECT_TRUE(first.hour <= 23 && first.minute <= 59 && first.second <= 59);
    EXPECT_TRUE(first.year <= rtc_fields_last_year && is_day_of_year(first.year, first.month, first.day));

    // The same bound as the clock layer's wait for a new RTC second.
    std::int64_t deadline = monotonic_ms() + 1500;
    RtcFields next = first;
    while (next.second == first.second && monotonic_ms() < deadline) {
        ASSERT_EQ(rtc_await_update(static_cast<int>(deadline - monotonic_ms())).outcome, ServiceOutcome::done);
        ASSERT_EQ(read_rtc_fields(&next).outcome, ServiceOutcome::done);
    }
    EXPECT_NE(next.second, first.second);
}

// The vok program itself, started as a user would start it.
std::string display_line_at(const timespec& when) {
    std::tm f = local_fields(when);
    char text[80];
    std::strftime(text, sizeof text, "%A, %-d %B, %Y", &f);
    char line[120];
    std::snprintf(line, sizeof line, "%2d:%02d:%02d  %s\n", f.tm_hour, f.tm_min, f.tm_sec, text);
    return line;
}

TEST(VokProgram, ShowsTheSystemClockInTheLocalZone) {
    for (const char* zone : {"UTC", "Europe/Berlin", "America/New_York"}) {
        std::string tz = std::string("TZ=") + zone;
        ScopedZone local(zone);
        timespec before = realtime_now();
        RunResult result = run_program(VOK_PATH, {}, {tz, "LC_ALL=C"});
        timespec after = realtime_now();
        std::string first = display_line_at(before), last = display_line_at(after);
        // The exit code: the time of day in 10-minute steps.
        auto steps = [](const timespec& when) {
            return (local_fields(when).tm_hour * 60 + local_fields(when).tm_min) / 10;
        };
        EXPECT_TRUE(result.code == steps(before) || result.code == steps(after)) << zone << ": " << result.code;
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(result.out == first || result.out == last) << zone << ": " << result.out << " not " << first;
    }
}

// The real vok with too little memory to run: the message and 255 at every
// limit between the one at which the C library first loads and the one at
// which the display line comes, never an abort.  It only reads the clock.
TEST(VokProgram, OutOfMemoryIsAFailureNotAnAbort) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the address sanitizer reserves more address space than any of these limits";
#endif
    MemoryLimitScan scan =
        scan_memory_limits(VOK_PATH, {}, {"TZ=UTC", "LC_ALL=C"}, 1024, 16384, [](const RunResult& result) {
            return result.err.empty() && result.code >= 0 && result.code <= 143 && result.out.size() > 20 &&
                   result.out.back() == '\n';
        });
    for (const std::string& fault : scan.faults) ADD_FAILURE() << fault;
    EXPECT_GT(scan.out_of_memory, 0) << "no limit reached vok's own code short of finishing";
    EXPECT_NE(scan.finished_at_kib, 0) << "no limit up to 16 MiB let vok show the time";
}

// vok-sim's experiments write the calibration file beside build/vok-sim,
// where the tools that drive it look.  The real vok, built beside it, would
// take such a record for its own and a real `vok -d` would correct this
// machine's clock from it; so the program that build/vok runs keeps its file
// in another directory, the kernel naming the executable with links
// resolved.  Only -v runs here, which reads the file and sets nothing.
TEST(VokProgram, BuildTreeKeepsTheRealCalibrationApartFromVokSims) {
    namespace fs = std::filesystem;
    const fs::path real = fs::canonical(VOK_LINK_PATH);
    EXPECT_EQ(real, fs::canonical(VOK_PATH));
    EXPECT_NE(real.parent_path(), fs::canonical(VOK_SIM_PATH).parent_path());

    // The same layout in a directory of the test's own: a record where
    // vok-sim's would be, beside the link, is not the real vok's.
    TemporaryDirectory tree("vok-layout");
    fs::create_directory(tree.file("real"));
    fs::copy_file(VOK_PATH, tree.file("real/vok"));
    fs::create_symlink("real/vok", tree.file("vok"));
    write_file(tree.file("vok.dat"), calibration_bytes(700000000, 35, 604800));
    const std::string not_started = "Calibration has not been started.\n";
    RunResult linked = run_program(tree.file("vok"), {"-v"}, {"TZ=UTC", "LC_ALL=C"});
    EXPECT_EQ(linked.err, "");
    EXPECT_EQ(linked.out, not_started);
    // And the record counts for a program beside it, which shows that the
    // record is one vok reads.
    fs::rename(tree.file("vok.dat"), tree.file("real/vok.dat"));
    RunResult beside = run_program(tree.file("vok"), {"-v"}, {"TZ=UTC", "LC_ALL=C"});
    EXPECT_NE(beside.out, not_started);
    EXPECT_NE(beside.out.find("The clock loses 5.00 seconds a day."), std::string::npos) << beside.out;
}

TEST(VokProgram, WithoutAnRtcDeviceTheRtcOptionsFailClearly) {
    if (rtc_device_exists()) GTEST_SKIP() << "this machine has an RTC device";
    // Only options that read the RTC: nothing here may set a clock.
    for (const char* option : {"-t", "-tt", "-ty", "-tb"}) {
        RunResult result = run_program(VOK_PATH, {option}, {});
        EXPECT_EQ(result.code, 255) << option;
        EXPECT_EQ(result.out, "") << option;
        EXPECT_EQ(result.err, "vok: cannot read the RTC: no RTC device (tried /dev/rtc and /dev/rtc0)\n") << option;
    }
}

}  // namespace
