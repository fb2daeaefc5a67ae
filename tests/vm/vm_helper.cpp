// The guest's measuring tool: the few things the checks need that busybox
// cannot do precisely enough.  It reads and sets the kernel's clocks to the
// nanosecond, meets the RTC at the start of its second, writes the CMOS
// registers directly, watches a program set the system clock, drops
// privileges and reports the guest's verdict to qemu.  It is linked statically and runs only
// inside the virtual machine, where it may set every clock freely.  It is
// one file, longer than the house's 500 lines, since it is one program that
// every guest takes whole, and its commands share its clock and RTC helpers.
//
// RTC values are taken as they are stored (as if UTC), whatever /etc/adjtime
// says: the checks work out local time themselves, so that they do not share
// vok's own conversion.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/rtc.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/reboot.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/timex.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

// A PC's ports: the MC146818 RTC's registers and qemu's isa-debug-exit.
// The ARM guests have neither; there the machine powers off instead, and
// the host reads the verdict from the console alone.
#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
#define VM_HELPER_PC_PORTS 1
#endif

namespace {

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "vm_helper: %s: %s\n", what, std::strerror(errno));
    std::exit(2);
}

// Prints the usage text, which is made from the table of commands at the
// end of this file, and ends with status 2.
[[noreturn]] void usage();

