// The drift-correction service's conditions: who keeps the system clock, from
// the kernel's status and the NTP clients' markers, and whether vok could
// set the clock from where the service runs.  The markers and the process's
// files are read under a directory of the test's own; the kernel's status
// is this machine's, which the test only reads.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/timex.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "ntp_check/held_mark.h"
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
    NtpEvidence synced_and_marked = kernel_says(true, STA_PLL | STA_NANO);
    synced_and_marked.ntpd_running = true;
    NtpEvidence timesyncd_runs = unsynced;
    timesyncd_runs.keeper_pid = 212;
    std::snprintf(timesyncd_runs.keeper_process, sizeof timesyncd_runs.keeper_process, "systemd-timesyn");
    NtpEvidence openntpd_runs = unsynced;
    openntpd_runs.keeper_pid = 7;
    std::snprintf(openntpd_runs.keeper_process, sizeof openntpd_runs.keeper_process, "ntpd");
    NtpEvidence pid_file_and_process = chronyd;
    pid_file_and_process.keeper_pid = 99;
    std::snprintf(pid_file_and_process.keeper_process, sizeof pid_file_and_process.keeper_process, "chronyd");
    NtpEvidence other_process = unsynced;
    other_process.keeper_pid = 99;
    std::snprintf(other_process.keeper_process, sizeof other_process.keeper_process, "chronyc");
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
        {"timesyncd runs, not synchronised", timesyncd_runs,
         "systemd-timesyncd keeps the system clock (process 212, systemd-timesyn, runs)"},
        {"an ntpd runs, not synchronised (ntpsec, openntpd)", openntpd_runs,
         "ntpd keeps the system clock (process 7, ntpd, runs)"},
        {"the process-id file before the process", pid_file_and_process,
         "chronyd keeps the system clock (/run/chrony/chronyd.pid names a running process)"},
        {"a process of no keeper's name", other_process, ""},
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
    EXPECT_EQ(evidence.keeper_pid, 0);
}

// A keeper counts while its process runs, whether it has synchronised the
// clock or not: its name is the kernel's, the program's file name cut to
// 15 characters, with a newline.
TEST(TimeKeeperNameTest, TheKernelsNamesOfTheKeepers) {
    struct Case {
        const char* process;
        const char* keeper;
    } cases[] = {
        {"systemd-timesyn", "systemd-timesyncd"},
        {"chronyd", "chronyd"},
        {"ntpd", "ntpd"},
        {"openntpd", "openntpd"},
        {"systemd-timesyncd", nullptr},  // longer than any name the kernel gives
        {"chronyc", nullptr},
        {"ntpdate", nullptr},
        {"ntp", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        const char* keeper = time_keeper_of(c.process);
        EXPECT_STREQ(keeper == nullptr ? "none" : keeper, c.keeper == nullptr ? "none" : c.keeper) << c.process;
    }
}

TEST_F(NtpMarkerTest, KeeperProcessesByTheirNames) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> processes;  // /proc's entry, its comm
        int pid;
        const char* name;
    } cases[] = {
        {"no keeper", {{"1", "systemd\n"}, {"412", "chronyc\n"}, {"413", "bash\n"}}, 0, ""},
        {"systemd-timesyncd", {{"1", "systemd\n"}, {"212", "systemd-timesyn\n"}}, 212, "systemd-timesyn"},
        {"chronyd, no newline", {{"640", "chronyd"}}, 640, "chronyd"},
        {"ntpsec's or openntpd's ntpd", {{"77", "ntpd\n"}}, 77, "ntpd"},
        {"openntpd by its link", {{"78", "openntpd\n"}}, 78, "openntpd"},
        {"not a process's entry", {{"self", "chronyd\n"}, {"12a", "ntpd\n"}}, 0, ""},
        {"a name that only begins as a keeper's", {{"90", "chronyd-helper\n"}, {"91", "ntpdx\n"}}, 0, ""},
    };
    for (const Case& c : cases) {
        TemporaryDirectory root{"vok-ntp-processes"};
        mkdir((root.path() + "/proc").c_str(), 0755);
        mkdir((root.path() + "/proc/5").c_str(), 0755);  // a process that has ended: no comm
        for (const auto& [entry, comm] : c.processes) {
            std::string folder = root.path() + "/proc/" + entry;
            mkdir(folder.c_str(), 0755);
            std::FILE* file = std::fopen((folder + "/comm").c_str(), "w");
            ASSERT_NE(file, nullptr) << folder;
            std::fputs(comm.c_str(), file);
            std::fclose(file);
        }
        NtpEvidence evidence = read_ntp_evidence(root.path().c_str());
        EXPECT_EQ(evidence.keeper_pid, c.pid) << c.what;
        EXPECT_STREQ(evidence.keeper_process, c.name) << c.what;
    }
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

