// A small file that one run reads and replaces under a lock: the file
// service of both backends, as the console is.  It knows nothing of what
// the file holds; its callers decide what a failure means to the user.
//
// A replacement happens in two steps.  prepare writes the new contents
// where they will go: a new file beside the old one that takes over its
// owner, mode, ACLs and extended attributes, or, where such a file cannot
// be made or renamed (a directory closed to us, a full disk, a bind-mounted
// or hard-linked file), the old file itself, written and synced at once.
// commit then renames the new file over the old one, or keeps the head in
// place.  Until commit nothing that a reader sees has changed, so a caller
// can do what the new contents record (set a clock) in between, and give up
// with file_discard if that fails.
//
// While a new file exists, SIGHUP, SIGINT, SIGTERM and the other signals
// that end a process remove it before the process ends, and an in-place
// head not yet committed is written back; a later run that writes removes
// the new files of runs that were killed.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

enum class FileAccess : std::uint8_t {
    read,     // shared lock; the file is only read
    update,   // exclusive lock; read, then replaced keeping what follows its head
    replace,  // exclusive lock; replaced whole, and need not exist yet
};

enum class FileOutcome : std::uint8_t {
    done,
    cannot_open,  // missing (but for `replace`), not a regular file, or refused
    locked,       // another process held a conflicting lock for the whole wait
    cannot_lock,  // the lock failed for another reason; `error` says which
    cannot_read,
    cannot_write,  // neither a new file nor the old one could take the contents
};

struct FileStatus {
    FileOutcome outcome;
    int error;  // errno, where there is one
};

struct LockedFile {
    std::string target;     // the file the kernel opened, links followed; empty when it cannot tell
    int descriptor = -1;    // the file as found; -1 when it did not exist
    std::string name;       // the name the caller gave, which the new files' names begin with
    bool writable = false;  // `descriptor` may be written
    bool created = false;   // made empty through a link by the open, and removed unless committed
    off_t size = 0;         // of the file as found
    // The prepared replacement.
    std::string temporary;  // the new file's path; empty when none
    int temporary_descriptor = -1;
    bool in_place = false;  // the head is written into the old file, not yet committed
    bool keep_tail = false;
    std::string head;      // the new head
    std::string old_head;  // what an in-place write replaced, to write back
};

// Opens `path` and locks it, waiting at most `wait_ms` for another holder.
// The kernel follows symbolic links, so that its link protections apply;
// the new file goes in the directory of the file it opened.  `update` falls
// back to reading when the file may not be written (`writable` then says
// so); `replace` of a file that does not exist gives done with no
// descriptor (through a link, the file it names is made empty and removed
// again unless committed).  Opened to write, it also removes the new files
// that killed runs left beside the file.
FileStatus file_open_locked(const char* path, FileAccess access, std::int64_t wait_ms, LockedFile* file);

// Reads up to `size` bytes from the start; `*got` says how many came.
FileStatus file_read_head(const LockedFile& file, void* buffer, std::size_t size, std::size_t* got);

// Prepares the file's new contents: `head`, followed, when `keep_tail` is
// set, by whatever followed the first `head.size()` bytes of the old file.
// Where it goes in place, the head is written and synced here already, and
// what it replaced is kept to be written back.  Calling it again replaces
// what was prepared.
FileStatus file_prepare(LockedFile* file, const std::string& head, bool keep_tail);

// Makes the prepared contents the file's.
FileStatus file_commit(LockedFile* file);

// Forgets the prepared contents, removing a new file or writing back what
// an in-place head replaced; nothing when none.  Fails only when that
// write-back fails.
FileStatus file_discard(LockedFile* file);

// Discards what is not committed, closes the file and gives up the lock.
void file_close(LockedFile* file);

// True when `path` names something that exists (a symbolic link counts
// when what it names exists).
bool file_exists(const char* path);
