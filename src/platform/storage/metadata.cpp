// What a new file takes over from the old one before it replaces it, and
// where a rename cannot replace the old one at all.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/storage/storage_parts.h"

namespace {

// The POSIX ACL of a file, as the kernel stores it.
constexpr const char* access_acl_name = "system.posix_acl_access";

// The inode flags (chattr) that a new file may be given by its owner and
// that say how the file is to be kept: no dump, no atime, synchronous
// writes, compression or none, no copy on write, no tail merging.  The
// immutable and append-only flags are not among them: a file that carries
// them cannot be replaced or written at all.
constexpr int kept_inode_flags =
    FS_NODUMP_FL | FS_NOATIME_FL | FS_SYNC_FL | FS_COMPR_FL | FS_NOCOMP_FL | FS_NOCOW_FL | FS_NOTAIL_FL;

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

}  // namespace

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
