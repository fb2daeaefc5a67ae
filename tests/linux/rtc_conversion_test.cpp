// The Linux backend's conversions that need no device: the adjtime file, the
// kernel's RTC fields to and from the local-time fields that vok sees, and
// the refusals of the set services.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include "clock/clock_source.h"
#include "platform/common/host_time.h"
#include "platform/linux/rtc_fields.h"
#include "sim_state.h"
#include "temporary_directory.h"

namespace {

// The halves of a whole-moment set, one at a time.
ServiceOutcome rtc_fields_after_time_set(const rtc_time& current, RtcTimescale scale, const RtcFields& time,
                                         rtc_time* out) {
    return rtc_fields_after_set(current, scale, time, FieldsGiven{true, false}, out);
}

ServiceOutcome rtc_fields_after_date_set(const rtc_time& current, RtcTimescale scale, const RtcFields& date,
                                         rtc_time* out) {
    return rtc_fields_after_set(current, scale, date, FieldsGiven{false, true}, out);
}

// A set of the system clock as vok makes it: the years the clock holds are
// clock/'s to refuse, and the move the backends share does the rest.
ServiceOutcome moment_after_system_time_set(EpochNs now, const LocalTimeFields& time, EpochNs* out) {
    return moment_after_set(now, &time, nullptr, out);
}

ServiceOutcome moment_after_system_date_set(EpochNs now, const LocalDateFields& date, EpochNs* out) {
    if (!system_clock_holds_year(date.year)) return ServiceOutcome::beyond_years;
    return moment_after_set(now, nullptr, &date, out);
}

// Under a zone with summer time the RTC's UTC and the fields' local time
// differ by one or two hours, and the day can differ too.
class BerlinTime : public testing::Test {
protected:
    ScopedZone zone_{"Europe/Berlin"};
};

rtc_time fields_at(int year, int month, int day, int hour, int minute, int second) {
    rtc_time fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    return fields;
}

// The fields, the day of the week included, as one line a failure can show.
std::string text_of(const rtc_time& f) {
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d wday %d yday %d", f.tm_year + 1900, f.tm_mon + 1,
                  f.tm_mday, f.tm_hour, f.tm_min, f.tm_sec, f.tm_wday, f.tm_yday);
    return text;
}

std::string text_of(const RtcFields& f) {
    char text[48];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", unsigned{f.year}, unsigned{f.month},
                  unsigned{f.day}, unsigned{f.hour}, unsigned{f.minute}, unsigned{f.second});
    return text;
}

