// The replacement of the calibration file: the new contents in a new file
// beside the old one, synced and renamed over it, or, where no new file can
// take the old one's place, written into the old file itself; and the
// commit or discard of what was prepared.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/common/signals.h"
#include "platform/storage/locked_file.h"
#include "platform/storage/storage_parts.h"

namespace {

// Whether a file may grow to `size` bytes under RLIMIT_FSIZE: an in-place
// write that the limit would cut short is not begun.
bool within_size_limit(off_t size) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
    return static_cast<rlim_t>(size) <= limit.rlim_cur;
}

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
    if (!within_size_limit(head_size)) return file_status(FileOutcome::cannot_write, EFBIG);
    std::string old(file->head.size(), '\0');
    std::size_t got = 0;
    FileStatus read = file_read_head(*file, old.data(), old.size(), &got);
    if (read.outcome != FileOutcome::done) return file_status(FileOutcome::cannot_write, read.error);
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
    return file_status(FileOutcome::cannot_write, error);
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

}  // namespace

FileStatus file_prepare(LockedFile* file, const std::string& head, bool keep_tail) {
    if (FileStatus undone = file_discard(file); undone.outcome != FileOutcome::done) return undone;
    // A file that may not be written is not replaced either: its mode is
    // honoured as an in-place write would have to honour it.
    if (file->descriptor >= 0 && !file->writable) return file_status(FileOutcome::cannot_write, EACCES);
    file->head = head;
    file->keep_tail = keep_tail;
    // A write beyond RLIMIT_FSIZE raises SIGXFSZ, which would end the process
    // in the middle of a record.  While the file is written it is held, and
    // the write comes back short (EFBIG) and fails as any write may.
    SelfRaisedSignalHold size_signal(SIGXFSZ);
    int error = EMLINK;
    if (!rename_would_not_replace(*file)) {
        error = prepare_new_file(file, head, keep_tail, temporary_prefix(file->name));
        if (error == 0) return file_done;
    }
    // No new file can take the old one's place (the directory is closed to
    // us, the disk is full, the name is too long...); the old file itself
    // will do, if it may be written.
    if (file->descriptor < 0) return file_status(FileOutcome::cannot_write, error);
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
        if (file->descriptor < 0 || !file->writable) return file_status(FileOutcome::cannot_write, error);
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
    return file_status(FileOutcome::cannot_write, errno == 0 ? EIO : errno);
}
