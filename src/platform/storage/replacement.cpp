// The locked, atomic and in-place file writes of both backends.
#include "platform/storage/locked_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/common/signals.h"
#include "platform/platform.h"

namespace {

constexpr int lock_poll_ms = 2;
// A new file's random part: eight lower-case hexadecimal digits, by which,
// with the pid before them, a leftover is known; a word (".backup") is not.
constexpr std::size_t random_part_length = 8;
constexpr char random_letters[] = "0123456789abcdef";
// The largest pid a Linux kernel hands out (PID_MAX_LIMIT), and its digits.
constexpr long largest_pid = 4'194'304;
constexpr std::size_t largest_pid_digits = 7;
// The POSIX ACL of a file, as the kernel stores it.
constexpr const char* access_acl_name = "system.posix_acl_access";
// The inode flags (chattr) that a new file may be given by its owner and
// that say how the file is to be kept: no dump, no atime, synchronous
// writes, compression or none, no copy on write, no tail merging.  The
// immutable and append-only flags are not among them: a file that carries
// them cannot be replaced or written at all.
constexpr int kept_inode_flags =
    FS_NODUMP_FL | FS_NOATIME_FL | FS_SYNC_FL | FS_COMPR_FL | FS_NOCOMP_FL | FS_NOCOW_FL | FS_NOTAIL_FL;

FileStatus status(FileOutcome outcome, int error) { return {outcome, error}; }
constexpr FileStatus file_done{FileOutcome::done, 0};

// ---------------------------------------------------------------- names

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

// New files are named ".<name>.<pid>.<eight hex digits>" after the name the
// caller gave (vok.dat), not after a link's target, so that a long target
// name cannot make the new name too long.  The pid tells a later run whose
// file it is.
std::string temporary_prefix(const std::string& given_name) { return "." + given_name + "."; }

std::string random_part() {
    unsigned char bytes[random_part_length];
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        std::uint64_t mix = static_cast<std::uint64_t>(monotonic_ms()) * 0x9E3779B97F4A7C15u;
        for (unsigned char& byte : bytes) {
            byte = static_cast<unsigned char>(mix >> 56);
            mix = mix * 6364136223846793005u + 1442695040888963407u;
        }
    }
    std::string text;
    for (unsigned char byte : bytes) text += random_letters[byte % (sizeof random_letters - 1)];
    return text;
}

// ---------------------------------------------------------------- signals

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

// Puts back the head that an in-place write replaced; async-signal-safe.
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

// Called with the signals blocked.
void install_handlers() { undo_catch.install(undo_and_end, SA_RESETHAND | SA_NODEFER); }

// Called with the signals blocked, once nothing is left to undo.
void uninstall_handlers() {
    if (armed != 0 || armed_in_place != 0) return;
    undo_catch.remove();
}

// Called with the signals blocked.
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

// Called with the signals blocked; `old` is at most 64 bytes (a record).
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

// Whether a file may grow to `size` bytes under RLIMIT_FSIZE: an in-place
// write that the limit would cut short is not begun.
bool within_size_limit(off_t size) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
    return static_cast<rlim_t>(size) <= limit.rlim_cur;
}