// The local fields the kernel's fields show, or FFh throughout when they
// show nothing.
RtcFields local_fields_of(const rtc_time& fields, RtcTimescale scale) {
    RtcFields local{0xFFFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_TRUE(local_fields_of_rtc_fields(fields, scale, &local));
    return local;
}

TEST(Adjtime, OnlyAThirdLineOfLocalMeansLocalTime) {
    const struct {
        const char* text;
        RtcTimescale scale;
        const char* unrecognised = "";  // the third line when it names neither timescale
    } cases[] = {
        {nullptr, RtcTimescale::utc},  // no file
        {"", RtcTimescale::utc},
        {"0.000000 1700000000 0.000000\n1700000000\nUTC\n", RtcTimescale::utc},
        {"0.000000 1700000000 0.000000\n1700000000\nLOCAL\n", RtcTimescale::local},
        {"0.0 0 0.0\n0\nLOCAL", RtcTimescale::local},           // no line end
        {"0.0 0 0.0\r\n0\r\nLOCAL\r\n", RtcTimescale::local},   // written on another system
        {"0.0 0 0.0\n0\n \t LOCAL \t\n", RtcTimescale::local},  // blanks around the word
        {"0.0 0 0.0\n0\n\vLOCAL\f\n", RtcTimescale::local},     // any blank C knows
        {"0.0 0 0.0\n0\nLOCAL\nUTC\n", RtcTimescale::local},    // only the third line counts
        {"LOCAL\n0\nUTC\n", RtcTimescale::utc},
        {"0.0 0 0.0\nLOCAL\n", RtcTimescale::utc},
        {"0.0 0 0.0\n0\n", RtcTimescale::utc},
        {"0.0 0 0.0\n0\n\nLOCAL\n", RtcTimescale::utc},
        // Anything else on the third line is read as UTC, as hwclock reads
        // it, and told of.
        {"0.0 0 0.0\n0\nlocal\n", RtcTimescale::utc, "local"},  // the word is upper case
        {"0.0 0 0.0\n0\nLOCALTIME\n", RtcTimescale::utc, "LOCALTIME"},
        {"0.0 0 0.0\n0\n  LO CAL\r\n", RtcTimescale::utc, "LO CAL"},
        {"0.0 0 0.0\n0\nUTC+1\n", RtcTimescale::utc, "UTC+1"},
    };
    for (const auto& c : cases) {
        std::string unrecognised = "left over";
        EXPECT_EQ(rtc_timescale_of_adjtime(c.text, &unrecognised), c.scale) << (c.text ? c.text : "(no file)");
        EXPECT_EQ(unrecognised, c.unrecognised) << (c.text ? c.text : "(no file)");
    }
}

class AdjtimeFile : public testing::Test {
protected:
    TemporaryDirectory directory_{"vok-adjtime"};
    std::string path_ = directory_.file("adjtime");
};

TEST_F(AdjtimeFile, IsReadFromDiskAndAMissingOneMeansUtc) {
    RtcTimescale scale = RtcTimescale::local;
    ServiceStatus status = read_adjtime_timescale(path_.c_str(), &scale);
    EXPECT_EQ(status.outcome, ServiceOutcome::done);
    EXPECT_EQ(scale, RtcTimescale::utc);

    write_file(path_, "0.0 0 0.0\n0\nLOCAL\n");
    status = read_adjtime_timescale(path_.c_str(), &scale);
    EXPECT_EQ(status.outcome, ServiceOutcome::done);
    EXPECT_EQ(scale, RtcTimescale::local);

    write_file(path_, "0.0 0 0.0\n0\nUTC\n");
    status = read_adjtime_timescale(path_.c_str(), &scale);
    EXPECT_EQ(status.outcome, ServiceOutcome::done);
    EXPECT_EQ(scale, RtcTimescale::utc);
}

TEST_F(AdjtimeFile, OneThatCannotBeReadIsAFailureNotAGuess) {
    ASSERT_EQ(mkdir(path_.c_str(), 0755), 0);
    RtcTimescale scale = RtcTimescale::local;
    ServiceStatus status = read_adjtime_timescale(path_.c_str(), &scale);
    EXPECT_EQ(status.outcome, ServiceOutcome::failed);
    EXPECT_EQ(status.error, EISDIR);
    // The failure names the file, so that the user is not sent to the RTC.
    EXPECT_STREQ(status.file, path_.c_str());
}

// A FIFO or a device where the file should be is refused without being
// read: a FIFO with no writer would hold the run for ever, a device give
// whatever it gives.
TEST_F(AdjtimeFile, OneThatIsNoRegularFileIsRefusedUnread) {
    ASSERT_EQ(mkfifo(path_.c_str(), 0644), 0);
    std::future<ServiceStatus> read = std::async(std::launch::async, [this] {
        RtcTimescale scale = RtcTimescale::local;
        return read_adjtime_timescale(path_.c_str(), &scale);
    });
    if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "a FIFO in the place of the adjtime file blocks its reader";
        // A writer lets the blocked open through, so that the test can end.
        close(open(path_.c_str(), O_WRONLY | O_NONBLOCK));
    }
    ServiceStatus status = read.get();
    EXPECT_EQ(status.outcome, ServiceOutcome::failed);
    EXPECT_STREQ(status.why, "it is not a regular file");
    EXPECT_STREQ(status.file, path_.c_str());

    ASSERT_EQ(unlink(path_.c_str()), 0);
    ASSERT_EQ(symlink("/dev/zero", path_.c_str()), 0);
    RtcTimescale scale = RtcTimescale::local;
    status = read_adjtime_timescale(path_.c_str(), &scale);
    EXPECT_EQ(status.outcome, ServiceOutcome::failed);
    EXPECT_STREQ(status.why, "it is not a regular file");
}

