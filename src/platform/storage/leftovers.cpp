// The new files of runs that were killed before they could rename or
// remove them: how they are named, and how a later run that writes finds
// and removes them, never while the run that made one may still be alive.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "platform/storage/storage_parts.h"

namespace {

// A new file's random part: eight lower-case hexadecimal digits, by which,
// with the pid before them, a leftover is known; a word (".backup") is not.
constexpr std::size_t random_part_length = 8;
constexpr char random_letters[] = "0123456789abcdef";

// The largest pid a Linux kernel hands out (PID_MAX_LIMIT), and its digits.
constexpr long largest_pid = 4'194'304;
constexpr std::size_t largest_pid_digits = 7;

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

}  // namespace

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