// The mark of a run that a keeper held back: made once, by this process,
// never through a link, and only in a directory that nobody else may
// change, since whoever could would take the mark away and let the next
// run correct across the keeper's span.
TEST(HeldMarkTest, LeftOnlyWhereNobodyElseCanTakeItAway) {
    namespace fs = std::filesystem;
    struct Case {
        const char* what;
        void (*arrange)(const std::string& directory);  // the state directory, 0755 at first
        const char* error;                              // what leave_held_mark says; "" when the mark is left
        bool mark_is_file;                              // afterwards a plain file is there
    } cases[] = {
        {"a fresh mark", [](const std::string&) {}, "", true},
        {"an earlier run's mark", [](const std::string& d) { std::fclose(std::fopen((d + "/ntp-kept").c_str(), "w")); },
         "", true},
        {"a link by the mark's name",
         [](const std::string& d) { symlink((d + "/elsewhere").c_str(), (d + "/ntp-kept").c_str()); },
         "something other than a file has its name", false},
        {"a folder by the mark's name", [](const std::string& d) { mkdir((d + "/ntp-kept").c_str(), 0755); },
         "something other than a file has its name", false},
        {"a directory that others may write", [](const std::string& d) { chmod(d.c_str(), 01777); },
         "may be changed by another user", false},
        {"a directory that its group may write", [](const std::string& d) { chmod(d.c_str(), 0775); },
         "may be changed by another user", false},
    };
    for (const Case& c : cases) {
        TemporaryDirectory root{"vok-held-mark"};
        std::string directory = root.file("state");
        mkdir(directory.c_str(), 0755);
        chmod(directory.c_str(), 0755);  // whatever the umask
        c.arrange(directory);
        std::string mark = directory + "/ntp-kept";
        std::string said = leave_held_mark(mark.c_str());
        EXPECT_NE(said.find(c.error), std::string::npos) << c.what << ": " << said;
        EXPECT_EQ(said.empty(), c.error[0] == '\0') << c.what << ": " << said;
        struct stat status;
        bool file = lstat(mark.c_str(), &status) == 0 && S_ISREG(status.st_mode);
        EXPECT_EQ(file, c.mark_is_file) << c.what;
        if (file) {
            EXPECT_EQ(status.st_uid, geteuid()) << c.what;
            EXPECT_EQ(status.st_size, 0) << c.what;
            EXPECT_EQ(status.st_mode & 07777, 0644u) << c.what;
        }
        EXPECT_FALSE(fs::exists(directory + "/elsewhere")) << c.what << ": the mark followed a link";
    }
}

TEST(HeldMarkTest, NoMarkWithoutItsDirectory) {
    TemporaryDirectory root{"vok-held-mark"};
    std::string state = root.file("state");
    struct Case {
        const char* what;
        std::string path;
        std::string error;
    } cases[] = {
        {"no directory", root.file("gone/ntp-kept"), root.file("gone") + ": No such file or directory"},
        {"the directory a link", state + "/ntp-kept", state + " is a symbolic link"},
        {"no file's name", state + "/", "not the path of a file"},
        {"no directory's name", "ntp-kept", "not the path of a file"},
    };
    mkdir(root.file("real").c_str(), 0755);
    symlink(root.file("real").c_str(), state.c_str());
    for (const Case& c : cases) EXPECT_EQ(leave_held_mark(c.path.c_str()), c.error) << c.what;
    EXPECT_FALSE(std::filesystem::exists(root.file("real/ntp-kept")));
}