using RtcReadingTest = BerlinTime;

TEST_F(RtcReadingTest, UtcFieldsShowAsLocalFields) {
    const struct {
        rtc_time fields;
        const char* local;
    } cases[] = {
        {fields_at(2026, 1, 15, 9, 5, 7), "2026-01-15 10:05:07"},
        {fields_at(2026, 3, 29, 0, 59, 59), "2026-03-29 01:59:59"},  // the last second of winter time
        {fields_at(2026, 3, 29, 1, 0, 0), "2026-03-29 03:00:00"},    // 02:00 is skipped
        {fields_at(2026, 10, 25, 0, 30, 0), "2026-10-25 02:30:00"},  // 02:30 in summer time
        {fields_at(2026, 10, 25, 1, 30, 0), "2026-10-25 02:30:00"},  // and again in winter time
        {fields_at(2026, 7, 31, 22, 0, 0), "2026-08-01 00:00:00"},
        {fields_at(2064, 2, 29, 12, 0, 0), "2064-02-29 13:00:00"},    // a leap day the RTC may hold
        {fields_at(2099, 12, 31, 23, 30, 0), "2100-01-01 00:30:00"},  // into the next century
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_of(local_fields_of(c.fields, RtcTimescale::utc)), c.local) << text_of(c.fields);
    }
}

TEST_F(RtcReadingTest, LocalFieldsShowAsTheyStand) {
    const struct {
        rtc_time fields;
        const char* local;
    } cases[] = {
        {fields_at(2026, 1, 15, 9, 5, 7), "2026-01-15 09:05:07"},
        // A local-time RTC that nobody moved on at the change to summer time
        // shows an hour the zone skips; it is shown, not corrected.
        {fields_at(2026, 3, 29, 2, 30, 0), "2026-03-29 02:30:00"},
        {fields_at(1999, 12, 31, 23, 59, 59), "1999-12-31 23:59:59"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_of(local_fields_of(c.fields, RtcTimescale::local)), c.local) << text_of(c.fields);
    }
}

using RtcSettingTest = BerlinTime;

RtcFields time_fields(std::uint8_t hour, std::uint8_t minute, std::uint8_t second) {
    return RtcFields{0, 0, 0, hour, minute, second};
}

TEST_F(RtcSettingTest, UtcTimeSetKeepsTheLocalDate) {
    const struct {
        rtc_time current;
        RtcFields time;
        const char* written;
    } cases[] = {
        {fields_at(2026, 1, 15, 9, 5, 7), time_fields(12, 30, 0), "2026-01-15 11:30:00 wday 4 yday 14"},
        // Local 01:30 in winter time, set to 03:15 in summer time.
        {fields_at(2026, 3, 29, 0, 30, 0), time_fields(3, 15, 0), "2026-03-29 01:15:00 wday 0 yday 87"},
        // UTC still on the 28th, local already on the 29th: the local date stays.
        {fields_at(2026, 3, 28, 23, 30, 0), time_fields(12, 0, 0), "2026-03-29 10:00:00 wday 0 yday 87"},
        // Local 13:00 on the day summer time ends, set to 01:00 of that day,
        // which was still summer time: UTC goes back to the day before.
        {fields_at(2026, 10, 25, 12, 0, 0), time_fields(1, 0, 0), "2026-10-24 23:00:00 wday 6 yday 296"},
        {fields_at(2026, 6, 30, 12, 0, 0), time_fields(23, 59, 59), "2026-06-30 21:59:59 wday 2 yday 180"},
    };
    for (const auto& c : cases) {
        rtc_time written{};
        ASSERT_EQ(rtc_fields_after_time_set(c.current, RtcTimescale::utc, c.time, &written), ServiceOutcome::done)
            << text_of(c.current);
        EXPECT_EQ(text_of(written), c.written) << text_of(c.current);
    }
}

