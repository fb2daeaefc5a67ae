// The console on the controlling terminal, for both backends.
//
// Keys are read from /dev/tty in non-canonical mode without echo, so that a
// key press is seen at once and never shows; output goes to the same file
// with the terminal's own controls (ANSI/VT100).  The settings found at open
// are the ones put back, whichever way the process leaves: the signal
// handlers below restore them before the signal takes its default course.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/common/console.h"
#include "platform/common/signals.h"

namespace {

// The longest wait for the next byte of a key that sends several.  A
// terminal writes such a sequence in one go, so the bytes normally arrive
// together; the wait only covers a slow line.  It is also how long the
// Escape key on its own takes to be told apart from the start of a sequence.
constexpr int sequence_gap_ms = 50;

// Read by the signal handlers, so set before they are installed and left
// alone until they are removed.
volatile sig_atomic_t console_fd = -1;
termios saved_settings;
termios key_settings;

bool terminal_gone = false;  // hung up
bool hangup_taken = false;   // by a console_drain_key, as the last key
SignalCatch ending_catch{terminal_ending_signals};
SignalCatch stop_catch{terminal_stop_signals};
SignalCatch continue_catch{continue_signals};

// Whether the terminal holds key_settings, put there by us and not yet put
// back.
volatile sig_atomic_t settings_ours = 0;

// Puts the settings back, unless they are not ours to put back: put back
// already (a process killed while stopped by Ctrl-Z), or the terminal has
// gone to another process group, the shell's, which then holds settings of
// its own (bash restores its own when it takes the terminal back from a job
// that stopped or died by a signal).  SIGTTOU is ignored meanwhile, so that
// losing the terminal between the test and the change cannot stop the
// process here, in the middle of a signal handler.
void put_back_settings() {
    if (settings_ours == 0) return;
    settings_ours = 0;
    if (tcgetpgrp(console_fd) != getpgrp()) return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction previous {};
    sigaction(SIGTTOU, &ignore, &previous);
    tcsetattr(console_fd, TCSANOW, &saved_settings);
    sigaction(SIGTTOU, &previous, nullptr);
}

// Continued in the background (bg), the process stops here on SIGTTOU until
// it is brought to the foreground, as any program that needs the terminal.
void take_settings() {
    while (tcsetattr(console_fd, TCSANOW, &key_settings) != 0) {
        if (errno != EINTR) return;
    }
    settings_ours = 1;
}

// Puts the settings back, then lets the signal do what it would have done
// without us, so that the parent sees the process end by that signal.  The
// handler is installed with SA_RESETHAND | SA_NODEFER: the action is already
// the default again and the signal is not blocked, so raise() ends the
// process here.
extern "C" void end_on_signal(int signal_number) {
    put_back_settings();
    raise(signal_number);
}

// Ctrl-Z: the shell gets its settings back while the process is stopped,
// and the process takes its own again when it is continued.
extern "C" void stop_on_signal(int signal_number) {
    int saved_errno = errno;
    put_back_settings();
    struct sigaction stop_now {};
    stop_now.sa_handler = SIG_DFL;
    sigemptyset(&stop_now.sa_mask);
    sigaction(signal_number, &stop_now, nullptr);
    // Not blocked (SA_NODEFER), so the process stops inside raise() and
    // goes on from here when it is continued.
    raise(signal_number);
    struct sigaction again {};
    again.sa_handler = stop_on_signal;
    again.sa_flags = SA_NODEFER | SA_RESTART;
    sigemptyset(&again.sa_mask);
    sigaction(signal_number, &again, nullptr);
    take_settings();
    errno = saved_errno;
}

// SIGSTOP cannot be caught, so the terminal keeps our settings while the
// process is stopped, and the shell, which puts its own back when a job
// stops, leaves them there after fg: the clock would then see keys only
// after Enter, and echoed.  So on every continue the settings are taken
// again, as long as they are ours to take (not put back by console_close or
// a Ctrl-Z, which takes them again itself) and the process is in the
// foreground (continued by bg it leaves the terminal to the shell; the fg
// that follows continues it again).
extern "C" void continue_on_signal(int) {
    int saved_errno = errno;
    if (settings_ours != 0 && console_fd >= 0 && tcgetpgrp(console_fd) == getpgrp()) {
        tcsetattr(console_fd, TCSANOW, &key_settings);
    }
    errno = saved_errno;
}

void install_handlers() {
    ending_catch.install(end_on_signal, SA_RESETHAND | SA_NODEFER);
    stop_catch.install(stop_on_signal, SA_NODEFER | SA_RESTART);
    continue_catch.install(continue_on_signal, SA_RESTART);
}

void remove_handlers() {
    ending_catch.remove();
    stop_catch.remove();
    continue_catch.remove();
}

// Whether input (or the hang-up) is there within `wait_ms`, which is 0 or
// the short gap between the bytes of one key.
bool input_within(int wait_ms) {
    if (terminal_gone && !hangup_taken) return true;
    if (console_fd < 0 || terminal_gone) return false;
    pollfd terminal{console_fd, POLLIN, 0};
    int ready = poll(&terminal, 1, wait_ms);
    if (ready <= 0) return false;  // none, or a signal: the caller asks again
    if ((terminal.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) terminal_gone = true;
    return true;
}

enum : int { no_byte = -1, gone = -2 };

// The next byte of input within `wait_ms`, no_byte when none came, or gone
// when the terminal has hung up.
int next_byte(int wait_ms) {
    if (terminal_gone) return gone;
    if (!input_within(wait_ms)) return no_byte;
    if (terminal_gone) return gone;
    unsigned char byte;
    for (;;) {
        ssize_t n = read(console_fd, &byte, 1);
        if (n == 1) return byte;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return no_byte;
        // A hung-up terminal reads as end of file or fails with EIO.
        terminal_gone = true;
        return gone;
    }
}

// The bytes of a UTF-8 character after its lead byte.
void drain_utf8_rest(int lead) {
    int rest = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    for (int i = 0; i < rest; ++i) {
        int byte = next_byte(sequence_gap_ms);
        if (byte < 0x80 || byte > 0xBF) return;  // none, gone, or not a continuation: the character ends
    }
}

// What follows an Escape: a control sequence (ESC [ parameters final), a
// single shift (ESC O letter, sent by F1 to F4 and by the arrows in
// application mode), or a key pressed with Alt (ESC key).
void drain_escape_rest() {
    int byte = next_byte(sequence_gap_ms);
    if (byte == '[') {
        byte = next_byte(sequence_gap_ms);
        // The Linux console sends F1 to F5 as ESC [ [ letter.
        if (byte == '[') {
            next_byte(sequence_gap_ms);
            return;
        }
        // Parameter and intermediate bytes lie in 0x20..0x3F; the final byte
        // follows them.
        while (byte >= 0x20 && byte <= 0x3F) byte = next_byte(sequence_gap_ms);
    } else if (byte == 'O') {
        next_byte(sequence_gap_ms);
    } else if (byte >= 0xC0) {
        drain_utf8_rest(byte);
    }
}

void write_all(const char* text, std::size_t length) {
    while (length > 0 && !terminal_gone) {
        ssize_t n = write(console_fd, text, length);
        if (n > 0) {
            text += n;
            length -= static_cast<std::size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            terminal_gone = true;
        }
    }
}

}  // namespace

bool console_open(int* error) {
    if (console_fd >= 0) return true;
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (error != nullptr) *error = errno;
        return false;
    }
    if (tcgetattr(fd, &saved_settings) != 0) {
        if (error != nullptr) *error = errno;
        close(fd);
        return false;
    }
    key_settings = saved_settings;
    // Each byte as it comes, without echo; reads never block, since poll()
    // does the waiting.  Without IXON, Ctrl-S and Ctrl-Q are keys like the
    // others instead of stopping the output.
    key_settings.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ECHONL));
    key_settings.c_iflag &= static_cast<tcflag_t>(~IXON);
    key_settings.c_cc[VMIN] = 0;
    key_settings.c_cc[VTIME] = 0;
    terminal_gone = false;
    hangup_taken = false;
    console_fd = fd;
    install_handlers();
    take_settings();
    if (settings_ours == 0) {
        if (error != nullptr) *error = errno;
        remove_handlers();
        console_fd = -1;
        close(fd);
        return false;
    }
    return true;
}

void console_close() {
    if (console_fd < 0) return;
    put_back_settings();
    remove_handlers();
    int fd = console_fd;
    console_fd = -1;
    close(fd);
}

bool console_key_waiting() { return input_within(0); }

int console_wait_descriptor() {
    if (terminal_gone && hangup_taken) return -1;
    return console_fd;
}

bool console_drain_key() {
    int byte = next_byte(0);
    if (byte == 0x1B) {
        drain_escape_rest();
    } else if (byte >= 0xC0) {
        drain_utf8_rest(byte);
    }
    if (!terminal_gone) return true;
    hangup_taken = true;
    return false;
}

void console_drain_keys() {
    while (console_key_waiting() && console_drain_key()) {
    }
}

void console_write(const char* text) { write_all(text, std::strlen(text)); }

// IND, not a line feed character: the terminal's output processing turns a
// line feed into carriage return and line feed, and standard output, which
// writes to the same terminal, relies on that.
void console_line_feed() { console_write("\033D"); }

void console_cursor_up_to_column_one() { console_write("\r\033[A"); }