double seconds_of(clockid_t clock) {
    timespec now;
    if (clock_gettime(clock, &now) != 0) die("clock_gettime");
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Clock `one` minus clock `other`.  The host may hold the guest up between
// the two reads, by milliseconds when it is busy, and by a tenth of a
// second when it runs every guest of the suite beside a load; so `one` is
// read between two reads of `other`, and of a few tries the one whose reads
// of `other` lie closest together counts.
double clock_less(clockid_t one, clockid_t other) {
    double best_span = 1e9, difference = 0;
    for (int attempt = 0; attempt < 8; ++attempt) {
        double before = seconds_of(other);
        double reading = seconds_of(one);
        double after = seconds_of(other);
        if (after - before < best_span) {
            best_span = after - before;
            difference = reading - (before + after) / 2;
        }
    }
    return difference;
}

double realtime_less(clockid_t other) { return clock_less(CLOCK_REALTIME, other); }

int open_rtc() {
    int fd = open("/dev/rtc0", O_RDONLY);
    if (fd < 0) die("/dev/rtc0");
    return fd;
}

long long read_rtc(int fd) {
    rtc_time value{};
    if (ioctl(fd, RTC_RD_TIME, &value) != 0) die("RTC_RD_TIME");
    tm broken{};
    broken.tm_sec = value.tm_sec;
    broken.tm_min = value.tm_min;
    broken.tm_hour = value.tm_hour;
    broken.tm_mday = value.tm_mday;
    broken.tm_mon = value.tm_mon;
    broken.tm_year = value.tm_year;
    return static_cast<long long>(timegm(&broken));
}

struct Edge {
    long long rtc;     // the second that has just begun
    double realtime;   // CLOCK_REALTIME at that moment
    double monotonic;  // CLOCK_MONOTONIC at that moment
    double raw;        // CLOCK_MONOTONIC_RAW at that moment
};

// Polls the RTC without pause until its seconds change.  The change lies
// between the start of the last read that showed the old second and the end
// of the first read that shows the new one.  When the host has preempted the
// guest in between, that span is wide, and the next second is tried: the
// edge is then known to within two milliseconds.  A guest too starved for
// that within a few seconds gets the narrowest edge seen, and the checks
// that measure with it fail on their tolerances rather than here.  The raw
// clock's reading is taken from where the edge is met: adjtimex may steer
// the monotonic clock away from it by a tenth, and the narrowest edge may
// lie seconds before the return.
Edge wait_for_edge(int fd) {
    constexpr double narrow_enough = 0.002;
    double give_up = seconds_of(CLOCK_MONOTONIC) + 5;
    long long rtc = 0;
    double edge = 0;
    double narrowest = 1e9;
    double raw_less = 0;
    long long last = read_rtc(fd);
    double last_started = seconds_of(CLOCK_MONOTONIC);
    for (;;) {
        double started = seconds_of(CLOCK_MONOTONIC);
        long long now = read_rtc(fd);
        double ended = seconds_of(CLOCK_MONOTONIC);
        if (now != last && ended - last_started < narrowest) {
            narrowest = ended - last_started;
            rtc = now;
            edge = (last_started + ended) / 2;
            raw_less = clock_less(CLOCK_MONOTONIC_RAW, CLOCK_MONOTONIC);
        }
        if (narrowest <= narrow_enough || (ended > give_up && narrowest < 1e9)) break;
        if (ended > give_up + 5) {
            errno = ETIMEDOUT;
            die("the RTC's seconds do not change");
        }
        last = now;
        last_started = started;
    }
    // The RTC's second may have moved on since; the edge's moment has not.
    return {rtc, edge + realtime_less(CLOCK_MONOTONIC), edge, edge + raw_less};
}

void set_system(double seconds) {
    timespec value;
    value.tv_sec = static_cast<time_t>(seconds);
    double fraction = seconds - static_cast<double>(value.tv_sec);
    if (fraction < 0) {
        value.tv_sec -= 1;
        fraction += 1;
    }
    value.tv_nsec = static_cast<long>(fraction * 1e9);
    if (value.tv_nsec > 999'999'999) value.tv_nsec = 999'999'999;
    if (clock_settime(CLOCK_REALTIME, &value) != 0) die("clock_settime");
}

// The descriptors of process `pid` that name an RTC device.
int rtc_descriptors(pid_t pid) {
    std::string directory = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = opendir(directory.c_str());
    if (fds == nullptr) return -1;
    int count = 0;
    while (dirent* entry = readdir(fds)) {
        char target[256];
        std::string link = directory + "/" + entry->d_name;
        ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        if (length <= 0) continue;
        target[length] = '\0';
        if (std::strncmp(target, "/dev/rtc", 8) == 0) ++count;
    }
    closedir(fds);
    return count;
}

// Reads what the program on the pseudo-terminal writes into `output` until
// it holds `text` at or after `from`, or `limit` (monotonic) passes.  With
// `held`, it wakes every millisecond to see whether the guest runs: a
// wake-up more than 2 ms after the one before means the host held the
// guest's processor up, and the time beyond those 2 ms is added to `held`.
// The program under test cannot cause such a gap by its own work: the
// helper, woken by its timer after a sleep, takes the processor from it
// within the scheduler's wake-up granularity (1 ms on one processor).
bool read_until(int master, std::string* output, std::size_t from, const char* text, double limit,
                double* held = nullptr) {
    double last = seconds_of(CLOCK_MONOTONIC);
    while (output->find(text, from) == std::string::npos) {
        double left = limit - last;
        if (left <= 0) return false;
        pollfd terminal{master, POLLIN, 0};
        int ready = poll(&terminal, 1, held != nullptr ? 1 : static_cast<int>(left * 1000) + 1);
        double now = seconds_of(CLOCK_MONOTONIC);
        if (held != nullptr && now - last > 0.002) *held += now - last - 0.002;
        last = now;
        if (ready <= 0) continue;
        char buffer[512];
        ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) return false;
        output->append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

// Sends the program on the pseudo-terminal a key, which ends a running
// clock, and collects what it writes for 2 s; gives its exit status, or
// 128 + the signal, SIGKILL when it had not ended by then.
int end_on_key(int master, pid_t pid, std::string* output) {
    if (write(master, "x", 1) != 1) {
        // The program has gone already; its status says how.
    }
    read_until(master, output, output->size(), "\x01never", seconds_of(CLOCK_MONOTONIC) + 2);
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Starts a program on a new pseudo-terminal, whose master end goes to
// `*master`; with `streams_null`, its standard input and output are
// /dev/null instead, and only its standard error and its controlling
// terminal are the pseudo-terminal.
pid_t start_on_pty(char** program, bool streams_null, int* master) {
    pid_t pid = forkpty(master, nullptr, nullptr, nullptr);
    if (pid < 0) die("forkpty");
    if (pid == 0) {
        if (streams_null) {
            int null = open("/dev/null", O_RDWR);
            if (null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(null, STDOUT_FILENO) < 0) _exit(126);
        }
        execv(program[0], program);
        _exit(127);
    }
    return pid;
}

// Runs a program on a pseudo-terminal of its own, as on a user's terminal;
// once it has written WAIT_TEXT and waited a fifth of a second more, sets
// the system clock to SECONDS as date -s would, and times how long the
// program takes to write SEEN_TEXT after that, and how much of that time
// the host held the guest up (read_until).  Then a key, which
// ends a running clock.  Prints the delay in seconds (-1 when SEEN_TEXT
// never came), the seconds held up, the number of RTC devices the program
// held just before the set, its exit status and what it wrote, one to a
// line.
int pty_set(const char* wait_text, double seconds, const char* seen_text, char** program) {
    int master;
    pid_t pid = start_on_pty(program, false, &master);
    std::string output;
    double delay = -1;
    double held = 0;
    int rtc = -1;
    if (read_until(master, &output, 0, wait_text, seconds_of(CLOCK_MONOTONIC) + 10)) {
        usleep(200'000);
        rtc = rtc_descriptors(pid);
        // What came meanwhile is not the answer to the set.
        pollfd terminal{master, POLLIN, 0};
        char buffer[512];
        while (poll(&terminal, 1, 0) > 0) {
            ssize_t n = read(master, buffer, sizeof buffer);
            if (n <= 0) break;
            output.append(buffer, static_cast<std::size_t>(n));
        }
        std::size_t from = output.size();
        set_system(seconds);
        double set_at = seconds_of(CLOCK_MONOTONIC);
        if (read_until(master, &output, from, seen_text, set_at + 5, &held)) {
            delay = seconds_of(CLOCK_MONOTONIC) - set_at;
        }
    }
    int status = end_on_key(master, pid, &output);
    std::printf("%.6f\n%.6f\n%d\n%d\n", delay, held, rtc, status);
    std::fwrite(output.data(), 1, output.size(), stdout);
    std::printf("\n");
    return 0;
}

// The processor seconds, user and system, that process `pid` has used.
double cpu_seconds_of(pid_t pid) {
    FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (stat == nullptr) return -1;
    // The command's name, in parentheses, may hold blanks; the fields
    // after it are counted from its closing parenthesis.
    char line[1024];
    std::size_t length = std::fread(line, 1, sizeof line - 1, stat);
    std::fclose(stat);
    line[length] = '\0';
    const char* at = std::strrchr(line, ')');
    unsigned long user = 0, system = 0;
    if (at == nullptr ||
        std::sscanf(at + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user, &system) != 2) {
        return -1;
    }
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Runs a program on a pseudo-terminal of its own (its standard input and
// output /dev/null, always ready to read, when STREAMS is "null"; the
// terminal when "tty"); once it has
// written WAIT_TEXT, measures the processor time it uses over SECONDS of
// waiting, then sends a key, which ends a running clock.  Prints the
// processor seconds of that stretch, the program's exit status (128 + the
// signal when it did not end on the key within 2 s and was killed), and
// what it wrote, one to a line.
int pty_cpu(const char* input, const char* wait_text, double seconds, char** program) {
    int master;
    pid_t pid = start_on_pty(program, std::strcmp(input, "null") == 0, &master);
    std::string output;
    double used = -1;
    if (read_until(master, &output, 0, wait_text, seconds_of(CLOCK_MONOTONIC) + 10)) {
        double first = cpu_seconds_of(pid);
        read_until(master, &output, output.size(), "\x01never", seconds_of(CLOCK_MONOTONIC) + seconds);
        double last = cpu_seconds_of(pid);
        if (first >= 0 && last >= 0) used = last - first;
    }
    int status = end_on_key(master, pid, &output);
    std::printf("%.3f\n%d\n", used, status);
    std::fwrite(output.data(), 1, output.size(), stdout);
    std::printf("\n");
    return 0;
}

// How often a process has gone to sleep so far (its voluntary context
// switches, from /proc/PID/status), or -1 where that cannot be read.
long sleeps_of(pid_t pid) {
    FILE* status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (status == nullptr) return -1;
    char line[256];
    long sleeps = -1;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "voluntary_ctxt_switches: %ld", &sleeps) == 1) break;
    }
    std::fclose(status);
    return sleeps;
}

// Runs a program on a pseudo-terminal until it writes WAIT_TEXT, then for
// SECONDS more, and ends it with a key, as pty-cpu does; prints how often it
// went to sleep over those seconds, how long they were, and its exit
// status: "SLEEPS SECONDS STATUS".
int pty_sleeps(const char* wait_text, double seconds, char** program) {
    int master;
    pid_t pid = start_on_pty(program, false, &master);
    std::string output;
    long sleeps = -1;
    double took = 0;
    if (read_until(master, &output, 0, wait_text, seconds_of(CLOCK_MONOTONIC) + 10)) {
        long first = sleeps_of(pid);
        double started = seconds_of(CLOCK_MONOTONIC);
        read_until(master, &output, output.size(), "\x01never", started + seconds);
        long last = sleeps_of(pid);
        took = seconds_of(CLOCK_MONOTONIC) - started;
        if (first >= 0 && last >= 0) sleeps = last - first;
    }
    int status = end_on_key(master, pid, &output);
    std::printf("%ld %.3f %d\n", sleeps, took, status);
    return 0;
}

// Runs a program to its end with its output thrown away, and prints the
// processor seconds it used, the seconds it took, its exit status and how
// often it went to sleep (its voluntary context switches).
int cpu_use(char** program) {
    double started = seconds_of(CLOCK_MONOTONIC);
    pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        if (null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(null, STDOUT_FILENO) < 0) _exit(126);
        execv(program[0], program);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) < 0) die("wait4");
    double used = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::printf("%.3f %.3f %d %ld\n", used, seconds_of(CLOCK_MONOTONIC) - started,
                WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), usage.ru_nvcsw);
    return 0;
}