RtcFields date_fields(std::uint16_t year, std::uint8_t month, std::uint8_t day) {
    return RtcFields{year, month, day, 0, 0, 0};
}

TEST_F(RtcSettingTest, UtcDateSetKeepsTheLocalTimeOfDay) {
    const struct {
        rtc_time current;
        RtcFields date;
        const char* written;
    } cases[] = {
        // Local 00:30 in winter time moved to a summer date: UTC lands on the day before.
        {fields_at(2026, 3, 28, 23, 30, 0), date_fields(2026, 7, 15), "2026-07-14 22:30:00 wday 2 yday 194"},
        // Local 12:00 in summer time moved to a winter date.
        {fields_at(2026, 6, 1, 10, 0, 0), date_fields(2000, 2, 29), "2000-02-29 11:00:00 wday 2 yday 59"},
        {fields_at(2026, 6, 1, 10, 0, 0), date_fields(1999, 6, 5), "1999-06-05 10:00:00 wday 6 yday 155"},
    };
    for (const auto& c : cases) {
        rtc_time written{};
        ASSERT_EQ(rtc_fields_after_date_set(c.current, RtcTimescale::utc, c.date, &written), ServiceOutcome::done)
            << text_of(c.current);
        EXPECT_EQ(text_of(written), c.written) << text_of(c.current);
    }
}

TEST_F(RtcSettingTest, LocalRtcTakesTheNumbersAsGivenWhereTheyOccur) {
    rtc_time written{};
    ASSERT_EQ(rtc_fields_after_time_set(fields_at(2026, 3, 29, 1, 30, 0), RtcTimescale::local, time_fields(3, 30, 0),
                                        &written),
              ServiceOutcome::done);
    EXPECT_EQ(text_of(written), "2026-03-29 03:30:00 wday 0 yday 87");
    ASSERT_EQ(rtc_fields_after_date_set(fields_at(2026, 1, 31, 10, 0, 0), RtcTimescale::local, date_fields(2024, 2, 29),
                                        &written),
              ServiceOutcome::done);
    EXPECT_EQ(text_of(written), "2024-02-29 10:00:00 wday 4 yday 59");
    // An hour the zone repeats is stored once, as the numbers it is.
    ASSERT_EQ(rtc_fields_after_time_set(fields_at(2026, 10, 25, 1, 30, 0), RtcTimescale::local, time_fields(2, 30, 0),
                                        &written),
              ServiceOutcome::done);
    EXPECT_EQ(text_of(written), "2026-10-25 02:30:00 wday 0 yday 297");
}

// An hour the zone skips names no moment, whatever the RTC keeps; nothing
// is written (the issue of silent moves to summer time).
TEST_F(RtcSettingTest, LocalTimesThatDoNotOccurAreRefused) {
    const rtc_time untouched = fields_at(1901, 1, 1, 1, 1, 1);
    for (RtcTimescale scale : {RtcTimescale::utc, RtcTimescale::local}) {
        rtc_time written = untouched;
        // 01:30 local on the day summer time begins, set to 02:30.
        rtc_time current =
            scale == RtcTimescale::utc ? fields_at(2026, 3, 29, 0, 30, 0) : fields_at(2026, 3, 29, 1, 30, 0);
        EXPECT_EQ(rtc_fields_after_time_set(current, scale, time_fields(2, 30, 0), &written), ServiceOutcome::skipped);
        // 02:30 local on another day, moved to that date.
        current = scale == RtcTimescale::utc ? fields_at(2026, 3, 20, 1, 30, 0) : fields_at(2026, 3, 20, 2, 30, 0);
        EXPECT_EQ(rtc_fields_after_date_set(current, scale, date_fields(2026, 3, 29), &written),
                  ServiceOutcome::skipped);
        EXPECT_EQ(text_of(written), text_of(untouched));
    }
}

