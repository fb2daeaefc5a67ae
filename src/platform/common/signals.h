// Signals, for every part of vok that must put something right before a
// signal ends the process, or that keeps signals waiting for a moment: the
// lists, one for each purpose; the handlers put in place of the actions a
// list had, which the handlers put back before the signal takes its course;
// and the holds.
//
// Two parts catch signals, each with its own list: the console
// (console.cpp), to put the terminal's settings back, and the calibration
// file's writes (storage/), to undo what is not committed.  The writes'
// handlers put back the action they found before they raise the signal
// again, so that a console opened before them still puts the terminal right.
#pragma once

#include <signal.h>

#include <cstddef>

// The signals whose default action ends the process and that it may catch.
// Before any of them ends a run, a new calibration file is removed and a
// record written in place is put back (storage/); while a clock is set and
// its booking committed, they wait, and so do the real-time signals, whose
// default action ends a process too (SignalHold).
inline constexpr int process_ending_signals[] = {SIGHUP,    SIGINT,  SIGQUIT, SIGTERM, SIGPIPE,
                                                 SIGALRM,   SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ,
                                                 SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR,  SIGSTKFLT};

// The signals that a user at the console or a terminal that hangs up sends:
// the console puts the terminal's settings back before any of them ends the
// process.
inline constexpr int terminal_ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Ctrl-Z, and the continue after any stop: the console gives the shell its
// settings back for the one and takes its own again at the other.
inline constexpr int terminal_stop_signals[] = {SIGTSTP};
inline constexpr int continue_signals[] = {SIGCONT};

// The real-time signal that a wait for the calibration file's lock has its
// timer raise, to break the blocked flock at the deadline.
int lock_wait_signal();

// Handlers put in place of the actions that the signals of one list had,
// and those actions put back.  A signal that the process ignores (SIGHUP
// under nohup, SIGTSTP under a shell without job control) stays ignored.
class SignalCatch {
public:
    template <std::size_t N>
    constexpr explicit SignalCatch(const int (&signals)[N]) : signals_(signals), count_(N) {
        static_assert(N <= most_signals, "a longer list than a catch holds");
    }
    SignalCatch(const SignalCatch&) = delete;
    SignalCatch& operator=(const SignalCatch&) = delete;

    // Catches with `handler` each signal of the list that it does not catch
    // yet, keeping the action the signal had.
    void install(void (*handler)(int), int flags);
    // Puts back every action kept; the list is caught no more.
    void remove();
    // Puts back the action kept for `signal_number`, when the list has it;
    // safe in a signal handler.
    void restore(int signal_number) const;

private:
    static constexpr std::size_t most_signals = 16;
    const int* signals_;
    std::size_t count_;
    bool caught_[most_signals] = {};
    struct sigaction kept_[most_signals] = {};
};

// Blocks process_ending_signals and the real-time signals; `previous`
// receives the mask they were blocked from.
void block_ending_signals(sigset_t* previous);
void restore_signal_mask(const sigset_t& previous);

// The signals of block_ending_signals, held from hold to release: a clock
// set and the commit of the record that books it then both happen, and a
// signal sent meanwhile takes its course afterwards.
struct SignalHold {
    sigset_t previous;
    bool held = false;
};
void hold_ending_signals(SignalHold* hold);
void release_ending_signals(SignalHold* hold);

// One signal held while the process does what may raise it itself (a write
// past RLIMIT_FSIZE raises SIGXFSZ): what the process raised meanwhile is
// taken back when the hold ends, and one sent from outside before it began
// is left to take its course.
class SelfRaisedSignalHold {
public:
    explicit SelfRaisedSignalHold(int signal_number);
    ~SelfRaisedSignalHold();
    SelfRaisedSignalHold(const SelfRaisedSignalHold&) = delete;
    SelfRaisedSignalHold& operator=(const SelfRaisedSignalHold&) = delete;

private:
    int signal_;
    sigset_t previous_;
    bool was_pending_ = false;
};