bool parse_stamp(const char* text, tm* out) {
    int year, month, day, hour, minute, second;
    char rest;
    if (std::strlen(text) != 14 ||
        std::sscanf(text, "%4d%2d%2d%2d%2d%2d%c", &year, &month, &day, &hour, &minute, &second, &rest) != 6)
        return false;
    *out = tm{};
    out->tm_year = year - 1900;
    out->tm_mon = month - 1;
    out->tm_mday = day;
    out->tm_hour = hour;
    out->tm_min = minute;
    out->tm_sec = second;
    out->tm_isdst = -1;
    return true;
}

// Runs the program under ptrace and writes to `log` one line for each set of
// CLOCK_REALTIME that succeeded (and to LOG.exec when it started), a clock_settime or a clock_adjtime step
// (ADJ_SETOFFSET): where the set landed, then the system clock minus the
// monotonic clock before and after the call.  The landing is the moment a
// clock_settime asks for (read from its timespec on the way in), or the
// system clock on the way in plus the step, which is where the step puts
// the clock whenever the kernel takes it.  The last two figures differ by
// exactly how far the set moved the clock.  (The system clock read after
// the call would add the time the tracer takes to wake, milliseconds on a
// busy host.)  A seccomp filter stops the program at those two calls
// alone, so that it runs at full speed everywhere else (its waits for the
// RTC's edge included).  Ends with the program's status.
#if defined(__x86_64__)
[[noreturn]] void trace_sets(const char* log, char** program) {
    FILE* out = std::fopen(log, "w");
    if (out == nullptr) die(log);
    // The command is given as the process starts, the moment the kernel
    // counts as its start, for where a set of a time given must land:
    // LOG.exec holds the monotonic clock then.
    std::string exec_log = std::string(log) + ".exec";
    FILE* exec_out = std::fopen(exec_log.c_str(), "w");
    if (exec_out == nullptr) die(exec_log.c_str());
    std::fprintf(exec_out, "%.6f\n", seconds_of(CLOCK_MONOTONIC));
    std::fclose(exec_out);
    pid_t child = fork();
    if (child < 0) die("fork");
    if (child == 0) {
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 4),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clock_settime, 1, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clock_adjtime, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog filters{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) die("PTRACE_TRACEME");
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) die("PR_SET_NO_NEW_PRIVS");
        if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filters) != 0) die("PR_SET_SECCOMP");
        execv(program[0], program);
        die(program[0]);
    }
    int status;
    // The child stops with SIGTRAP once its exec has succeeded.
    if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) die("waitpid");
    long options = PTRACE_O_TRACESECCOMP | PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL;
    if (ptrace(PTRACE_SETOPTIONS, child, nullptr, reinterpret_cast<void*>(options)) != 0) die("PTRACE_SETOPTIONS");
    int request = PTRACE_CONT;
    int pass_signal = 0;
    double wall_before = 0;
    double asked = 0;
    bool a_set = false;
    for (;;) {
        if (ptrace(static_cast<__ptrace_request>(request), child, nullptr,
                   reinterpret_cast<void*>(static_cast<long>(pass_signal))) != 0)
            die("ptrace");
        request = PTRACE_CONT;
        pass_signal = 0;
        if (waitpid(child, &status, 0) != child) die("waitpid");
        if (WIFEXITED(status) || WIFSIGNALED(status)) break;
        double wall = realtime_less(CLOCK_MONOTONIC);
        user_regs_struct regs{};
        if (status >> 8 == (SIGTRAP | PTRACE_EVENT_SECCOMP << 8)) {
            // On its way into the set: note what it asks for, run it, and
            // stop again on the way out.
            wall_before = wall;
            if (ptrace(PTRACE_GETREGS, child, nullptr, &regs) != 0) die("PTRACE_GETREGS");
            auto peek = [&](unsigned long long address) {
                errno = 0;
                long word = ptrace(PTRACE_PEEKDATA, child, reinterpret_cast<void*>(address), nullptr);
                if (errno != 0) die("PTRACE_PEEKDATA");
                return word;
            };
            if (regs.orig_rax == SYS_clock_settime) {
                a_set = true;
                asked = static_cast<double>(peek(regs.rsi)) + static_cast<double>(peek(regs.rsi + 8)) / 1e9;
            } else {
                // A clock_adjtime that steps: its modes, then the step, in
                // nanoseconds with ADJ_NANO.  Any other is no set.
                long modes = peek(regs.rsi + offsetof(timex, modes)) & 0xffffffff;
                a_set = (modes & ADJ_SETOFFSET) != 0;
                long seconds = peek(regs.rsi + offsetof(timex, time));
                long fraction = peek(regs.rsi + offsetof(timex, time) + sizeof(long));
                double scale = (modes & ADJ_NANO) != 0 ? 1e9 : 1e6;
                asked =
                    seconds_of(CLOCK_REALTIME) + static_cast<double>(seconds) + static_cast<double>(fraction) / scale;
            }
            request = PTRACE_SYSCALL;
        } else if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
            if (ptrace(PTRACE_GETREGS, child, nullptr, &regs) != 0) die("PTRACE_GETREGS");
            // clock_settime returns 0, clock_adjtime the clock's state.
            if (a_set && regs.rdi == CLOCK_REALTIME && static_cast<long long>(regs.rax) >= 0)
                std::fprintf(out, "%.6f %.6f %.6f\n", asked, wall_before, wall);
            a_set = false;
        } else {
            pass_signal = WSTOPSIG(status);
        }
    }
    std::fclose(out);
    std::exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}
