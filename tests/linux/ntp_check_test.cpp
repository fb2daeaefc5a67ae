// The drift-correction service's condition: who keeps the system clock, from
// the kernel's status and the NTP clients' markers.  The markers are read
// under a directory of the test's own; the kernel's status is this machine's,
// which the test only reads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/timex.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "ntp_check/verdict.h"
#include "platform/ntp_status.h"
#include "temporary_directory.h"

namespace {

NtpEvidence kernel_says(bool synchronised, std::int32_t status) {
    NtpEvidence evidence;
    evidence.kernel_answered = true;
    evidence.kernel_status = status;
    evidence.kernel_synchronised = synchronised;
    return evidence;
}

std::string verdict(const NtpEvidence& evidence) {
    char line[256] = "not written";
    bool kept = ntp_keeper(evidence, line, sizeof line);
    EXPECT_EQ(kept, line[0] != '\0') << line;
    return line;
}

TEST(NtpVerdictTest, KernelWordComesFirstAndEachMarkerCounts) {
    NtpEvidence unsynced = kernel_says(false, STA_UNSYNC);
    NtpEvidence timesyncd = unsynced;
    timesyncd.timesyncd_synchronised = true;
    NtpEvidence chronyd = unsynced;
    chronyd.chronyd_running = true;
    NtpEvidence ntpd = unsynced;
    ntpd.ntpd_running = true;
    NtpEvidence synced_and_marked = kernel_says(true, STA_PLL | STA_NANO);
    synced_and_marked.ntpd_running = true;
    NtpEvidence kernel_silent;  // adjtimex failed, no marker
    NtpEvidence kernel_silent_marked;
    kernel_silent_marked.chronyd_running = true;
    struct Case {
        const char* what;
        NtpEvidence evidence;
        const char* line;
    } cases[] = {
        {"nobody keeps the clock", unsynced, ""},
        {"the kernel is synchronised", kernel_says(true, STA_PLL),
         "the kernel says NTP keeps the system clock (adjtimex status 0x0001, STA_UNSYNC clear)"},
        {"the kernel's word before a marker", synced_and_marked,
         "the kernel says NTP keeps the system clock (adjtimex status 0x2001, STA_UNSYNC clear)"},
        {"timesyncd has synchronised", timesyncd,
         "systemd-timesyncd keeps the system clock (/run/systemd/timesync/synchronized exists)"},
        {"chronyd runs", chronyd, "chronyd keeps the system clock (/run/chrony/chronyd.pid names a running process)"},
        {"ntpd runs", ntpd, "ntpd keeps the system clock (/run/ntpd.pid names a running process)"},
        {"no kernel, no marker", kernel_silent, ""},
        {"no kernel, a marker", kernel_silent_marked,
         "chronyd keeps the system clock (/run/chrony/chronyd.pid names a running process)"},
    };
    for (const Case& c : cases) EXPECT_EQ(verdict(c.evidence), c.line) << c.what;
}

TEST(NtpVerdictTest, ShortBufferIsCutNotOverrun) {
    char line[16];
    line[sizeof line - 1] = 'x';
    EXPECT_TRUE(ntp_keeper(kernel_says(true, 0), line, sizeof line - 1));
    EXPECT_EQ(std::string(line), "the kernel say");
    EXPECT_EQ(line[sizeof line - 1], 'x');
}

class NtpMarkerTest : public testing::Test {
protected:
    void write(const char* path, const std::string& text) {
        std::string full = root_.path() + path;
        for (std::size_t slash = full.find('/', root_.path().size() + 1); slash != std::string::npos;
             slash = full.find('/', slash + 1))
            mkdir(full.substr(0, slash).c_str(), 0755);
        std::FILE* file = std::fopen(full.c_str(), "w");
        ASSERT_NE(file, nullptr) << full;
        std::fputs(text.c_str(), file);
        std::fclose(file);
    }
    NtpEvidence read() { return read_ntp_evidence(root_.path().c_str()); }

    TemporaryDirectory root_{"vok-ntp-markers"};
};

TEST_F(NtpMarkerTest, NoMarkersUnderAnEmptyRoot) {
    NtpEvidence evidence = read();
    EXPECT_FALSE(evidence.timesyncd_synchronised);
    EXPECT_FALSE(evidence.chronyd_running);
    EXPECT_FALSE(evidence.ntpd_running);
}

TEST_F(NtpMarkerTest, TimesyncdMarkerCountsByBeing) {
    write(timesyncd_marker, "");
    EXPECT_TRUE(read().timesyncd_synchronised);
}

// A process-id file counts only while the process it names exists: this
// test's own process does; a crashed client's number, long since free,
// and a file with no number do not.
TEST_F(NtpMarkerTest, PidFilesCountWhileTheirProcessRuns) {
    struct Case {
        const char* what;
        std::string text;
        bool running;
    } cases[] = {
        {"this process", std::to_string(getpid()) + "\n", true},
        {"this process, no newline", std::to_string(getpid()), true},
        {"a process that does not exist", "1073741823\n", false},
        {"no number", "chronyd\n", false},
        {"empty", "", false},
        {"zero, which kill would take as the group", "0\n", false},
        {"negative, which kill would take as a group", "-1\n", false},
    };
    for (const Case& c : cases) {
        write(chronyd_pid_file, c.text);
        write(ntpd_pid_file, c.text);
        NtpEvidence evidence = read();
        EXPECT_EQ(evidence.chronyd_running, c.running) << "chronyd: " << c.what;
        EXPECT_EQ(evidence.ntpd_running, c.running) << "ntpd: " << c.what;
        EXPECT_FALSE(evidence.timesyncd_synchronised) << c.what;
    }
}

// The kernel answers a read of its discipline without privilege, and the
// reading agrees with what adjtimex says here and now.
TEST(NtpKernelTest, ReadsTheKernelsStatus) {
    NtpEvidence evidence = read_ntp_evidence("");
    ASSERT_TRUE(evidence.kernel_answered) << evidence.kernel_error;
    timex now{};
    ASSERT_NE(adjtimex(&now), -1);
    EXPECT_EQ(evidence.kernel_synchronised, (now.status & STA_UNSYNC) == 0);
}

}  // namespace
