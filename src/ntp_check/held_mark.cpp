#include "ntp_check/held_mark.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Closes a descriptor on every way out.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

std::string reason(int error) { return std::strerror(error); }

}  // namespace

std::string leave_held_mark(const char* path) {
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr || slash[1] == '\0') return "not the path of a file";
    std::string directory(path, static_cast<std::size_t>(slash - path));
    if (directory.empty()) directory = "/";
    const char* name = slash + 1;

    Descriptor folder(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0) {
        int error = errno;
        struct stat link;
        if (lstat(directory.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) return directory + " is a symbolic link";
        return directory + ": " + reason(error);
    }
    struct stat folder_status;
    if (fstat(folder.get(), &folder_status) != 0) return directory + ": " + reason(errno);
    if (folder_status.st_uid != geteuid() || (folder_status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return directory + " may be changed by another user";

    Descriptor mark(openat(folder.get(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (mark.get() < 0) {
        if (errno != EEXIST) return reason(errno);
        // A mark of an earlier run held back.  Anything else by its name
        // is no mark of this program's, and is left for its owner to see.
        struct stat existing;
        if (fstatat(folder.get(), name, &existing, AT_SYMLINK_NOFOLLOW) != 0) return reason(errno);
        if (!S_ISREG(existing.st_mode)) return "something other than a file has its name";
        return "";
    }
    // The new name must outlast a power cut, or the run after it would
    // correct across the keeper's span after all.
    if (fsync(folder.get()) != 0) return directory + ": " + reason(errno);
    return "";
}
