// Opening the calibration file and taking its lock: a blocked wait for
// another holder, bounded by a timer; the file the kernel opened, links
// followed; and closing it again.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <string>

#include "platform/common/signals.h"
#include "platform/platform.h"
#include "platform/storage/locked_file.h"
#include "platform/storage/storage_parts.h"

namespace {

constexpr int lock_poll_ms = 2;

// The file that the kernel opened for `path`, symbolic links followed by
// the kernel itself, so that its link protections (fs.protected_symlinks)
// apply; the new file goes beside it and is renamed onto this name.  Empty
// when the kernel cannot tell (no /proc) and `path` is a link: the file is
// then written in place, since a rename would replace the link.
std::string opened_path(int fd, const std::string& path) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    ssize_t length = readlink(link, target, sizeof target - 1);
    if (length > 0 && target[0] == '/') return std::string(target, static_cast<std::size_t>(length));
    return is_symbolic_link(path) ? std::string() : path;
}

// Whether `path` names the file that `opened` describes.
bool names_file(const std::string& path, const struct stat& opened) {
    struct stat named;
    return stat(path.c_str(), &named) == 0 && same_file(opened, named);
}

enum class Locking { held, unsupported, busy, failed };

// The bound of a wait for another holder's lock: a timer on the boot-time
// clock whose signal, a real-time one of its own, breaks the blocked flock
// at the deadline.  The same signal sent by anyone else does what it would
// have done had nobody been waiting.
struct sigaction lock_wait_saved_action;

void end_lock_wait(int signal_number, siginfo_t* info, void*) {
    if (info->si_code == SI_TIMER) return;
    sigaction(signal_number, &lock_wait_saved_action, nullptr);
    raise(signal_number);
}

class LockWaitBound {
public:
    explicit LockWaitBound(std::int64_t deadline_ms) : signal_(lock_wait_signal()) {
        struct sigaction action {};
        action.sa_sigaction = end_lock_wait;
        action.sa_flags = SA_SIGINFO;  // not SA_RESTART: the flock is to end
        sigemptyset(&action.sa_mask);
        if (sigaction(signal_, &action, &lock_wait_saved_action) != 0) return;
        installed_ = true;
        sigevent event{};
        event.sigev_notify = SIGEV_SIGNAL;
        event.sigev_signo = signal_;
        if (timer_create(CLOCK_BOOTTIME, &event, &timer_) != 0) return;
        armed_ = true;
        itimerspec when{};
        when.it_value.tv_sec = static_cast<std::time_t>(deadline_ms / 1000);
        when.it_value.tv_nsec = static_cast<long>(deadline_ms % 1000) * 1'000'000;
        timer_settime(timer_, TIMER_ABSTIME, &when, nullptr);
    }
    ~LockWaitBound() {
        if (armed_) timer_delete(timer_);
        if (installed_) sigaction(signal_, &lock_wait_saved_action, nullptr);
    }
    LockWaitBound(const LockWaitBound&) = delete;
    LockWaitBound& operator=(const LockWaitBound&) = delete;
    // Without a timer the wait cannot block, and falls back on short naps.
    bool bounds() const { return armed_; }

private:
    int signal_;
    timer_t timer_{};
    bool installed_ = false;
    bool armed_ = false;
};

// Takes the lock, waiting until `deadline` for another holder: blocked in
// flock, not polling, so that a run that waits wakes once, when the other
// lets go.
Locking lock_until(int fd, int operation, std::int64_t deadline, int* error) {
    if (flock(fd, operation | LOCK_NB) == 0) return Locking::held;
    *error = errno;
    // A file system without locks (some network and FUSE ones): the file
    // is still worth using, as it was before locks existed.
    if (*error == ENOLCK || *error == EOPNOTSUPP) return Locking::unsupported;
    if (*error != EWOULDBLOCK && *error != EINTR) return Locking::failed;
    LockWaitBound bound(deadline);
    for (;;) {
        if (monotonic_ms() >= deadline) return Locking::busy;
        int attempt = bound.bounds() ? flock(fd, operation) : flock(fd, operation | LOCK_NB);
        if (attempt == 0) return Locking::held;
        *error = errno;
        if (*error == ENOLCK || *error == EOPNOTSUPP) return Locking::unsupported;
        if (*error != EWOULDBLOCK && *error != EINTR) return Locking::failed;
        if (!bound.bounds()) sleep_ms(lock_poll_ms);
    }
}

// Opens `path` non-blocking, so that a pipe named so cannot hang the open;
// the flag means nothing for the regular files we go on with.  A directory,
// a device or a pipe counts as a file that cannot be opened.  With O_CREAT,
// a new file gets what fopen would have given it.
int open_regular(const std::string& path, int flags, struct stat* info, int* error) {
    int fd = open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        *error = errno;
        return -1;
    }
    if (fstat(fd, info) != 0 || !S_ISREG(info->st_mode)) {
        *error = EINVAL;
        close(fd);
        return -1;
    }
    return fd;
}

