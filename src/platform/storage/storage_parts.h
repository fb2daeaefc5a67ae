// What the files of storage/ share with each other and with nothing else:
// the calibration file's opening and locking (open_and_lock.cpp), the
// leftovers of killed runs (leftovers.cpp), the undo on a signal
// (undo_on_signal.cpp), the metadata a new file takes over (metadata.cpp)
// and the replacement itself (replacement.cpp).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

#include "platform/storage/locked_file.h"

inline FileStatus file_status(FileOutcome outcome, int error) { return {outcome, error}; }
inline constexpr FileStatus file_done{FileOutcome::done, 0};

// "dir/" of "dir/name", "" of a bare name; and the name.
std::string directory_of(const std::string& path);
std::string name_of(const std::string& path);
bool is_symbolic_link(const std::string& path);
bool same_file(const struct stat& a, const struct stat& b);

// New files are named ".<name>.<pid>.<eight hex digits>" after the name the
// caller gave (vok.dat), not after a link's target, so that a long target
// name cannot make the new name too long.  The pid tells a later run whose
// file it is.
std::string temporary_prefix(const std::string& given_name);
std::string random_part();
// Removes the new files that killed runs left beside `file`.
void remove_leftovers(const LockedFile& file, const std::string& prefix);

// Each called with the ending signals blocked (block_ending_signals): a
// signal that ends the process removes the new file at `path` from
// arm_new_file to disarm_new_file, and writes `old` back over the head of
// the file `fd` from arm_in_place to disarm_in_place (`old` is at most 64
// bytes, a record).
void arm_new_file(const std::string& path);
void disarm_new_file();
void arm_in_place(int fd, const std::string& old, off_t old_size, off_t new_size);
void disarm_in_place();
// Puts back the head that an in-place write replaced; async-signal-safe.
bool write_back_old_head(int fd, const unsigned char* old, std::size_t length, off_t old_size, off_t new_size);

// Inode flags, owner, extended attributes and mode of the old file, given
// to the new one; false when any cannot be, and the caller writes in place.
bool copy_metadata(int from, int to);
// Where a rename cannot replace the file (a hard link, a bind mount).
bool rename_would_not_replace(const LockedFile& file);
