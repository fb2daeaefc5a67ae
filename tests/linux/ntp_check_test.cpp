// The drift-correction service's conditions: who keeps the system clock, from
// the kernel's status and the NTP clients' markers, and whether vok could
// set the clock from where the service runs.  The markers and the process's
// files are read under a directory of the test's own; the kernel's status
// is this machine's, which the test only reads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/timex.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "harness.h"
#include "ntp_check/ntp_status.h"
#include "ntp_check/verdict.h"
#include "temporary_directory.h"

namespace {

// Starts from a default NtpEvidence, so the three marker fields keep their defaults and a case
// switches on just the ones it needs. The two arguments are stored independently of each other: a
// caller must pass false together with STA_UNSYNC, and true with a status that lacks it, for the
// evidence to look like a real kernel answer.
NtpEvidence kernel_says(bool synchronised, std::int32_t status) {
    NtpEvidence evidence;
    evidence.kernel_answered = true;
    evidence.kernel_status = status;
    evidence.kernel_synchronised = synchronised;
    return evidence;
}

// The buffer starts out filled so that a keeper check which returns false without writing is
// caught: the first character would still be 'n', and the result would disagree with it. The rule
// tested for each caller is that true goes with a sentence and false with an empty string.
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
    // STA_PLL is 0x0001 and STA_NANO 0x2000, so the expected line shows 0x2001. The ntpd marker is
    // set as well, to prove that the kernel's sentence wins when both would apply.
    NtpEvidence synced_and_marked = kernel_says(true, STA_PLL | STA_NANO);
    synced_and_marked.ntpd_running = true;
    NtpEvidence kernel_silent;  // adjtimex failed, no marker
    NtpEvidence kernel_silent_marked;
    kernel_silent_marked.chronyd_running = true;
    // An empty expected line stands for "no keeper"; verdict() has already checked that the
    // returned bool agrees.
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

// The function is told of 15 bytes while the array has 16. It may store 14 characters and the
// terminator, which gives "the kernel say", and the 'x' in the last byte must survive as proof
// that nothing was written past the stated size.
TEST(NtpVerdictTest, ShortBufferIsCutNotOverrun) {
    char line[16];
    line[sizeof line - 1] = 'x';
    EXPECT_TRUE(ntp_keeper(kernel_says(true, 0), line, sizeof line - 1));
    EXPECT_EQ(std::string(line), "the kernel say");
    EXPECT_EQ(line[sizeof line - 1], 'x');
}

class NtpMarkerTest : public testing::Test {
protected:
    // The path must begin with a slash, as it is appended directly to the root. The search starts
    // one past that slash, so "/proc/self/status" creates proc and then proc/self under the root.
    // The results of mkdir are ignored because a second write to the same place finds the
    // directories there already; a directory that is really absent shows up when fopen fails. Mode
    // "w" truncates, so a later case replaces the text of an earlier one.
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

    // GoogleTest builds a new fixture for each test, so markers do not carry over from one test to
    // the next. Within a test they stay until they are overwritten.
    TemporaryDirectory root_{"vok-ntp-markers"};
};

TEST_F(NtpMarkerTest, NoMarkersUnderAnEmptyRoot) {
    NtpEvidence evidence = read();
    EXPECT_FALSE(evidence.timesyncd_synchronised);
    EXPECT_FALSE(evidence.chronyd_running);
    EXPECT_FALSE(evidence.ntpd_running);
}

TEST_F(NtpMarkerTest, TimesyncdMarkerCountsByBeing) {
    // The text is empty on purpose: the file's existence is the whole signal, unlike the
    // process-id files, where the content decides.
    write(timesyncd_marker, "");
    EXPECT_TRUE(read().timesyncd_synchronised);
}

// A process-id file counts only while the process it names exists: this
// test's own process does; a crashed client's number, long since free,
// and a file with no number do not.
TEST_F(NtpMarkerTest, PidFilesCountWhileTheirProcessRuns) {
    // 1073741823 is 2^30 - 1, far above 4194304, the highest limit Linux allows for process ids,
    // so no process can be running under it.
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
        // Both files get the same text before the single read, so each case tests both clients at
        // once. The timesyncd expectation then shows that a process-id file does not count as the
        // other kind of marker.
        write(chronyd_pid_file, c.text);
        write(ntpd_pid_file, c.text);
        NtpEvidence evidence = read();
        EXPECT_EQ(evidence.chronyd_running, c.running) << "chronyd: " << c.what;
        EXPECT_EQ(evidence.ntpd_running, c.running) << "ntpd: " << c.what;
        EXPECT_FALSE(evidence.timesyncd_synchronised) << c.what;
    }
}