// An update opens the file for writing; a file that may only be read is
// still read, and the caller learns that it cannot be written.
int open_for(const std::string& path, FileAccess access, struct stat* info, bool* writable, int* error) {
    switch (access) {
        case FileAccess::read: *writable = false; return open_regular(path, O_RDONLY, info, error);
        case FileAccess::replace: {
            // Read too where it may be: an in-place write keeps what it
            // replaces, to write it back.
            *writable = true;
            int fd = open_regular(path, O_RDWR, info, error);
            return fd >= 0 || *error != EACCES ? fd : open_regular(path, O_WRONLY, info, error);
        }
        case FileAccess::update: break;
    }
    *writable = true;
    int fd = open_regular(path, O_RDWR, info, error);
    if (fd >= 0 || (*error != EACCES && *error != EPERM && *error != EROFS && *error != ETXTBSY)) return fd;
    *writable = false;
    return open_regular(path, O_RDONLY, info, error);
}

// The name a new file is renamed to in place of the one open at `fd`:
// the kernel's name for it.  Inside a chroot or another mount namespace that
// name may find nothing; while the path still finds the file, the path is
// what a rename can go to.
std::string rename_target(int fd, const char* path, const struct stat& opened) {
    std::string target = opened_path(fd, path);
    if (!target.empty() && !names_file(target, opened) && names_file(path, opened)) {
        target = is_symbolic_link(path) ? std::string() : std::string(path);
    }
    return target;
}

// Removes the file that file_open_locked made through a link, while it is still the
// empty file made then.
void remove_created(LockedFile* file) {
    if (!file->created || file->descriptor < 0) return;
    file->created = false;
    struct stat opened, named;
    if (file->target.empty() || fstat(file->descriptor, &opened) != 0 || opened.st_size != 0) return;
    if (lstat(file->target.c_str(), &named) == 0 && same_file(opened, named)) unlink(file->target.c_str());
}

}  // namespace

// "dir/" of "dir/name", "" of a bare name.
std::string directory_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string name_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool is_symbolic_link(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

FileStatus file_open_locked(const char* path, FileAccess access, std::int64_t wait_ms, LockedFile* file) {
    file_close(file);
    file->name = name_of(path);
    std::int64_t deadline = monotonic_ms() + wait_ms;
    int operation = access == FileAccess::read ? LOCK_SH : LOCK_EX;
    for (;;) {
        struct stat opened;
        int error = 0;
        bool created = false;
        int fd = open_for(path, access, &opened, &file->writable, &error);
        if (fd < 0 && error == ENOENT && access == FileAccess::replace) {
            // A new file where there was none: nothing to lock yet.
            if (!is_symbolic_link(path)) {
                file->target = path;
                break;
            }
            // A symbolic link that names a file not made yet (a package's
            // link into its state directory): the kernel follows it, with
            // its protections, and makes the file, empty, so that the new
            // file can go beside it.  A run that gives up before its commit
            // removes it again (remove_created).
            fd = open_regular(path, O_WRONLY | O_CREAT, &opened, &error);
            created = fd >= 0;
        }
        if (fd < 0) return file_status(FileOutcome::cannot_open, error);
        Locking locking = lock_until(fd, operation, deadline, &error);
        if (locking == Locking::busy || locking == Locking::failed) {
            close(fd);
            return file_status(locking == Locking::busy ? FileOutcome::locked : FileOutcome::cannot_lock, error);
        }
        // Another run that held the lock may have renamed a new file over
        // the one we opened; the lock we got is then on a file nobody will
        // read again, and we take the new one's.
        std::string target = rename_target(fd, path, opened);
        if (names_file(target.empty() ? path : target, opened)) {
            file->target = target;
            file->descriptor = fd;
            file->created = created;
            file->size = opened.st_size;
            break;
        }
        close(fd);
    }
    // Leftovers are removed by every writer: with locks, a leftover whose
    // run is gone holds no lock either; without them the pid alone tells.
    if (access != FileAccess::read) remove_leftovers(*file, temporary_prefix(file->name));
    return file_done;
}

FileStatus file_read_head(const LockedFile& file, void* buffer, std::size_t size, std::size_t* got) {
    *got = 0;
    while (*got < size) {
        ssize_t n = pread(file.descriptor, static_cast<char*>(buffer) + *got, size - *got, static_cast<off_t>(*got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return file_status(FileOutcome::cannot_read, errno);
        if (n == 0) break;
        *got += static_cast<std::size_t>(n);
    }
    return file_done;
}

void file_close(LockedFile* file) {
    file_discard(file);
    remove_created(file);
    if (file->descriptor >= 0) close(file->descriptor);
    file->descriptor = -1;
    file->writable = false;
    file->created = false;
    file->size = 0;
}

bool file_exists(const char* path) {
    struct stat info;
    return stat(path, &info) == 0;
}