#else
// The tracer reads the registers of x86-64's system call convention; the
// groups that trace sets run on the PC guests only.
[[noreturn]] void trace_sets(const char*, char**) {
    errno = ENOSYS;
    die("sets (traced runs are for the PC guests)");
}
#endif

#if !defined(VM_HELPER_PC_PORTS)
[[noreturn]] void no_pc_ports(const char* command) {
    errno = ENOSYS;
    die(command);
}
#endif

// Sets the RTC open at `fd` to the UTC second `when`, as it is stored
// whatever /etc/adjtime says.
void set_rtc_on(int fd, time_t when) {
    tm broken;
    gmtime_r(&when, &broken);
    rtc_time value{};
    value.tm_sec = broken.tm_sec;
    value.tm_min = broken.tm_min;
    value.tm_hour = broken.tm_hour;
    value.tm_mday = broken.tm_mday;
    value.tm_mon = broken.tm_mon;
    value.tm_year = broken.tm_year;
    if (ioctl(fd, RTC_SET_TIME, &value) != 0) die("RTC_SET_TIME");
}

// How the RTC takes a write: meets one of its edges, writes the second it
// shows then (so the reading does not change) PHASE seconds after that edge,
// and meets the next edge.  The next edge's delay after the write and after
// the edge before, in seconds: a chip that keeps the phase of its second
// gives 1 - PHASE and 1, one that begins a new second a fixed delay after a
// write gives that delay whatever the phase.
struct WriteDelay {
    double after_write;
    double after_edge;
};