// The service's sandbox seen from inside: the effective capabilities of
// /proc/self/status and the user namespace's map of /proc/self/uid_map.
TEST_F(NtpMarkerTest, ClockPrivilegeFromTheProcessFiles) {
    // The fields are the first id inside the namespace, the first id outside and the length. Zero,
    // zero and 4294967295 (2^32 - 1) map the full range onto itself, which is how the initial
    // namespace looks.
    const std::string initial = "         0          0 4294967295\n";
    // CAP_SYS_TIME is capability 25, and 1 << 25 is 0x2000000. The CapInh line of zeros stands
    // first, so the reader has to pick its line by name.
    const std::string sys_time = "Name:\tvok-ntp-check\nCapInh:\t0000000000000000\nCapEff:\t0000000002000000\n";
    // Clearing bit 25 in the full mask turns ff into fd, as in 000001fffdffffff. The rows about
    // the map hold the capability fixed and vary the map: a shorter range, a shifted one or a
    // second line all rule out the initial namespace. Where CapEff cannot be read, both other
    // answers must be false too, even though the map is the initial one.
    struct Case {
        const char* what;
        std::string status;
        std::string uid_map;
        bool read;
        bool has_sys_time;
        bool initial_user_namespace;
    } cases[] = {
        {"CAP_SYS_TIME alone, the machine's namespace", sys_time, initial, true, true, true},
        {"every capability", "CapEff:\t000001ffffffffff\n", initial, true, true, true},
        {"every capability but CAP_SYS_TIME", "CapEff:\t000001fffdffffff\n", initial, true, false, true},
        {"no capability", "CapEff:\t0000000000000000\n", initial, true, false, true},
        {"a container's namespace", sys_time, "         0     100000      65536\n", true, true, false},
        {"root mapped to itself, and no more", sys_time, "         0          0          1\n", true, true, false},
        {"the whole range, moved", sys_time, "         1          1 4294967294\n", true, true, false},
        {"the whole range and another line", sys_time, initial + "0 0 1\n", true, true, false},
        {"an empty map", sys_time, "", true, true, false},
        {"no CapEff line", "Name:\tvok-ntp-check\nCapPrm:\t0000000002000000\n", initial, false, false, false},
        {"a CapEff line without digits", "CapEff:\tnone\n", initial, false, false, false},
    };
    for (const Case& c : cases) {
        // Both files are rewritten before each read, since the previous case's text would
        // otherwise still be there.
        write("/proc/self/status", c.status);
        write("/proc/self/uid_map", c.uid_map);
        ClockPrivilege privilege = read_clock_privilege(root_.path().c_str());
        EXPECT_EQ(privilege.read, c.read) << c.what;
        EXPECT_EQ(privilege.has_sys_time, c.has_sys_time) << c.what;
        EXPECT_EQ(privilege.initial_user_namespace, c.initial_user_namespace) << c.what;
    }
}

// With nothing read, the privilege is unknown, and unknown must not be reported as out of reach:
// the result is false and the line is emptied.
TEST_F(NtpMarkerTest, NoProcessFilesNoVerdict) {
    ClockPrivilege privilege = read_clock_privilege(root_.path().c_str());
    EXPECT_FALSE(privilege.read);
    char line[256] = "not written";
    EXPECT_FALSE(clock_out_of_reach(privilege, line, sizeof line));
    EXPECT_STREQ(line, "");
}