// A UTC RTC set in the hour the zone repeats keeps the offset in force when
// it is set: set from 02:10 summer time to 02:40, it moves 30 minutes, not 90.
TEST_F(RtcSettingTest, UtcRtcInTheRepeatedHourKeepsItsOffset) {
    rtc_time written{};
    // 02:10 CEST is 00:10 UTC; 02:10 CET is 01:10 UTC.
    ASSERT_EQ(rtc_fields_after_time_set(fields_at(2026, 10, 25, 0, 10, 0), RtcTimescale::utc, time_fields(2, 40, 0),
                                        &written),
              ServiceOutcome::done);
    EXPECT_EQ(text_of(written), "2026-10-25 00:40:00 wday 0 yday 297");
    ASSERT_EQ(
        rtc_fields_after_time_set(fields_at(2026, 10, 25, 1, 10, 0), RtcTimescale::utc, time_fields(2, 0, 0), &written),
        ServiceOutcome::done);
    EXPECT_EQ(text_of(written), "2026-10-25 01:00:00 wday 0 yday 297");
}

// Years far from today convert exactly; the driver, not the conversion,
// decides which it holds.
TEST_F(RtcSettingTest, FarYearsConvertExactly) {
    rtc_time written{};
    ASSERT_EQ(rtc_fields_after_date_set(fields_at(2026, 6, 1, 10, 0, 0), RtcTimescale::utc, date_fields(2600, 1, 1),
                                        &written),
              ServiceOutcome::done);
    EXPECT_EQ(text_of(written), "2600-01-01 11:00:00 wday 3 yday 0");
    ASSERT_EQ(rtc_fields_after_date_set(fields_at(2026, 6, 1, 10, 0, 0), RtcTimescale::utc, date_fields(220, 8, 30),
                                        &written),
              ServiceOutcome::done);
    // Berlin kept its local mean time then, 53 min 28 s ahead of UTC.
    EXPECT_EQ(text_of(written).substr(0, 19), "0220-08-30 11:06:32");
    // Fields a broken driver reports are refused, not converted.
    RtcFields local;
    EXPECT_FALSE(local_fields_of_rtc_fields(fields_at(2026, 2, 30, 0, 0, 0), RtcTimescale::utc, &local));
    rtc_time huge = fields_at(2026, 1, 1, 0, 0, 0);
    huge.tm_year = 2147483647;
    EXPECT_FALSE(local_fields_of_rtc_fields(huge, RtcTimescale::local, &local));
    EXPECT_FALSE(local_fields_of_rtc_fields(huge, RtcTimescale::utc, &local));
}

TEST_F(RtcSettingTest, FieldsThatNameNothingAreRefusedWithNothingWritten) {
    const RtcFields bad_times[] = {
        time_fields(24, 0, 0), time_fields(23, 60, 0),  time_fields(23, 59, 60),
        time_fields(26, 0, 0), time_fields(12, 0, 255), time_fields(0xFF, 0xFF, 0xFF),
    };
    const RtcFields bad_dates[] = {
        date_fields(2026, 2, 29),  // 2026 is no leap year
        date_fields(2100, 2, 29),  // nor is 2100
        date_fields(2026, 4, 31),        date_fields(2026, 13, 1), date_fields(2026, 0, 1), date_fields(2026, 1, 0),
        date_fields(2026, 26, 1),        date_fields(10000, 1, 1),  // beyond the years the fields carry
        date_fields(0xFFFF, 0xFF, 0xFF),
    };
    const rtc_time current = fields_at(2026, 5, 10, 8, 0, 0);
    const rtc_time untouched = fields_at(1901, 1, 1, 1, 1, 1);
    for (RtcTimescale scale : {RtcTimescale::utc, RtcTimescale::local}) {
        for (const RtcFields& time : bad_times) {
            rtc_time written = untouched;
            EXPECT_EQ(rtc_fields_after_time_set(current, scale, time, &written), ServiceOutcome::refused)
                << text_of(time);
            EXPECT_EQ(text_of(written), text_of(untouched));
        }
        for (const RtcFields& date : bad_dates) {
            rtc_time written = untouched;
            EXPECT_EQ(rtc_fields_after_date_set(current, scale, date, &written), ServiceOutcome::refused)
                << text_of(date);
            EXPECT_EQ(text_of(written), text_of(untouched));
        }
    }
}