// A host that holds the guest up past the moment of the write would make
// it at another phase, and a chip that keeps its phase would then pass for
// one that restarts (seen beside a load: "restarts 0.787844" of a chip
// that keeps its phase, as a write meant for 0.7 s and made half a second
// late meets the next edge as long after it as the write at 0.2 does).  So
// a write is made only on time, and one that took long is made again, from
// a new edge, up to eight times.
WriteDelay measure_write_delay(int fd, double phase) {
    Edge before{};
    double written = 0;
    for (int attempt = 1;; ++attempt) {
        before = wait_for_edge(fd);
        double at = before.monotonic + phase;
        while (seconds_of(CLOCK_MONOTONIC) < at - 0.002) usleep(1000);
        while (seconds_of(CLOCK_MONOTONIC) < at) {
        }
        if (seconds_of(CLOCK_MONOTONIC) > at + 0.002 && attempt < 8) continue;
        set_rtc_on(fd, static_cast<time_t>(before.rtc));
        written = seconds_of(CLOCK_MONOTONIC);
        if (written - at < 0.005 || attempt >= 8) break;
    }
    Edge after = wait_for_edge(fd);
    // A busy guest may meet a later edge; the chip's second is a second.
    double after_write = std::fmod(after.monotonic - written, 1.0);
    if (after_write < 0.05) after_write += 1.0;
    return {after_write, after.monotonic - before.monotonic};
}

// What kind of RTC the guest has, told from two writes at different
// phases: "keeps 0" when its edges stay whole seconds from where they were,
// or "restarts DELAY" when the next comes the same delay after either write.
void print_rtc_kind() {
    int fd = open_rtc();
    WriteDelay early = measure_write_delay(fd, 0.2);
    WriteDelay late = measure_write_delay(fd, 0.7);
    if (std::fabs(early.after_write - late.after_write) < 0.01) {
        std::printf("restarts %.6f\n", (early.after_write + late.after_write) / 2);
    } else if (std::fabs(early.after_edge - std::round(early.after_edge)) < 0.01 &&
               std::fabs(late.after_edge - std::round(late.after_edge)) < 0.01) {
        std::printf("keeps 0\n");
    } else {
        std::printf("unknown %.6f %.6f\n", early.after_write, late.after_write);
    }
}

// How late the RTC's update interrupt wakes a reader: meets an edge by
// polling, then waits for the interrupt of the next second, and prints the
// wake's delay after that next edge (the edge one second on).
void rtc_interrupt_delay() {
    int fd = open_rtc();
    Edge edge = wait_for_edge(fd);
    if (ioctl(fd, RTC_UIE_ON, 0) != 0) die("RTC_UIE_ON");
    unsigned long events;
    // The first may be of the edge just met.
    for (;;) {
        if (read(fd, &events, sizeof events) < 0) die("read");
        double woke = seconds_of(CLOCK_MONOTONIC);
        if (woke - edge.monotonic > 0.5) {
            std::printf("%.6f\n", woke - edge.monotonic - 1);
            break;
        }
    }
    ioctl(fd, RTC_UIE_OFF, 0);
}

// True time, for a system clock that adjtimex makes run fast or slow.
// adjtimex steers CLOCK_REALTIME and CLOCK_MONOTONIC alike, but not
// CLOCK_MONOTONIC_RAW, which counts the clock source's own ticks; under
// qemu those follow the host.  So true time is a known moment plus the raw
// clock's count since: true-mark writes the pair to a file, the other
// commands read it.
struct TrueMark {
    double epoch;  // true time at the mark
    double raw;    // CLOCK_MONOTONIC_RAW at the mark
};

TrueMark read_mark(const char* path) {
    FILE* in = std::fopen(path, "r");
    if (in == nullptr) die(path);
    TrueMark mark{};
    if (std::fscanf(in, "%lf %lf", &mark.epoch, &mark.raw) != 2) {
        errno = EINVAL;
        die(path);
    }
    std::fclose(in);
    return mark;
}

double true_now(const TrueMark& mark) { return mark.epoch + (seconds_of(CLOCK_MONOTONIC_RAW) - mark.raw); }

// The system clock minus true time.
double true_error(const TrueMark& mark) { return realtime_less(CLOCK_MONOTONIC_RAW) - (mark.epoch - mark.raw); }

void set_rtc_to(time_t when) {
    int fd = open_rtc();
    set_rtc_on(fd, when);
    close(fd);
}

// Sets the RTC to EPOCH and makes true time the RTC's from then, less
// RTC_AHEAD seconds: the mark is the start of the RTC's next second, met
// after the write, whenever the chip begins it (one that keeps its phase, at
// its old phase; one that restarts, its delay after the write).  The system
// clock is set to true time too.
void mark_true_time(const char* path, long long epoch, double rtc_ahead) {
    int fd = open_rtc();
    set_rtc_on(fd, static_cast<time_t>(epoch));
    Edge edge = wait_for_edge(fd);
    TrueMark mark{static_cast<double>(edge.rtc) - rtc_ahead, edge.raw};
    set_system(true_now(mark));
    FILE* out = std::fopen(path, "w");
    if (out == nullptr) die(path);
    std::fprintf(out, "%.6f %.9f\n", mark.epoch, mark.raw);
    if (std::fclose(out) != 0) die(path);
}

