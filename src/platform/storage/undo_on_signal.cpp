// What a signal that ends the process undoes first, while a replacement is
// not committed: the new file is removed, and a head written in place is
// put back.  Every function here but the handler is called with the ending
// signals blocked (block_ending_signals).
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "platform/common/signals.h"
#include "platform/storage/storage_parts.h"

namespace {

// What a signal must undo before the process ends, set only while the
// signals are blocked, so that a handler never sees it half written: a new
// file to remove, and the head of a record written in place before its
// clock was set, with the bytes and the length it replaced.
char armed_path[PATH_MAX + 64];
volatile sig_atomic_t armed = 0;
volatile sig_atomic_t armed_in_place = 0;
int armed_fd = -1;
unsigned char armed_old_head[64];
std::size_t armed_old_length = 0;
off_t armed_old_size = 0;
off_t armed_new_size = 0;

// While a new file exists or a head in place is not committed, each of
// the signals that end a process removes the one or writes the other back
// first.
SignalCatch undo_catch{process_ending_signals};

extern "C" void undo_and_end(int signal_number) {
    int saved_errno = errno;
    if (armed != 0) unlink(armed_path);
    armed = 0;
    if (armed_in_place != 0) {
        write_back_old_head(armed_fd, armed_old_head, armed_old_length, armed_old_size, armed_new_size);
    }
    armed_in_place = 0;
    undo_catch.restore(signal_number);
    errno = saved_errno;
    // Not blocked (SA_NODEFER): the signal now takes its earlier course,
    // so that the parent sees the process end by it.
    raise(signal_number);
}

void install_handlers() { undo_catch.install(undo_and_end, SA_RESETHAND | SA_NODEFER); }

// Once nothing is left to undo.
void uninstall_handlers() {
    if (armed != 0 || armed_in_place != 0) return;
    undo_catch.remove();
}

}  // namespace

bool write_back_old_head(int fd, const unsigned char* old, std::size_t length, off_t old_size, off_t new_size) {
    std::size_t done = 0;
    while (done < length) {
        ssize_t n = pwrite(fd, old + done, length - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    if (old_size < new_size && ftruncate(fd, old_size) != 0) return false;
    return fsync(fd) == 0;
}

void arm_new_file(const std::string& path) {
    std::size_t length = path.size() < sizeof armed_path - 1 ? path.size() : sizeof armed_path - 1;
    std::memcpy(armed_path, path.data(), length);
    armed_path[length] = '\0';
    armed = 1;
    install_handlers();
}

void disarm_new_file() {
    armed = 0;
    uninstall_handlers();
}

void arm_in_place(int fd, const std::string& old, off_t old_size, off_t new_size) {
    armed_fd = fd;
    armed_new_size = new_size;
    armed_old_length = old.size() < sizeof armed_old_head ? old.size() : sizeof armed_old_head;
    std::memcpy(armed_old_head, old.data(), armed_old_length);
    armed_old_size = old_size;
    armed_in_place = 1;
    install_handlers();
}

void disarm_in_place() {
    armed_in_place = 0;
    uninstall_handlers();
}
