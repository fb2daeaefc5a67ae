/*
 * Swaps signal actions and masks, each time saving what it found so that it can be put back. A
 * catch keeps old actions by index, in step with its signal list, and its caught_ flags decide
 * what install skips and remove restores. The holds change the signal mask instead, and their end
 * restores the mask saved at their start.
 */
#include "platform/common/signals.h"

#include <ctime>

int lock_wait_signal() { return SIGRTMIN; }

void SignalCatch::install(void (*handler)(int), int flags) {
    for (std::size_t i = 0; i < count_; ++i) {
        // A second install must not save the catch's own handler as the action to put back.
        if (caught_[i]) continue;
        if (sigaction(signals_[i], nullptr, &kept_[i]) != 0 || kept_[i].sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = handler;
        action.sa_flags = flags;
        sigemptyset(&action.sa_mask);
        caught_[i] = sigaction(signals_[i], &action, nullptr) == 0;
    }
}

void SignalCatch::remove() {
    for (std::size_t i = 0; i < count_; ++i) {
        if (caught_[i]) sigaction(signals_[i], &kept_[i], nullptr);
        caught_[i] = false;
    }
}

void SignalCatch::restore(int signal_number) const {
    for (std::size_t i = 0; i < count_; ++i) {
        if (signals_[i] == signal_number) sigaction(signal_number, &kept_[i], nullptr);
    }
}

void block_ending_signals(sigset_t* previous) {
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number : process_ending_signals) sigaddset(&set, signal_number);
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) sigaddset(&set, signal_number);
    sigprocmask(SIG_BLOCK, &set, previous);
}

void restore_signal_mask(const sigset_t& previous) { sigprocmask(SIG_SETMASK, &previous, nullptr); }

void hold_ending_signals(SignalHold* hold) {
    // Blocking again would overwrite the saved mask with one that already blocks these signals,
    // and release would then leave them blocked.
    if (hold->held) return;
    block_ending_signals(&hold->previous);
    hold->held = true;
}

void release_ending_signals(SignalHold* hold) {
    if (!hold->held) return;
    // Cleared first, because a waiting signal may be delivered inside the mask change, before it
    // returns.
    hold->held = false;
    restore_signal_mask(hold->previous);
}

SelfRaisedSignalHold::SelfRaisedSignalHold(int signal_number) : signal_(signal_number) {
    sigset_t pending, set;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, signal_) == 1;
    sigemptyset(&set);
    sigaddset(&set, signal_);
    sigprocmask(SIG_BLOCK, &set, &previous_);
}

SelfRaisedSignalHold::~SelfRaisedSignalHold() {
    sigset_t pending;
    sigpending(&pending);
    // Taken while still blocked, since unblocking would deliver it; the zero timeout keeps
    // sigtimedwait from waiting.
    if (!was_pending_ && sigismember(&pending, signal_) == 1) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, signal_);
        timespec now{0, 0};
        sigtimedwait(&set, nullptr, &now);
    }
    sigprocmask(SIG_SETMASK, &previous_, nullptr);
}