// Waits until true time is SECOND + FRACTION, then runs the program, each
// argument @TIME@ replaced by SECOND as local hh:mm:ss: a user who types the
// time of a time signal and presses return on its tick.  The system clock at
// the start of the program goes to FILE.exec.  Ends with the program's
// status, or 3 when the moment had passed already.
[[noreturn]] void run_at_true_time(const char* path, long long second, double fraction, char** program) {
    TrueMark mark = read_mark(path);
    double target = static_cast<double>(second) + fraction;
    if (true_now(mark) > target) {
        std::fprintf(stderr, "vm_helper: at-true: %.3f has passed already (now %.3f)\n", target, true_now(mark));
        std::exit(3);
    }
    // Sleeps run on the steered clock, up to a tenth fast or slow: most of
    // what is left, then the last millisecond spun on the raw clock.
    for (double left; (left = target - true_now(mark)) > 0.002;) {
        double nap = left * 0.8;
        timespec pause{static_cast<time_t>(nap),
                       static_cast<long>((nap - static_cast<double>(static_cast<time_t>(nap))) * 1e9)};
        nanosleep(&pause, nullptr);
    }
    while (true_now(mark) < target) {
    }
    double clock = seconds_of(CLOCK_REALTIME);
    time_t when = static_cast<time_t>(second);
    tm local;
    localtime_r(&when, &local);
    static char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
    for (char** argument = program; *argument != nullptr; ++argument) {
        if (std::strcmp(*argument, "@TIME@") == 0) *argument = text;
    }
    std::string exec_path = std::string(path) + ".exec";
    FILE* out = std::fopen(exec_path.c_str(), "w");
    if (out == nullptr) die(exec_path.c_str());
    std::fprintf(out, "%.6f\n", clock);
    std::fclose(out);
    // A process of its own, started on the signal as a shell starts the
    // command typed on it.
    pid_t child = fork();
    if (child < 0) die("fork");
    if (child == 0) {
        execv(program[0], program);
        die(program[0]);
    }
    int status;
    if (waitpid(child, &status, 0) != child) die("waitpid");
    std::exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

// The commands, each given the arguments after its name and how many there
// are, and ending with the helper's exit status.  A check that the count
// fits has been made before; the first argument is arguments[0].

int now_command(int, char**) {
    std::printf("%.6f\n", seconds_of(CLOCK_REALTIME));
    return 0;
}

int monotonic_command(int, char**) {
    std::printf("%.6f\n", seconds_of(CLOCK_MONOTONIC));
    return 0;
}

// The system clock minus the monotonic clock: constant until someone sets
// the system clock.
int wall_command(int, char**) {
    std::printf("%.6f\n", realtime_less(CLOCK_MONOTONIC));
    return 0;
}

int rtc_command(int, char**) {
    std::printf("%lld\n", read_rtc(open_rtc()));
    return 0;
}

int set_rtc_command(int, char** arguments) {
    set_rtc_to(static_cast<time_t>(std::atoll(arguments[0])));
    return 0;
}

// The monotonic clock once the write was done: a chip that restarts begins
// its next second its delay after it.
int set_rtc_stamped_command(int, char** arguments) {
    set_rtc_to(static_cast<time_t>(std::atoll(arguments[0])));
    std::printf("%.6f\n", seconds_of(CLOCK_MONOTONIC));
    return 0;
}

int set_system_command(int, char** arguments) {
    set_system(std::atof(arguments[0]));
    return 0;
}

// The RTC's reading minus the system clock's and minus the monotonic
// clock's, at the start of an RTC second, and that second itself.
int edge_command(int, char**) {
    Edge edge = wait_for_edge(open_rtc());
    std::printf("%.6f %.6f %lld\n", static_cast<double>(edge.rtc) - edge.realtime,
                static_cast<double>(edge.rtc) - edge.monotonic, edge.rtc);
    return 0;
}

// Sets the system clock to the RTC's stored value plus DELTA seconds.
int system_from_rtc_command(int, char** arguments) {
    double delta = std::atof(arguments[0]);
    Edge edge = wait_for_edge(open_rtc());
    double since = seconds_of(CLOCK_MONOTONIC) - edge.monotonic;
    set_system(static_cast<double>(edge.rtc) + delta + since);
    return 0;
}

// The epoch second of a stamp taken as local time (`local`) or as UTC; a
// stamp that is not one is a usage error.
int print_epoch_of(const char* stamp, bool local) {
    tm broken;
    if (!parse_stamp(stamp, &broken)) usage();
    time_t when = local ? mktime(&broken) : timegm(&broken);
    std::printf("%lld\n", static_cast<long long>(when));
    return 0;
}

int local_epoch_command(int, char** arguments) { return print_epoch_of(arguments[0], true); }

int utc_epoch_command(int, char** arguments) { return print_epoch_of(arguments[0], false); }

[[noreturn]] int as_user_command(int, char** arguments) {
    auto id = static_cast<uid_t>(std::atol(arguments[0]));
    if (setgroups(0, nullptr) != 0) die("setgroups");
    if (setgid(id) != 0) die("setgid");
    if (setuid(id) != 0) die("setuid");
    execv(arguments[1], arguments + 1);
    die(arguments[1]);
}

[[noreturn]] int sets_command(int, char** arguments) { trace_sets(arguments[0], arguments + 1); }

int pty_set_command(int, char** arguments) {
    return pty_set(arguments[0], std::atof(arguments[1]), arguments[2], arguments + 3);
}

int pty_cpu_command(int, char** arguments) {
    return pty_cpu(arguments[0], arguments[1], std::atof(arguments[2]), arguments + 3);
}

int pty_sleeps_command(int, char** arguments) {
    return pty_sleeps(arguments[0], std::atof(arguments[1]), arguments + 2);
}

int cpu_use_command(int, char** arguments) { return cpu_use(arguments); }

// The kernel's clock discipline as an NTP client leaves it: "on" clears
// STA_UNSYNC with a small error estimate, as a client does once it has
// synchronised; "off" sets it, as at boot.
int ntp_sync_command(int, char** arguments) {
    timex discipline{};
    discipline.modes = ADJ_STATUS | ADJ_MAXERROR | ADJ_ESTERROR;
    bool on = std::strcmp(arguments[0], "on") == 0;
    discipline.status = on ? STA_PLL : STA_UNSYNC;
    discipline.maxerror = on ? 1000 : 16000000;
    discipline.esterror = on ? 100 : 16000000;
    if (adjtimex(&discipline) == -1) die("adjtimex");
    return 0;
}

int write_delay_command(int, char** arguments) {
    WriteDelay delay = measure_write_delay(open_rtc(), std::atof(arguments[0]));
    std::printf("%.6f %.6f\n", delay.after_write, delay.after_edge);
    return 0;
}

// Runs the program and prints how long it took in seconds, how many times
// it went to sleep (voluntary context switches: each one a wake-up) and its
// exit status.
int rusage_command(int, char** arguments) {
    double started = seconds_of(CLOCK_MONOTONIC);
    pid_t child = fork();
    if (child < 0) die("fork");
    if (child == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 1);
        execv(arguments[0], arguments);
        die(arguments[0]);
    }
    int status;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child) die("wait4");
    std::printf("%.6f %ld %d\n", seconds_of(CLOCK_MONOTONIC) - started, usage.ru_nvcsw,
                WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    return 0;
}

