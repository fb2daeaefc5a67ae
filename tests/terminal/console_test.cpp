// The console services on a pseudo-terminal of their own: the bytes of one
// key arriving apart are still drained as one key, a key typed later is
// left for the shell, a hang-up ends a wait for a key, and the settings come
// back exactly.  Each case runs in a child whose controlling terminal is the
// pseudo-terminal; the test plays the keyboard on the other side.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/common/console.h"

namespace {

// A write to the keyboard side, after a pause.
struct Typed {
    int pause_ms;
    std::string bytes;
};

// What happened in the child: every byte that was left in the terminal
// after the keys were drained (which the shell would read next), or a note
// of what went wrong.
struct ChildReport {
    std::string text;
    int status = -1;
};

void write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

std::string read_until_closed(int fd) {
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

// Settings that differ from any terminal's defaults, so that a restore to
// the defaults would not pass for a restore of these.
void set_unusual_settings(int fd) {
    termios settings{};
    tcgetattr(fd, &settings);
    settings.c_lflag |= ECHONL;
    settings.c_cc[VERASE] = 0x08;
    settings.c_cc[VMIN] = 3;
    tcsetattr(fd, TCSANOW, &settings);
}

bool same_settings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// Typed after the keys, once the drain is over: whatever comes before it in
// the terminal is what the shell would have read.
constexpr char end_mark = '#';
constexpr int end_mark_pause_ms = 150;

// Blocks on the console's descriptor, as the clock waits do, until a key
// (or the hang-up) is waiting.
void wait_for_key() {
    while (!console_key_waiting()) {
        pollfd console{console_wait_descriptor(), POLLIN, 0};
        poll(&console, 1, 100);
    }
}

// In the child: opens the console, waits for a key, drains the keys that
// are waiting, closes the console, and reports through `report` whatever
// reaches the terminal after it, up to the end mark.
[[noreturn]] void drain_one_key_in_child(int report) {
    alarm(10);  // a wait that never ends fails the test instead of hanging it
    termios before{};
    tcgetattr(STDIN_FILENO, &before);
    if (!console_open()) {
        write_all(report, "console_open failed");
        _exit(1);
    }
    wait_for_key();
    console_drain_keys();
    console_close();
    termios after{};
    tcgetattr(STDIN_FILENO, &after);
    if (!same_settings(before, after)) write_all(report, "settings changed;");
    // What the shell would read next, up to the end mark; raw, so that it
    // need not be a line.
    termios raw = after;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    pollfd input{STDIN_FILENO, POLLIN, 0};
    std::string left;
    while (poll(&input, 1, 2000) > 0) {
        char byte;
        if (read(STDIN_FILENO, &byte, 1) != 1 || byte == end_mark) break;
        left += byte;
    }
    tcsetattr(STDIN_FILENO, TCSANOW, &after);
    write_all(report, left);
    _exit(0);
}

// Runs `child` with the pseudo-terminal as its controlling terminal, types
// `keys` into it, and collects the child's report.
ChildReport run_on_terminal(void (*child)(int), const std::vector<Typed>& keys, bool hang_up = false) {
    int report[2];
    if (pipe(report) != 0) return {"pipe failed"};
    int master;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) return {"forkpty failed"};
    if (pid == 0) {
        close(report[0]);
        set_unusual_settings(STDIN_FILENO);
        child(report[1]);
    }
    close(report[1]);
    // Let the child open the console before the first key.
    usleep(100'000);
    for (const Typed& typed : keys) {
        usleep(static_cast<useconds_t>(typed.pause_ms) * 1000);
        write_all(master, typed.bytes);
    }
    if (hang_up) {
        close(master);
    } else {
        usleep(end_mark_pause_ms * 1000);
        write_all(master, std::string(1, end_mark));
    }
    ChildReport result;
    result.text = read_until_closed(report[0]);
    close(report[0]);
    waitpid(pid, &result.status, 0);
    if (!hang_up) close(master);
    return result;
}

TEST(Console, KeysAreDrainedWholeEvenWhenTheirBytesComeApart) {
    struct Case {
        const char* name;
        std::vector<Typed> keys;
        const char* left;  // for the shell
    };
    const Case cases[] = {
        {"a letter", {{0, "x"}}, ""},
        {"an arrow in one piece", {{0, "\033[A"}}, ""},
        {"an arrow in two", {{0, "\033"}, {10, "[A"}}, ""},
        {"F5, cut inside its parameters", {{0, "\033[1"}, {10, "5~"}}, ""},
        {"F1 as a single shift", {{0, "\033"}, {10, "O"}, {10, "P"}}, ""},
        {"F1 of the Linux console", {{0, "\033[["}, {10, "A"}}, ""},
        {"Alt-x", {{0, "\033"}, {10, "x"}}, ""},
        {"a UTF-8 letter in two", {{0, "\xc3"}, {10, "\xa9"}}, ""},
        {"a UTF-8 letter of four bytes", {{0, "\xf0\x9f"}, {10, "\x98\x80"}}, ""},
        {"three keys at once", {{0, "ab\033[B"}}, ""},
        // A key typed after the drain has ended belongs to the shell.
        {"a key typed later", {{0, "x"}, {120, "y"}}, "y"},
        {"a key typed well after Escape", {{0, "\033"}, {200, "z"}}, "z"},
    };
    for (const Case& c : cases) {
        ChildReport report = run_on_terminal(drain_one_key_in_child, c.keys);
        EXPECT_TRUE(WIFEXITED(report.status) && WEXITSTATUS(report.status) == 0) << c.name << ": " << report.text;
        EXPECT_EQ(report.text, c.left) << c.name;
    }
}

// Under nohup a hang-up does not end the process, so the wait must end by
// itself: the hang-up reads as a last key.
[[noreturn]] void wait_through_hang_up_in_child(int report) {
    alarm(10);
    signal(SIGHUP, SIG_IGN);
    if (!console_open()) {
        write_all(report, "console_open failed");
        _exit(1);
    }
    wait_for_key();
    int keys = 0;
    while (console_key_waiting() && console_drain_key()) ++keys;
    // After the hang-up no key is waiting, and there is nothing left to
    // wait on, so that a wait does not spin on the dead terminal.
    bool waiting_after = console_key_waiting();
    bool descriptor_after = console_wait_descriptor() >= 0;
    console_close();
    write_all(report, "ended after " + std::to_string(keys) + " keys" + (waiting_after ? ", still waiting" : "") +
                          (descriptor_after ? ", still a descriptor to wait on" : ""));
    _exit(0);
}

TEST(Console, AHangUpEndsTheWaitForAKey) {
    ChildReport report = run_on_terminal(wait_through_hang_up_in_child, {}, true);
    EXPECT_EQ(report.text, "ended after 0 keys");
    EXPECT_TRUE(WIFEXITED(report.status)) << report.status;
}

// Without a controlling terminal the console cannot open, and says why.
TEST(Console, NoControllingTerminal) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setsid();
        int error = 0;
        _exit(!console_open(&error) && error == ENXIO ? 0 : 1);
    }
    int status;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