TEST(ClockReachTest, OnlyTheMachinesCapabilityReachesTheClock) {
    // Sets read to true, because without it there is no verdict and the other two fields would not
    // be tested.
    auto privilege = [](bool has_sys_time, bool initial) {
        ClockPrivilege p;
        p.read = true;
        p.has_sys_time = has_sys_time;
        p.initial_user_namespace = initial;
        return p;
    };
    // When both conditions fail, the absent capability is the one named; the namespace is
    // mentioned just when the capability is held.
    struct Case {
        const char* what;
        ClockPrivilege privilege;
        const char* line;
    } cases[] = {
        {"CAP_SYS_TIME of the machine", privilege(true, true), ""},
        {"no CAP_SYS_TIME", privilege(false, true), "vok could not set the system clock here (no CAP_SYS_TIME)"},
        {"no CAP_SYS_TIME in a container", privilege(false, false),
         "vok could not set the system clock here (no CAP_SYS_TIME)"},
        {"CAP_SYS_TIME of a container", privilege(true, false),
         "vok could not set the system clock here (CAP_SYS_TIME of a user namespace, as in a container)"},
    };
    for (const Case& c : cases) {
        char line[256] = "not written";
        EXPECT_EQ(clock_out_of_reach(c.privilege, line, sizeof line), c.line[0] != '\0') << c.what;
        EXPECT_STREQ(line, c.line) << c.what;
    }
}

// The program as the service runs it, where its sandbox takes the clock
// away: a bounding set without CAP_SYS_TIME (setpriv), a user namespace of
// its own (unshare), and the root of this machine.  The skip is 254, which
// is none of the statuses that the service counts as vok's success.  Its
// clients' check is left to the virtual machine, where systemd runs it.
TEST(NtpCheckProgramTest, MaySetClockExitStatuses) {
    if (geteuid() != 0) GTEST_SKIP() << "the cases drop root's privileges, and need them first";
    const std::string check = VOK_NTP_CHECK_PATH;
    // setpriv and unshare replace themselves with the check, so the exit code and both streams are
    // the check's own. Root regains capabilities at exec from its inheritable set and its bounding
    // set, so the setpriv case must clear both. The unshare case yields a root with full
    // capabilities inside a namespace that maps a single id.
    struct Case {
        const char* what;
        std::string program;
        std::vector<std::string> arguments;
        int code;
        std::string out;
        std::string err;
    } cases[] = {
        {"root of this machine", check, {"--may-set-clock"}, 0, "", ""},
        {"no CAP_SYS_TIME in the bounding set",
         "/usr/bin/setpriv",
         {"--bounding-set=-sys_time", "--inh-caps=-all", check, "--may-set-clock"},
         254,
         "vok-drift: vok could not set the system clock here (no CAP_SYS_TIME): no drift correction\n",
         ""},
        {"a user namespace's root",
         "/usr/bin/unshare",
         {"--user", "--map-root-user", check, "--may-set-clock"},
         254,
         "vok-drift: vok could not set the system clock here (CAP_SYS_TIME of a user namespace, as in a "
         "container): no drift correction\n",
         ""},
        {"an argument it does not take",
         check,
         {"--may"},
         255,
         "",
         "vok: cannot check the drift correction's conditions: vok-ntp-check takes --may-set-clock or nothing\n"},
    };
    for (const Case& c : cases) {
        RunResult result = run_program(c.program, c.arguments, {});
        // Standard error is added to the message so that a wrapper which could not start the check
        // explains itself.
        EXPECT_EQ(result.code, c.code) << c.what << ": " << result.err;
        EXPECT_EQ(result.out, c.out) << c.what;
        EXPECT_EQ(result.err, c.err) << c.what;
    }
}

// The kernel answers a read of its discipline without privilege, and the
// reading agrees with what adjtimex says here and now.
TEST(NtpKernelTest, ReadsTheKernelsStatus) {
    // An empty root leaves the paths as they are, so this reads the machine's real files.
    NtpEvidence evidence = read_ntp_evidence("");
    ASSERT_TRUE(evidence.kernel_answered) << evidence.kernel_error;
    // Zeroed modes make adjtimex a pure read. It returns the clock's state, which is positive for
    // an unsynchronised clock, so -1 alone means failure.
    timex now{};
    ASSERT_NE(adjtimex(&now), -1);
    EXPECT_EQ(evidence.kernel_synchronised, (now.status & STA_UNSYNC) == 0);
}

}  // namespace