int rtc_kind_command(int, char**) {
    print_rtc_kind();
    return 0;
}

int interrupt_delay_command(int, char**) {
    rtc_interrupt_delay();
    return 0;
}

int true_mark_command(int count, char** arguments) {
    mark_true_time(arguments[0], std::atoll(arguments[1]), count == 3 ? std::atof(arguments[2]) : 0);
    return 0;
}

int true_now_command(int, char** arguments) {
    std::printf("%.6f\n", true_now(read_mark(arguments[0])));
    return 0;
}

// The RTC's reading minus true time at the start of an RTC second: near 0
// while nobody but true-mark has set the RTC, whatever adjtimex does to the
// system clock.
int true_edge_command(int, char** arguments) {
    TrueMark mark = read_mark(arguments[0]);
    Edge edge = wait_for_edge(open_rtc());
    std::printf("%.6f\n", static_cast<double>(edge.rtc) - (mark.epoch + edge.raw - mark.raw));
    return 0;
}

int true_error_command(int, char** arguments) {
    std::printf("%.6f\n", true_error(read_mark(arguments[0])));
    return 0;
}

[[noreturn]] int at_true_command(int, char** arguments) {
    run_at_true_time(arguments[0], std::atoll(arguments[1]), std::atof(arguments[2]), arguments + 3);
}

#if defined(VM_HELPER_PC_PORTS)
// Bit 7 (SET) of the MC146818's register B stops its updates: the RTC then
// shows the same second for as long as the bit stays.
int rtc_halt_command(int, char** arguments) {
    if (ioperm(0x70, 2, 1) != 0) die("ioperm");
    outb(0x0b, 0x70);
    auto b = static_cast<unsigned char>(inb(0x71));
    b = std::strcmp(arguments[0], "on") == 0 ? static_cast<unsigned char>(b | 0x80)
                                             : static_cast<unsigned char>(b & 0x7f);
    outb(0x0b, 0x70);
    outb(b, 0x71);
    return 0;
}

// Pairs of register and value, in any base strtol reads (0x13).  Nonsense
// stays as it is only while the RTC is halted: qemu's MC146818, running,
// takes what is written as a time and carries it into range.
int cmos_write_command(int count, char** arguments) {
    if (ioperm(0x70, 2, 1) != 0) die("ioperm");
    for (int i = 0; i + 1 < count; i += 2) {
        outb(static_cast<unsigned char>(std::strtol(arguments[i], nullptr, 0) & 0x7f), 0x70);
        outb(static_cast<unsigned char>(std::strtol(arguments[i + 1], nullptr, 0)), 0x71);
    }
    return 0;
}