// The program as the service runs it where a keeper runs: a process of
// this test's named chronyd (a copy of sleep), which the check must see
// however the kernel's discipline and this machine's own clients stand.
TEST(NtpCheckProgramTest, HeldRunLeavesItsMark) {
    TemporaryDirectory root{"vok-held-run"};
    std::string keeper = root.file("chronyd");
    std::filesystem::copy_file("/bin/sleep", keeper);
    chmod(keeper.c_str(), 0755);
    pid_t process = fork();
    ASSERT_GE(process, 0);
    if (process == 0) {
        execl(keeper.c_str(), "chronyd", "30", static_cast<char*>(nullptr));
        _exit(127);
    }
    // Ended on every way out, a failed assertion's too.
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reaper{process};
    // The child's name is the new program's once it has exec'd.
    std::string comm = "/proc/" + std::to_string(process) + "/comm";
    for (int tries = 0; tries < 500 && read_file(comm) != "chronyd\n"; ++tries) usleep(10'000);
    ASSERT_EQ(read_file(comm), "chronyd\n");

    std::string state = root.file("state");
    mkdir(state.c_str(), 0755);
    chmod(state.c_str(), 0755);
    std::string mark = state + "/ntp-kept";
    RunResult held = run_program(VOK_NTP_CHECK_PATH, {"--mark", mark}, {});
    RunResult unmarked = run_program(VOK_NTP_CHECK_PATH, {"--mark", root.file("gone/ntp-kept")}, {});
    RunResult plain = run_program(VOK_NTP_CHECK_PATH, {}, {});

    EXPECT_EQ(held.code, 254) << held.err;
    EXPECT_EQ(held.out.rfind("vok-drift: ", 0), 0u) << held.out;
    EXPECT_NE(held.out.find(" keeps the system clock ("), std::string::npos) << held.out;
    EXPECT_EQ(held.err, "");
    struct stat status;
    EXPECT_TRUE(lstat(mark.c_str(), &status) == 0 && S_ISREG(status.st_mode)) << "no mark at " << mark;
    // A mark that cannot be left fails the run rather than skip it unmarked.
    EXPECT_EQ(unmarked.code, 255);
    EXPECT_EQ(unmarked.out, held.out);
    EXPECT_EQ(unmarked.err, "vok: cannot leave the mark " + root.file("gone/ntp-kept") + ": " + root.file("gone") +
                                ": No such file or directory\n");
    // Without --mark the check holds as before and leaves nothing.
    EXPECT_EQ(plain.code, 254);
    EXPECT_EQ(sorted_names_in(state), std::vector<std::string>{"ntp-kept"});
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
    // Root of a container, or root whose own capabilities lack CAP_SYS_TIME
    // (a sandboxed build), could not set the clock either: the first case
    // would rightly skip, and the others would tell nothing apart from it.
    ClockPrivilege privilege = read_clock_privilege("");
    if (!privilege.read || !privilege.has_sys_time || !privilege.initial_user_namespace)
        GTEST_SKIP() << "this process may not set the system clock (no CAP_SYS_TIME of the machine's user "
                        "namespace), so the check's passing case cannot be seen here";
    const std::string check = VOK_NTP_CHECK_PATH;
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
         "vok: cannot check the drift correction's conditions: vok-ntp-check takes --may-set-clock, --mark FILE or "
         "nothing\n"},
        {"--mark without its file",
         check,
         {"--mark"},
         255,
         "",
         "vok: cannot check the drift correction's conditions: vok-ntp-check takes --may-set-clock, --mark FILE or "
         "nothing\n"},
    };
    for (const Case& c : cases) {
        RunResult result = run_program(c.program, c.arguments, {});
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