// ---------------------------------------------------------------- locking

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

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
// a device or a pipe counts as a file that cannot be opened.
int open_regular(const std::string& path, int flags, struct stat* info, int* error) {
    int fd = open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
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

// ---------------------------------------------------------------- leftovers

bool process_is_gone(long pid) { return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// Whether `entry` is a new file of ours, ".<name>.<pid>.<eight hex digits>"
// exactly as create_new_file writes it: the pid in plain decimal digits,
// without sign, blank or leading zero, no larger than a pid can be, and
// the random part in random_letters; and whose pid it names.
bool is_new_file_name(const char* entry, const std::string& prefix, long* pid) {
    if (std::strncmp(entry, prefix.c_str(), prefix.size()) != 0) return false;
    const char* digits = entry + prefix.size();
    std::size_t length = 0;
    while (digits[length] >= '0' && digits[length] <= '9') ++length;
    if (length == 0 || length > largest_pid_digits || digits[0] == '0' || digits[length] != '.') return false;
    *pid = std::strtol(digits, nullptr, 10);
    if (*pid > largest_pid) return false;
    const char* random = digits + length + 1;
    if (std::strlen(random) != random_part_length) return false;
    return std::strspn(random, random_letters) == random_part_length;
}

// Removes one leftover, unless its run may still be alive: its pid exists
// (in this pid namespace), or, where there are locks, it holds the lock
// that every writer holds on its new file until it is renamed or removed.
// Only a regular file with a single name, owned by whoever owns the
// record, is taken: vok makes nothing else, and a name alike is somebody's.
void remove_leftover(int directory_fd, const char* entry, long pid, uid_t owner) {
    if (pid == getpid() || !process_is_gone(pid)) return;
    int fd = openat(directory_fd, entry, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat opened, named;
    bool ours = fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_nlink == 1 && opened.st_uid == owner;
    if (ours && flock(fd, LOCK_EX | LOCK_NB) != 0) ours = errno == ENOLCK || errno == EOPNOTSUPP;
    if (ours && fstatat(directory_fd, entry, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(opened, named)) {
        unlinkat(directory_fd, entry, 0);
    }
    close(fd);
}

void remove_leftovers(const LockedFile& file, const std::string& prefix) {
    if (file.target.empty()) return;
    struct stat record;
    uid_t owner = file.descriptor >= 0 && fstat(file.descriptor, &record) == 0 ? record.st_uid : geteuid();
    std::string directory = directory_of(file.target);
    DIR* listing = opendir(directory.empty() ? "." : directory.c_str());
    if (listing == nullptr) return;
    while (dirent* entry = readdir(listing)) {
        long pid = 0;
        if (is_new_file_name(entry->d_name, prefix, &pid)) remove_leftover(dirfd(listing), entry->d_name, pid, owner);
    }
    closedir(listing);
}

// ---------------------------------------------------------------- writing

bool write_all(int fd, const char* bytes, std::size_t size, off_t offset) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = pwrite(fd, bytes + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Copies in the kernel as much of `*length` bytes at `*offset` as it can
// between these two files, and leaves in both what is still to copy: all
// of it where the kernel cannot copy between them (other file systems, no
// support), none where the file got shorter meanwhile (ftruncate restores
// its length).  False on a failure.
bool copy_in_kernel(int from, int to, off_t* offset, off_t* length) {
    off_t in = *offset, out = *offset;
    while (*length > 0) {
        ssize_t n = copy_file_range(from, &in, to, &out, static_cast<std::size_t>(*length), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) break;
        if (n < 0) return false;
        if (n == 0) {
            *length = 0;
            break;
        }
        *length -= n;
    }
    *offset = in;
    return true;
}

// The same through a small buffer.
bool copy_through_buffer(int from, int to, off_t offset, off_t length) {
    static char buffer[64 * 1024];
    while (length > 0) {
        std::size_t wanted =
            length < static_cast<off_t>(sizeof buffer) ? static_cast<std::size_t>(length) : sizeof buffer;
        ssize_t n = pread(from, buffer, wanted, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (!write_all(to, buffer, static_cast<std::size_t>(n), offset)) return false;
        offset += n;
        length -= n;
    }
    return true;
}

// Copies `length` bytes at `offset` from one file to the other, in the
// kernel where it can, through a small buffer where it cannot.
bool copy_range(int from, int to, off_t offset, off_t length) {
    return copy_in_kernel(from, to, &offset, &length) && copy_through_buffer(from, to, offset, length);
}

// Copies what follows `start` in the old file, data only: its holes stay
// holes, so that a sparse file costs neither memory nor disk.
bool copy_tail(int from, int to, off_t start, off_t end) {
    off_t offset = start;
    while (offset < end) {
        off_t data = lseek(from, offset, SEEK_DATA);
        if (data < 0 && errno == ENXIO) break;  // only a hole is left
        if (data < 0) data = offset;            // no hole support: all of it is data
        if (data >= end) break;
        off_t hole = lseek(from, data, SEEK_HOLE);
        if (hole < 0 || hole > end) hole = end;
        if (!copy_range(from, to, data, hole - data)) return false;
        offset = hole;
    }
    return ftruncate(to, end) == 0;
}

// The extended attributes of one file, as flistxattr gives them; false
// with errno when they cannot be listed.  ENOTSUP: the file system has none.
bool attribute_names(int fd, std::string* names) {
    for (;;) {
        ssize_t size = flistxattr(fd, nullptr, 0);
        if (size < 0) {
            names->clear();
            return errno == ENOTSUP;
        }
        names->assign(static_cast<std::size_t>(size), '\0');
        if (size == 0) return true;
        ssize_t got = flistxattr(fd, names->data(), names->size());
        if (got >= 0) {
            names->resize(static_cast<std::size_t>(got));
            return true;
        }
        if (errno != ERANGE) return false;  // grew meanwhile: ask again
    }
}

bool has_name(const std::string& names, const char* name) {
    for (std::size_t at = 0; at < names.size(); at += std::strlen(names.c_str() + at) + 1) {
        if (std::strcmp(names.c_str() + at, name) == 0) return true;
    }
    return false;
}

bool copy_attribute(int from, int to, const char* name) {
    for (;;) {
        ssize_t size = fgetxattr(from, name, nullptr, 0);
        if (size < 0) return errno == ENODATA;  // removed meanwhile
        std::string value(static_cast<std::size_t>(size), '\0');
        ssize_t got = fgetxattr(from, name, value.data(), value.size());
        if (got < 0 && errno == ERANGE) continue;
        if (got < 0) return false;
        return fsetxattr(to, name, value.data(), static_cast<std::size_t>(got), 0) == 0;
    }
}

// The new file takes over every extended attribute of the old one, its
// ACL among them, and no ACL of its own that the directory's default ACL
// gave it.  Any that cannot be copied (a trusted.* one without privilege)
// makes the caller write in place, which keeps them all.
bool copy_attributes(int from, int to) {
    std::string old_names, new_names;
    if (!attribute_names(from, &old_names) || !attribute_names(to, &new_names)) return false;
    if (has_name(new_names, access_acl_name) && !has_name(old_names, access_acl_name) &&
        fremovexattr(to, access_acl_name) != 0) {
        return false;
    }
    for (std::size_t at = 0; at < old_names.size(); at += std::strlen(old_names.c_str() + at) + 1) {
        if (!copy_attribute(from, to, old_names.c_str() + at)) return false;
    }
    return true;
}

// The inode flags of kept_inode_flags that the old file carries, given to
// the new one while it is still empty (no copy on write can only be set
// then).  A file system without flags has none to keep.
bool copy_inode_flags(int from, int to) {
    int old_flags = 0, new_flags = 0;
    if (ioctl(from, FS_IOC_GETFLAGS, &old_flags) != 0) return errno == ENOTTY || errno == EOPNOTSUPP || errno == EINVAL;
    if ((old_flags & kept_inode_flags) == 0) return true;
    if (ioctl(to, FS_IOC_GETFLAGS, &new_flags) != 0) return false;
    int wanted = (new_flags & ~kept_inode_flags) | (old_flags & kept_inode_flags);
    return wanted == new_flags || ioctl(to, FS_IOC_SETFLAGS, &wanted) == 0;
}

// Inode flags, owner, extended attributes and mode of the old file, in
// that order: a change of owner clears the set-id bits, and setting an ACL
// rewrites the group bits, so the mode comes last.  Whatever cannot be
// copied makes the caller write in place, which keeps it all.
bool copy_metadata(int from, int to) {
    struct stat old_file, new_file;
    if (fstat(from, &old_file) != 0 || fstat(to, &new_file) != 0) return false;
    if (!copy_inode_flags(from, to)) return false;
    if ((new_file.st_uid != old_file.st_uid || new_file.st_gid != old_file.st_gid) &&
        fchown(to, old_file.st_uid, old_file.st_gid) != 0) {
        return false;
    }
    return copy_attributes(from, to) && fchmod(to, old_file.st_mode & 07777) == 0;
}

// Where a rename cannot replace the file: another name for it (a hard
// link) would keep the old contents, and a file mounted over another (a
// bind mount into a container) cannot be renamed over at all.
bool rename_would_not_replace(const LockedFile& file) {
    if (file.target.empty()) return true;  // a link whose target the kernel did not name
    if (file.descriptor < 0) return false;
    struct stat info;
    if (fstat(file.descriptor, &info) == 0 && info.st_nlink > 1) return true;
    struct statx extended;
    if (statx(AT_FDCWD, file.target.c_str(), 0, STATX_BASIC_STATS, &extended) != 0) return false;
    return (extended.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
           (extended.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// Creates the new file, named and armed so that a signal removes it, and
// locks it so that no other run takes it for a leftover.  Gives errno, or 0.
int create_new_file(LockedFile* file, const std::string& prefix) {
    std::string directory = directory_of(file->target);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string path = directory + prefix + std::to_string(getpid()) + "." + random_part();
        sigset_t mask;
        block_ending_signals(&mask);
        // A new calibration gets what fopen would have given it.
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        int error = errno;
        if (fd >= 0) {
            arm_new_file(path);
            file->temporary = path;
            file->temporary_descriptor = fd;
        }
        restore_signal_mask(mask);
        if (fd >= 0) {
            flock(fd, LOCK_EX | LOCK_NB);  // where there are locks; it is new, so nobody else holds it
            return 0;
        }
        if (error != EEXIST) return error;
    }
    return EEXIST;
}

void remove_new_file(LockedFile* file) {
    if (file->temporary_descriptor < 0) return;
    sigset_t mask;
    block_ending_signals(&mask);
    unlink(file->temporary.c_str());
    disarm_new_file();
    restore_signal_mask(mask);
    close(file->temporary_descriptor);
    file->temporary_descriptor = -1;
    file->temporary.clear();
}

// Writes the new contents into a new file beside the old one, flushed to
// disk.  Gives errno, or 0.
int prepare_new_file(LockedFile* file, const std::string& head, bool keep_tail, const std::string& prefix) {
    if (int error = create_new_file(file, prefix); error != 0) return error;
    int fd = file->temporary_descriptor;
    off_t head_size = static_cast<off_t>(head.size());
    bool written = (file->descriptor < 0 || copy_metadata(file->descriptor, fd)) &&
                   write_all(fd, head.data(), head.size(), 0) &&
                   (!keep_tail || file->size <= head_size || copy_tail(file->descriptor, fd, head_size, file->size)) &&
                   fsync(fd) == 0;
    int error = errno == 0 ? EIO : errno;
    if (written) return 0;
    remove_new_file(file);
    return error;
}

// Puts back what an in-place write replaced.
bool restore_in_place(LockedFile* file) {
    sigset_t mask;
    block_ending_signals(&mask);
    bool restored = write_back_old_head(file->descriptor, reinterpret_cast<const unsigned char*>(file->old_head.data()),
                                        file->old_head.size(), file->size, static_cast<off_t>(file->head.size()));
    disarm_in_place();
    restore_signal_mask(mask);
    file->in_place = false;
    return restored;
}

// The head written into the old file itself, the best that is left where
// no new file can take the old one's place: one write, within one disk
// block, synced before the caller goes on, so that a clock is set only once
// the record that books it is on disk.  What it replaced is kept: a signal
// that ends the process before the commit, or a discard, writes it back.
// A failed or short write (a full copy-on-write file system needs new
// blocks even to overwrite) is undone at once.
FileStatus write_in_place(LockedFile* file) {
    off_t head_size = static_cast<off_t>(file->head.size());
    if (!within_size_limit(head_size)) return status(FileOutcome::cannot_write, EFBIG);
    std::string old(file->head.size(), '\0');
    std::size_t got = 0;
    FileStatus read = file_read_head(*file, old.data(), old.size(), &got);
    if (read.outcome != FileOutcome::done) return status(FileOutcome::cannot_write, read.error);
    old.resize(got);
    file->old_head = old;
    sigset_t mask;
    block_ending_signals(&mask);
    arm_in_place(file->descriptor, old, file->size, head_size);
    file->in_place = true;
    bool written = write_all(file->descriptor, file->head.data(), file->head.size(), 0) && fsync(file->descriptor) == 0;
    int error = errno == 0 ? EIO : errno;
    restore_signal_mask(mask);
    if (written) return file_done;
    restore_in_place(file);
    return status(FileOutcome::cannot_write, error);
}

// The commit of a head already in place: only what followed it in the old
// file is cut off, where the new contents have no tail.  Readers take the
// first 12 bytes alone, so a cut that fails changes nothing they see.
void finish_in_place(LockedFile* file) {
    off_t head_size = static_cast<off_t>(file->head.size());
    if (!file->keep_tail && file->size > head_size && ftruncate(file->descriptor, head_size) == 0) {
        fsync(file->descriptor);
    }
    sigset_t mask;
    block_ending_signals(&mask);
    disarm_in_place();
    restore_signal_mask(mask);
    file->in_place = false;
}

void sync_directory(const std::string& directory) {
    // The rename is only durable once the directory is on disk too.  A
    // failure here cannot undo the rename and changes nothing for this run.
    int fd = open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

std::string given_name;  // of the last file opened, for the new files' names

// A symbolic link that names a file not made yet (a package's link into
// its state directory): the kernel follows it, with its protections, and
// makes the file, empty, so that the new file can go beside it.  A run that
// gives up before its commit removes it again.
int create_through_link(const std::string& path, struct stat* info, int* error) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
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

// Removes the file that create_through_link made, while it is still the
// empty file made then.
void remove_created(LockedFile* file) {
    if (!file->created || file->descriptor < 0) return;
    file->created = false;
    struct stat opened, named;
    if (file->target.empty() || fstat(file->descriptor, &opened) != 0 || opened.st_size != 0) return;
    if (lstat(file->target.c_str(), &named) == 0 && same_file(opened, named)) unlink(file->target.c_str());
}

}  // namespace

FileStatus file_open_locked(const char* path, FileAccess access, std::int64_t wait_ms, LockedFile* file) {
    file_close(file);
    given_name = name_of(path);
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
            fd = create_through_link(path, &opened, &error);
            created = fd >= 0;
        }
        if (fd < 0) return status(FileOutcome::cannot_open, error);
        Locking locking = lock_until(fd, operation, deadline, &error);
        if (locking == Locking::busy || locking == Locking::failed) {
            close(fd);
            return status(locking == Locking::busy ? FileOutcome::locked : FileOutcome::cannot_lock, error);
        }
        // Another run that held the lock may have renamed a new file over
        // the one we opened; the lock we got is then on a file nobody will
        // read again, and we take the new one's.
        std::string target = opened_path(fd, path);
        // Inside a chroot or another mount namespace the kernel's name for
        // the file may find nothing; while the path still finds it, the
        // path is what a rename can go to.
        if (!target.empty() && !names_file(target, opened) && names_file(path, opened)) {
            target = is_symbolic_link(path) ? std::string() : std::string(path);
        }
        if (names_file(target.empty() ? path : target, opened)) {
            file->target = target;
            file->descriptor = fd;
            file->created = created;
            file->lock_held = locking == Locking::held;
            file->size = opened.st_size;
            break;
        }
        close(fd);
    }
    // Leftovers are removed by every writer: with locks, a leftover whose
    // run is gone holds no lock either; without them the pid alone tells.
    if (access != FileAccess::read) remove_leftovers(*file, temporary_prefix(given_name));
    return file_done;
}

FileStatus file_read_head(const LockedFile& file, void* buffer, std::size_t size, std::size_t* got) {
    *got = 0;
    while (*got < size) {
        ssize_t n = pread(file.descriptor, static_cast<char*>(buffer) + *got, size - *got, static_cast<off_t>(*got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return status(FileOutcome::cannot_read, errno);
        if (n == 0) break;
        *got += static_cast<std::size_t>(n);
    }
    return file_done;
}

FileStatus file_prepare(LockedFile* file, const std::string& head, bool keep_tail) {
    if (FileStatus undone = file_discard(file); undone.outcome != FileOutcome::done) return undone;
    // A file that may not be written is not replaced either: its mode is
    // honoured as an in-place write would have to honour it.
    if (file->descriptor >= 0 && !file->writable) return status(FileOutcome::cannot_write, EACCES);
    file->head = head;
    file->keep_tail = keep_tail;
    // A write beyond RLIMIT_FSIZE raises SIGXFSZ, which would end the process
    // in the middle of a record.  While the file is written it is held, and
    // the write comes back short (EFBIG) and fails as any write may.
    SelfRaisedSignalHold size_signal(SIGXFSZ);
    int error = EMLINK;
    if (!rename_would_not_replace(*file)) {
        error = prepare_new_file(file, head, keep_tail, temporary_prefix(given_name));
        if (error == 0) return file_done;
    }
    // No new file can take the old one's place (the directory is closed to
    // us, the disk is full, the name is too long...); the old file itself
    // will do, if it may be written.
    if (file->descriptor < 0) return status(FileOutcome::cannot_write, error);
    return write_in_place(file);
}

FileStatus file_commit(LockedFile* file) {
    SelfRaisedSignalHold size_signal(SIGXFSZ);
    if (file->temporary_descriptor >= 0) {
        sigset_t mask;
        block_ending_signals(&mask);
        bool renamed = rename(file->temporary.c_str(), file->target.c_str()) == 0;
        int error = errno;
        if (renamed) disarm_new_file();
        restore_signal_mask(mask);
        if (renamed) {
            close(file->temporary_descriptor);
            file->temporary_descriptor = -1;
            file->temporary.clear();
            file->created = false;
            sync_directory(directory_of(file->target));
            return file_done;
        }
        remove_new_file(file);
        // The rename failed where it could not have been foreseen; in place
        // is the last way left.
        if (file->descriptor < 0 || !file->writable) return status(FileOutcome::cannot_write, error);
        if (FileStatus written = write_in_place(file); written.outcome != FileOutcome::done) return written;
    }
    if (file->in_place) finish_in_place(file);
    file->created = false;
    return file_done;
}

FileStatus file_discard(LockedFile* file) {
    remove_new_file(file);
    if (!file->in_place) return file_done;
    SelfRaisedSignalHold size_signal(SIGXFSZ);
    if (restore_in_place(file)) return file_done;
    return status(FileOutcome::cannot_write, errno == 0 ? EIO : errno);
}

void file_close(LockedFile* file) {
    file_discard(file);
    remove_created(file);
    if (file->descriptor >= 0) close(file->descriptor);
    file->descriptor = -1;
    file->writable = false;
    file->lock_held = false;
    file->created = false;
    file->size = 0;
}

bool file_exists(const char* path) {
    struct stat info;
    return stat(path, &info) == 0;
}