// qemu's isa-debug-exit device at 0xf4 ends the machine with
// (STATUS << 1) | 1, which is how the host learns the verdict.
[[noreturn]] int exit_command(int, char** arguments) {
    if (ioperm(0xf4, 4, 1) != 0) die("ioperm");
    outb(static_cast<unsigned char>(std::atoi(arguments[0])), 0xf4);
    errno = ENODEV;
    die("isa-debug-exit did not end the machine");
}
#else
[[noreturn]] int rtc_halt_command(int, char**) { no_pc_ports("rtc-halt"); }

[[noreturn]] int cmos_write_command(int, char**) { no_pc_ports("cmos-write"); }

// qemu -no-reboot ends the machine when it powers off; the verdict is on
// the console already.
[[noreturn]] int exit_command(int, char**) {
    sync();
    reboot(RB_POWER_OFF);
    die("power off");
}
#endif

// How many arguments a command takes: from `least` to `most`, where `most`
// may be `any` (no bound) or `pairs` (no bound, and an even count).
constexpr int any = -1;
constexpr int pairs = -2;

struct Command {
    const char* name;
    const char* arguments;  // as the usage text shows them after the name
    int least;
    int most;
    int (*run)(int count, char** arguments);
    bool starts_line = false;  // of the usage text, which would be too wide as one line
};

// In the order of the usage text, which is made from this table.  The
// commands that read a clock take no arguments and ignore any they are
// given.  Without a PC's ports, rtc-halt and cmos-write fail whatever they
// are given, rather than with the usage text.
constexpr Command commands[] = {
    {"now", "", 0, any, now_command},
    {"monotonic", "", 0, any, monotonic_command},
    {"wall", "", 0, any, wall_command},
    {"rtc", "", 0, any, rtc_command},
    {"set-rtc", "EPOCH", 1, 1, set_rtc_command},
    {"set-system", "SECONDS", 1, 1, set_system_command},
    {"edge", "", 0, any, edge_command, true},
    {"system-from-rtc", "DELTA", 1, 1, system_from_rtc_command},
    {"local-epoch", "YYYYMMDDhhmmss", 1, 1, local_epoch_command},
    {"utc-epoch", "YYYYMMDDhhmmss", 1, 1, utc_epoch_command, true},
    {"as-user", "UID PROGRAM [ARGUMENT...]", 2, any, as_user_command},
#if defined(VM_HELPER_PC_PORTS)
    {"rtc-halt", "on|off", 1, 1, rtc_halt_command, true},
    {"cmos-write", "REGISTER VALUE...", 2, pairs, cmos_write_command},
#else
    {"rtc-halt", "on|off", 0, any, rtc_halt_command, true},
    {"cmos-write", "REGISTER VALUE...", 0, any, cmos_write_command},
#endif
    {"sets", "FILE PROGRAM [ARGUMENT...]", 2, any, sets_command},
    {"pty-set", "WAIT_TEXT SECONDS SEEN_TEXT PROGRAM [ARGUMENT...]", 4, any, pty_set_command, true},
    {"ntp-sync", "on|off", 1, 1, ntp_sync_command},
    {"pty-cpu", "null|tty WAIT_TEXT SECONDS PROGRAM [ARGUMENT...]", 4, any, pty_cpu_command, true},
    {"pty-sleeps", "WAIT_TEXT SECONDS PROGRAM [ARGUMENT...]", 3, any, pty_sleeps_command, true},
    {"cpu-use", "PROGRAM [ARGUMENT...]", 1, any, cpu_use_command},
    {"true-mark", "FILE EPOCH [RTC_AHEAD]", 2, 3, true_mark_command, true},
    {"true-now", "FILE", 1, 1, true_now_command},
    {"true-error", "FILE", 1, 1, true_error_command},
    {"true-edge", "FILE", 1, 1, true_edge_command},
    {"at-true", "FILE SECOND FRACTION PROGRAM [ARGUMENT...]", 4, any, at_true_command, true},
    {"exit", "STATUS", 1, 1, exit_command},
    {"write-delay", "PHASE", 1, 1, write_delay_command, true},
    {"rtc-kind", "", 0, any, rtc_kind_command},
    {"interrupt-delay", "", 0, any, interrupt_delay_command},
    {"set-rtc-stamped", "EPOCH", 1, 1, set_rtc_stamped_command},
    {"rusage", "PROGRAM [ARGUMENT...]", 1, any, rusage_command, true},
};

bool takes(const Command& command, int count) {
    if (count < command.least) return false;
    if (command.most == pairs) return count % 2 == 0;
    return command.most == any || count <= command.most;
}

[[noreturn]] void usage() {
    std::fputs("usage: vm_helper", stderr);
    for (const Command& command : commands) {
        if (&command == commands) {
            std::fputs(" ", stderr);
        } else {
            std::fputs(command.starts_line ? "\n       | " : " | ", stderr);
        }
        std::fputs(command.name, stderr);
        if (*command.arguments != '\0') std::fprintf(stderr, " %s", command.arguments);
    }
    std::fputs("\n", stderr);
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) usage();
    for (const Command& command : commands) {
        if (std::strcmp(argv[1], command.name) != 0) continue;
        if (!takes(command, argc - 2)) usage();
        return command.run(argc - 2, argv + 2);
    }
    usage();
}