using SystemSetTargetTest = BerlinTime;

TEST_F(SystemSetTargetTest, RefusesExactlyWhatDosRefuses) {
    const EpochNs now = epoch_of({2026, 5, 10, 8, 0, 0});
    const struct {
        LocalTimeFields time;
        bool accepted;
    } times[] = {
        {{0, 0, 0, 0}, true},    {{23, 59, 59, 99}, true}, {{24, 0, 0, 0}, false},          {{12, 60, 0, 0}, false},
        {{12, 0, 60, 0}, false}, {{12, 0, 0, 100}, false}, {{0xFF, 0xFF, 0xFF, 10}, false},  // a time not given
    };
    for (const auto& c : times) {
        EpochNs wanted = -1;
        EXPECT_EQ(moment_after_system_time_set(now, c.time, &wanted) == ServiceOutcome::done, c.accepted)
            << int(c.time.hour) << ":" << int(c.time.minute);
        if (!c.accepted) {
            EXPECT_EQ(wanted, -1);
        }
    }
    const struct {
        LocalDateFields date;
        bool accepted;
    } dates[] = {
        {{1980, 1, 1, 0}, true},    {{2099, 12, 31, 0}, true},        {{2000, 2, 29, 0}, true},
        {{1979, 12, 31, 0}, false}, {{2100, 1, 1, 0}, false},         {{2001, 2, 29, 0}, false},
        {{2026, 4, 31, 0}, false},  {{2026, 0, 1, 0}, false},         {{2026, 13, 1, 0}, false},
        {{2026, 1, 0, 0}, false},   {{0xFFFF, 0xFF, 0xFF, 0}, false},  // a date not given
    };
    for (const auto& c : dates) {
        EpochNs wanted = -1;
        EXPECT_EQ(moment_after_system_date_set(now, c.date, &wanted) == ServiceOutcome::done, c.accepted)
            << c.date.year << "-" << int(c.date.month);
        if (!c.accepted) {
            EXPECT_EQ(wanted, -1);
        }
    }
}

TEST_F(SystemSetTargetTest, TimeKeepsTheDateAndDateKeepsTheTimeAcrossSummerTime) {
    // 01:00 in winter time on the day summer time begins, set to 12:00:00.10.
    EpochNs wanted;
    ASSERT_EQ(moment_after_system_time_set(epoch_of({2026, 3, 29, 1, 0, 0}), LocalTimeFields{12, 0, 0, 10}, &wanted),
              ServiceOutcome::done);
    EXPECT_EQ(wanted, epoch_of({2026, 3, 29, 12, 0, 0, 100}));
    EXPECT_EQ(wanted % ns_per_second, 100'000'000);

    // 12:34:56.789 in winter time moved to a summer date keeps its
    // nanoseconds and its wall-clock time, so UTC moves by an hour less.
    const EpochNs now = epoch_of({2026, 1, 20, 12, 34, 56, 789}) + 123'456;
    ASSERT_EQ(moment_after_system_date_set(now, LocalDateFields{2026, 7, 1, 0}, &wanted), ServiceOutcome::done);
    EXPECT_EQ(wanted, epoch_of({2026, 7, 1, 12, 34, 56, 789}) + 123'456);
    EXPECT_EQ(local_time_fields_of(wanted).hour, 12);
}

}  // namespace
