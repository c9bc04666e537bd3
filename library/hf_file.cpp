/*
 * Wraps descriptor calls for opening, locking, reading, writing, measuring and copying files,
 * adding argument checks and log messages. Failures come back as return values, and errno is set
 * again after logging so that the caller sees the original cause. Data moves in chunks of at most
 * HF_IO_CHUNK bytes. The functions that take a path build on those that take a descriptor: reading
 * a whole file opens, measures and then reads it. Copying locks the old destination, writes to an
 * hf_atomic_file and finishes with its commit.
 */
#include "library/hf_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "library/hf_clibs.h"
#include "library/hf_compat.h"
#include "library/hf_fd.h"
#include "library/hf_safe.h"

// Logs the text of `err` for the calling function and leaves errno set to it.
#define HF_FAIL_ERRNO(err)        \
    do {                          \
        const int saved_ = (err); \
        HF_LOG_ERRNO(saved_);     \
        errno = saved_;           \
    } while (0)

namespace {

// Reads up to `length` bytes in chunks, stopping at the first short chunk; the count read goes
// to *count. False on a read error (errno set), with *count holding what arrived before it.
bool read_chunks(int fd, char *buffer, size_t length, size_t *count) {
    // True does not mean that `length` bytes arrived. A pipe that holds 10 bytes when a larger
    // chunk is wanted gives true with a count of 10, without waiting for more, so callers that
    // care must look at the count.
    size_t done = 0;
    while (done < length) {
        const size_t want = std::min(length - done, HF_IO_CHUNK);
        const ssize_t n = ::read(fd, buffer + done, want);
        if (n < 0) {
            *count = done;
            return false;
        }
        done += static_cast<size_t>(n);
        // Also ends the loop at the end of the file, where read returns 0.
        if (static_cast<size_t>(n) < want) break;
    }
    *count = done;
    return true;
}

// Uses the monotonic clock, so setting the system time does not disturb a wait. The nanosecond
// part may be negative and still adds up: from 1.9 s to 3.1 s is 2000000 - 800000 = 1200000.
long long elapsed_usec(const struct timespec &since) {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since.tv_sec) * 1000000LL + (now.tv_nsec - since.tv_nsec) / 1000;
}

}  // namespace

int hf_open_ex(const char *path, bool lock, int flags, mode_t mode) {
    if (path == nullptr || *path == '\0') {
        HF_FAIL_ERRNO(EINVAL);
        return -1;
    }
    // 0 stands for the usual creation mode, which the umask then reduces. It matters only when
    // `flags` ask for the file to be created.
    if (mode == 0) mode = 0666;
    hf_unique_fd fd(::open(path, flags | O_CLOEXEC, mode));
    if (!fd) {
        HF_FAIL_ERRNO(errno);
        return -1;
    }
    // This takes a write lock, so `flags` must open the file for writing or the lock is refused.
    // The call waits while another process holds a conflicting lock.
    if (lock && !hf_lock_whole_file(fd.get())) {
        // Closing the descriptor may change errno, so the reason for the failed lock is kept
        // across it.
        const int err = errno;
        fd.reset();
        errno = err;
        return -1;
    }
    return fd.release();
}

// Start 0 with length 0 covers everything to the end of the file, including bytes appended later.
bool hf_lock_whole_file(int fd) { return hf_lock_range(fd, F_WRLCK, 0, 0); }

bool hf_lock_range(int fd, short type, off_t start, off_t length) {
    HF_LOG_DEBUG("request for lock");
    // These locks belong to the process, not to the descriptor: they do not keep out other threads
    // of the same process, and closing any descriptor of the file drops them.
    struct flock request {};
    request.l_type = type;
    request.l_whence = SEEK_SET;
    request.l_start = start;
    request.l_len = length;
    request.l_pid = getpid();
    // Waits until the range is free. A signal handler can interrupt the wait, which is then
    // reported as a failure.
    if (fcntl(fd, F_SETLKW, &request) == 0) return true;
    const int err = errno;
    HF_LOG_ERROR("request for lock %s", strerror(err));
    errno = err;
    return false;
}

bool hf_close(int fd) {
    if (fd < 0) {
        HF_FAIL_ERRNO(EINVAL);
        return false;
    }
    // On Linux the descriptor is gone even when close reports an error, so a caller must not close
    // the same number again.
    if (::close(fd) != 0) {
        HF_FAIL_ERRNO(errno);
        return false;
    }
    return true;
}

// Writes all bytes or fails without logging, for callers such as hf_copyfile that log with their
// own context. A length of 0 succeeds here, while hf_write refuses it.
bool hf_write_quietly(int fd, const void *bytes, size_t length) {
    const char *data = static_cast<const char *>(bytes);
    while (length > 0) {
        const ssize_t n = ::write(fd, data, std::min(length, HF_IO_CHUNK));
        if (n < 0) {
            // An interrupted write has written nothing, so the same bytes are tried again.
            if (errno == EINTR) continue;
            return false;
        }
        // Without progress the loop would never end, so this counts as an I/O error.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool hf_write(int fd, const void *data, size_t length) {
    if (fd < 0 || data == nullptr || length == 0) {
        HF_FAIL_ERRNO(EINVAL);
        return false;
    }
    const char *p = static_cast<const char *>(data);
    while (length > 0) {
        // A write may take only part of the data, so the loop continues behind it: if 4 of 10
        // bytes are taken, the next call offers the other 6.
        const ssize_t n = ::write(fd, p, std::min(length, HF_IO_CHUNK));
        if (n < 0) {
            if (errno == EINTR) {
                HF_LOG_ERROR("Write operation was interrupted... trying again...");
                continue;
            }
            // The bytes written before the failure stay in the file; only the errno of the failing
            // call is reported.
            HF_FAIL_ERRNO(errno);
            return false;
        }
        if (n == 0) {
            HF_FAIL_ERRNO(EIO);
            return false;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool hf_read(int fd, void *buffer, size_t length) {
    if (fd < 0) {
        HF_LOG_ERROR("Invalid file handler!");
        errno = EINVAL;
        return false;
    }
    if (buffer == nullptr) {
        HF_LOG_ERROR("Invalid buffer parameter!");
        errno = EINVAL;
        return false;
    }
    if (length == 0) {
        HF_LOG_ERROR("Invalid read size: %i", 0);
        errno = EINVAL;
        return false;
    }
    // The count goes no further than this function. Asking for 100 bytes of a 40-byte file
    // succeeds and leaves the last 60 bytes of the buffer untouched; hf_read_exact is the call
    // that insists on the full length.
    size_t count = 0;
    if (!read_chunks(fd, static_cast<char *>(buffer), length, &count)) {
        HF_FAIL_ERRNO(errno);
        return false;
    }
    return true;
}

bool hf_read_exact(int fd, void *buffer, size_t length) {
    // A length of 0 is valid here, even with a NULL buffer, and succeeds without reading.
    if (fd < 0 || (buffer == nullptr && length > 0)) {
        HF_FAIL_ERRNO(EINVAL);
        return false;
    }
    char *p = static_cast<char *>(buffer);
    size_t done = 0;
    while (done < length) {
        // Short reads, as pipes and sockets give them, just lead to another round, so this blocks
        // until all bytes are there, the stream ends or an error comes.
        const ssize_t n = ::read(fd, p + done, std::min(length - done, HF_IO_CHUNK));
        if (n < 0) {
            if (errno == EINTR) continue;
            HF_FAIL_ERRNO(errno);
            return false;
        }
        // The end came too early. ENODATA lets the caller tell this from a read error; the bytes
        // received so far are in the buffer, but their number is only logged.
        if (n == 0) {
            HF_LOG_ERROR("stream ended after %zu of %zu bytes", done, length);
            errno = ENODATA;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool hf_read_nonblock(int fd, void *buffer, size_t length, unsigned long timeout_usec,
                      bool *timed_out, size_t *bytes_read) {
    // Set before the arguments are checked, so both outputs have a value on every return.
    if (timed_out != nullptr) *timed_out = false;
    if (bytes_read != nullptr) *bytes_read = 0;
    if (fd < 0 || buffer == nullptr || length == 0 || timeout_usec == 0) {
        HF_FAIL_ERRNO(EINVAL);
        return false;
    }
    char *p = static_cast<char *>(buffer);
    size_t done = 0;
    // The time allowed covers the whole call, not each chunk, so it is measured from one starting
    // point.
    struct timespec start {};
    clock_gettime(CLOCK_MONOTONIC, &start);
    const long long budget = static_cast<long long>(timeout_usec);
    while (done < length) {
        // Wait for data with the time left of the whole budget.
        for (;;) {
            // Worked out afresh after an interruption and before each chunk. With 1500000 allowed
            // and 400000 gone, 1100000 are left, which makes 1 second and 100000000 nanoseconds
            // for ppoll.
            const long long left = budget - elapsed_usec(start);
            // Stays 0 when no time is left, which leads straight to the timeout below without
            // another wait.
            int ready = 0;
            if (left > 0) {
                struct pollfd pfd = {fd, POLLIN, 0};
                const struct timespec wait = {static_cast<time_t>(left / 1000000),
                                              static_cast<long>(left % 1000000) * 1000};
                ready = ppoll(&pfd, 1, &wait, nullptr);
                if (ready < 0) {
                    if (errno == EINTR) continue;
                    HF_FAIL_ERRNO(errno);
                    if (bytes_read != nullptr) *bytes_read = done;
                    return false;
                }
            }
            // Ready can also mean that the other end has closed or that an error is pending; the
            // read below then returns 0 or reports it.
            if (ready > 0) break;
            HF_LOG_DEBUG("no data ready to read within %lu microseconds", timeout_usec);
            // A timeout returns false even if earlier chunks arrived; *bytes_read tells how much
            // of the buffer is filled.
            if (timed_out != nullptr) *timed_out = true;
            if (bytes_read != nullptr) *bytes_read = done;
            errno = ETIMEDOUT;
            return false;
        }
        const size_t want = std::min(length - done, HF_IO_CHUNK);
        const ssize_t n = ::read(fd, p + done, want);
        if (n < 0) {
            HF_FAIL_ERRNO(errno);
            if (bytes_read != nullptr) *bytes_read = done;
            return false;
        }
        done += static_cast<size_t>(n);
        // A short chunk counts as all there is for now, so true may come with fewer bytes than
        // asked for, and with 0 at the end of the stream.
        if (static_cast<size_t>(n) < want) break;
    }
    if (bytes_read != nullptr) *bytes_read = done;
    return true;
}

bool hf_seek(int fd, int32_t offset, int whence) {
    if (fd < 0) {
        HF_FAIL_ERRNO(EINVAL);
        return false;
    }
    // The 32-bit offset limits one call to just under 2 GiB forward. Pipes and sockets have no
    // position and fail here.
    if (lseek(fd, offset, whence) < 0) {
        HF_FAIL_ERRNO(errno);
        return false;
    }
    return true;
}

off_t hf_filesize(int fd) {
    if (fd < 0) {
        HF_FAIL_ERRNO(EINVAL);
        return -1;
    }
    // The size is found by moving to the end, so the position is noted first and put back below. A
    // descriptor shared with other code must not be used in between.
    const off_t here = lseek(fd, 0, SEEK_CUR);
    if (here < 0) {
        HF_FAIL_ERRNO(errno);
        return -1;
    }
    const off_t size = lseek(fd, 0, SEEK_END);
    const int err = errno;
    // The position is restored first in this condition, so it happens even when finding the size
    // failed. That second lseek may overwrite errno, which is why it was saved above.
    if (lseek(fd, here, SEEK_SET) < 0 || size < 0) {
        HF_FAIL_ERRNO(size < 0 ? err : errno);
        return -1;
    }
    return size;
}

bool hf_truncate(int fd) {
    if (fd < 0) {
        HF_FAIL_ERRNO(EINVAL);
        return false;
    }
    const off_t here = lseek(fd, 0, SEEK_CUR);
    // The current position becomes the new size: at position 30 a 100-byte file keeps its first 30
    // bytes. A position beyond the end extends the file with zero bytes instead.
    if (here < 0 || ftruncate(fd, here) != 0) {
        HF_FAIL_ERRNO(errno);
        return false;
    }
    return true;
}

off_t hf_tell(int fd) {
    if (fd < 0) {
        HF_FAIL_ERRNO(EINVAL);
        return -1;
    }
    const off_t here = lseek(fd, 0, SEEK_CUR);
    // Positions that do not fit in 32 unsigned bits are refused. The same -3 stands for a
    // descriptor without a position and is not logged, unlike the -1 for a bad descriptor.
    if (here < 0 || here > static_cast<off_t>(4294967295LL)) return -3;
    return here;
}

char *hf_fd_get_contents_ex(int fd, size_t *length) {
    if (fd < 0) {
        HF_FAIL_ERRNO(EINVAL);
        return nullptr;
    }
    // Gives the size of the whole file, while reading starts at the current position. For a
    // 100-byte file at position 30, the buffer has room for 100 bytes and 70 are read.
    const off_t size = hf_filesize(fd);
    if (size < 0) return nullptr;  // reported by hf_filesize, errno kept
    if (size > HF_MAX_FILE_CONTENTS) {
        HF_FAIL_ERRNO(EFBIG);
        return nullptr;
    }
    // The extra zeroed byte terminates the text however much is read, so an empty file gives an
    // empty string and NULL is left to mean failure.
    hf_unique_malloc<char> buffer(static_cast<char *>(HF_CALLOC(static_cast<size_t>(size) + 1, 1)));
    if (!buffer) {
        errno = ENOMEM;
        return nullptr;
    }
    size_t count = 0;
    if (size > 0 && !read_chunks(fd, buffer.get(), static_cast<size_t>(size), &count)) {
        HF_LOG_ERROR("error reading contents of file");
        errno = EIO;
        return nullptr;
    }
    // The number of bytes read, not the size found before, so it stays right if the file shrinks
    // in between. Contents with zero bytes in them need it, since strlen would stop early.
    if (length != nullptr) *length = count;
    return buffer.release();
}

char *hf_file_get_contents_ex(const char *path, size_t *length) {
    if (path == nullptr || *path == '\0') {
        HF_FAIL_ERRNO(EINVAL);
        return nullptr;
    }
    hf_unique_fd fd(hf_open_ex(path, false, O_RDONLY, 0));
    if (!fd) {
        HF_LOG_DEBUG("couldn't open file so aborting");
        return nullptr;
    }
    // The text is a heap block independent of the descriptor, which closes on return; the caller
    // frees it.
    char *contents = hf_fd_get_contents_ex(fd.get(), length);
    if (contents == nullptr) {
        const int err = errno;
        HF_LOG_ERROR("Failed to get file contents [%s]: %s", path, strerror(err));
        errno = err;
    }
    return contents;
}

bool hf_file_exists_ex(const char *path, uint8_t mask) {
    if (path == nullptr || *path == '\0') {
        HF_FAIL_ERRNO(EINVAL);
        return false;
    }
    struct stat st {};
    // Links are examined themselves only when the mask is exactly the link bit. With other types
    // in the mask, stat follows the link and its target decides.
    const int rc = mask == HF_FTYPE_LNK ? lstat(path, &st) : stat(path, &st);
    if (rc != 0) {
        // A missing file is an ordinary answer and is not logged; other errors are logged but
        // return false too.
        if (errno == ENOENT) return false;
        const int err = errno;
        HF_LOG_ERROR("Failed to stat [%s]: %s", path, strerror(err));
        errno = err;
        return false;
    }
    const unsigned type = st.st_mode & S_IFMT;
    // The file type sits in the top four mode bits, and shifting by 13 gives each type its own
    // small number: a directory (040000) gives 2 and mask bit 4, a regular file (0100000) gives 4
    // and bit 16, a link (0120000) gives 5 and bit 32.
    if ((mask & (1u << (type >> 13))) != 0) return true;
    HF_LOG_DEBUG("[%s] exists but is of unexpected type [%o]", path, type);
    return false;
}

mode_t hf_current_umask() {
    // The umask can be read only by setting it, so 022 is in force for the moment until the next
    // call puts the old value back.
    const mode_t mask = umask(022);
    umask(mask);
    return mask;
}

bool hf_get_filesize(const char *path, off_t *size) {
    if (path == nullptr || *path == '\0' || size == nullptr) {
        HF_FAIL_ERRNO(EINVAL);
        return false;
    }
    // Without O_NONBLOCK, opening a named pipe would wait for a writer. Here it opens at once and
    // the lseek below rejects it.
    hf_unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        const int err = errno;
        HF_LOG_ERROR("Failed to open file [%s]: %s", path, strerror(err));
        errno = err;
        return false;
    }
    const off_t end = lseek(fd.get(), 0, SEEK_END);
    if (end < 0) {
        HF_FAIL_ERRNO(errno);
        return false;
    }
    *size = end;
    return true;
}

bool hf_file_executable(const char *path) {
    if (path == nullptr || *path == '\0') {
        HF_FAIL_ERRNO(EINVAL);
        return false;
    }
    struct stat st {};
    // Directories often have the execute bit, where it means search, so only regular files count.
    // access judges by the real user ID, not the effective one. A missing file is simply false,
    // without a log entry.
    return stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, X_OK) == 0;
}

char *hf_tmp_file(const char *name) {
    if (name == nullptr || *name == '\0') {
        HF_FAIL_ERRNO(EINVAL);
        return nullptr;
    }
    char *tmpdir = nullptr;
    std::string dir = "/tmp";
    // An empty TMPDIR counts as unset. `dir` takes its own copy of the text before the original is
    // freed.
    if (__getenv("TMPDIR", &tmpdir) && *tmpdir != '\0') dir = tmpdir;
    free(tmpdir);
    std::string path = dir + "/" + name + "." + std::to_string(getpid()) + ".XXXXXX";
    // mkostemp replaces the six X in the string itself and creates the file, readable and writable
    // for its owner alone, so `path` holds the final name afterwards, such as
    // "/tmp/report.1234.aB3xYz".
    hf_unique_fd fd(mkostemp(path.data(), O_CLOEXEC));
    if (!fd) {
        const int err = errno;
        HF_LOG_ERROR("Failed to create a temporary file in [%s]: %s", dir.c_str(), strerror(err));
        errno = err;
        return nullptr;
    }
    // The descriptor closes on return and only the name is passed on, so the caller must free the
    // name and remove the file.
    char *result = strdup(path.c_str());
    if (result == nullptr) {
        // Without the name the caller could never remove the file, so it goes now.
        unlink(path.c_str());
        HF_REPORT_ENOMEM();
        errno = ENOMEM;
    }
    return result;
}

bool hf_copyfile(const char *dest, const char *src) {
    if (dest == nullptr || *dest == '\0' || src == nullptr || *src == '\0') {
        HF_FAIL_ERRNO(EINVAL);
        return false;
    }
    HF_LOG_DEBUG("Copying file %s => %s", src, dest);

    hf_unique_fd in(hf_open_ex(src, false, O_RDONLY, 0));
    if (!in) {
        // Failures while preparing the copy are mostly reported as ECANCELED, with the cause in an
        // earlier log entry; read and write errors further down keep their own errno.
        HF_FAIL_ERRNO(ECANCELED);
        return false;
    }
    struct stat src_st {};
    if (fstat(in.get(), &src_st) != 0) {
        HF_FAIL_ERRNO(ECANCELED);
        return false;
    }

    // Writers of the old destination that lock it finish before it is replaced.
    hf_unique_fd old(::open(dest, O_RDWR | O_CLOEXEC | O_NONBLOCK));
    struct stat dest_st {};
    if (old) {
        if (fstat(old.get(), &dest_st) != 0) {
            HF_FAIL_ERRNO(ECANCELED);
            return false;
        }
        // Device and inode identify a file whatever its path, so a link to the source is
        // recognised as well.
        if (dest_st.st_dev == src_st.st_dev && dest_st.st_ino == src_st.st_ino) {
            HF_LOG_ERROR("Refusing to copy %s onto itself", src);
            errno = EINVAL;
            return false;
        }
        // Closing any descriptor of a file drops this process's lock on it, so the probe goes
        // before the lock is taken.
        old.reset();
        // May wait until another process gives up its lock. The lock is then held until `old` goes
        // out of scope at the end of the function.
        old.reset(hf_open_ex(dest, true, O_RDWR, 0));
        if (!old) {
            HF_FAIL_ERRNO(ECANCELED);
            return false;
        }
        // The name may have been replaced while waiting; check the file that is locked now.
        if (fstat(old.get(), &dest_st) != 0) {
            HF_FAIL_ERRNO(ECANCELED);
            return false;
        }
        if (dest_st.st_dev == src_st.st_dev && dest_st.st_ino == src_st.st_ino) {
            HF_LOG_ERROR("Refusing to copy %s onto itself", src);
            errno = EINVAL;
            return false;
        }
    } else if (errno != ENOENT) {
        // A missing destination is normal and makes this a first copy; an existing one that cannot
        // be opened stops the copy before anything is written.
        HF_FAIL_ERRNO(ECANCELED);
        return false;
    }

    if (lseek(in.get(), 0, SEEK_SET) < 0) {
        const int err = errno;
        HF_LOG_ERROR("Error seeking to start of input file");
        errno = err;
        return false;
    }

    // An existing destination keeps its permissions, set-ID bits included. A new one gets what
    // ordinary creation would give: with a umask of 022, 0666 becomes 0644.
    const mode_t mode = old ? (dest_st.st_mode & 07777) : (0666 & ~hf_current_umask());
    // The returns between here and the end leave without calling commit, which is the last step of
    // a complete copy.
    hf_atomic_file out;
    if (!out.open(dest, mode)) {
        HF_FAIL_ERRNO(ECANCELED);
        return false;
    }
    // A new file normally belongs to the effective user and group, so there is nothing to change
    // when the old owner was the same.
    if (old && (dest_st.st_uid != geteuid() || dest_st.st_gid != getegid())) {
        // Keep the old owner where this process may; setting it clears set-ID bits.
        if (fchown(out.fd(), dest_st.st_uid, dest_st.st_gid) == 0) {
            fchmod(out.fd(), mode);
        } else {
            // Not being allowed to give the file away does not stop the copy.
            HF_LOG_DEBUG("could not keep the owner of %s: %s", dest, strerror(errno));
        }
    }

    char block[HF_IO_CHUNK];
    for (;;) {
        // Goes on until read returns 0, so a short block does not end the copy as it would in
        // read_chunks.
        const ssize_t n = ::read(in.get(), block, sizeof block);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            HF_LOG_ERROR("Error reading from source file %s: [%s]", src, strerror(err));
            errno = err;
            return false;
        }
        if (n == 0) break;
        if (!hf_write_quietly(out.fd(), block, static_cast<size_t>(n))) {
            const int err = errno;
            HF_LOG_ERROR("Error writing to output file %s: [%s]", dest, strerror(err));
            errno = err;
            return false;
        }
    }
    // `old` is still open, so its lock lasts until the commit is done.
    return out.commit();
}

bool hf_fprintf(int fd, const char *format, ...) {
    if (fd < 0 || format == nullptr) {
        HF_FAIL_ERRNO(EINVAL);
        return false;
    }
    char buffer[HF_FPRINTF_BUFFER];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0) {
        const int err = errno;
        HF_LOG_ERROR("unknown error on vsnprintf() %s", strerror(err));
        errno = err;
        return false;
    }
    // vsnprintf returns the length without the terminator, so a length equal to the buffer size
    // has already lost a character. Nothing is written in that case, so no cut-off text reaches
    // the file.
    if (static_cast<size_t>(n) >= sizeof buffer) {
        HF_FAIL_ERRNO(E2BIG);
        return false;
    }
    // An empty text goes to hf_write too, which refuses a length of 0.
    return hf_write(fd, buffer, static_cast<size_t>(n));
}

bool hf_readline(int fd, char *buffer, size_t length) {
    if (fd < 0 || buffer == nullptr || length == 0) {
        HF_FAIL_ERRNO(EINVAL);
        return false;
    }
    // The line is found by reading ahead and moving back, which needs a descriptor with a
    // position; pipes and sockets are refused here.
    const off_t start = lseek(fd, 0, SEEK_CUR);
    if (start < 0) {
        HF_FAIL_ERRNO(errno);
        return false;
    }
    HF_LOG_DEBUG("current position in file %lld", static_cast<long long>(start));
    size_t count = 0;
    if (!read_chunks(fd, buffer, length, &count)) {
        HF_FAIL_ERRNO(ECANCELED);
        return false;
    }
    // Returns false without a log entry, which lets a reading loop end quietly.
    if (count == 0) return false;  // end of file
    // A block that fills the buffer has no room for a terminator. If it holds no line feed, the
    // caller gets exactly `length` bytes and must not treat them as a terminated string.
    if (count < length) buffer[count] = '\0';
    char *lf = static_cast<char *>(memchr(buffer, '\n', count));
    if (lf == nullptr) {
        // A block without a line feed: the end of the file, or a line at least as long as the
        // buffer. When its line feed comes right after the block, take it now, so that it does
        // not come back as an empty line of its own.
        if (count == length) {
            // Two bytes are enough to recognise a line feed alone or a carriage return with a line
            // feed.
            char next[2] = {};
            const ssize_t n = ::read(fd, next, sizeof next);
            off_t used = 0;
            if (n >= 1 && next[0] == '\n') {
                // The line ending was split between the buffer and the next byte, so its first
                // half is removed here.
                if (buffer[length - 1] == '\r') buffer[length - 1] = '\0';
                used = 1;
            } else if (n == 2 && next[0] == '\r' && next[1] == '\n') {
                used = 2;
            }
            // Gives back what was read but not used: after "ab" the position moves back by 2,
            // after a line feed and "x" by 1.
            if (n > used) lseek(fd, used - n, SEEK_CUR);
        }
        return true;
    }
    // Example: a read from position 100 gives "abc", CR, LF, "xyz". The line feed is at index 4,
    // the CR at index 3 is cut, the text is "abc" and the next read starts at 105.
    const size_t line = static_cast<size_t>(lf - buffer);
    *lf = '\0';
    if (line > 0 && buffer[line - 1] == '\r') buffer[line - 1] = '\0';
    // Continue just after the line feed, wherever the carriage return was.
    if (lseek(fd, start + static_cast<off_t>(line) + 1, SEEK_SET) < 0) {
        HF_FAIL_ERRNO(errno);
        return false;
    }
    return true;
}

bool hf_open_std_fds() {
    // Fills closed descriptors among 0, 1 and 2. Otherwise a file opened later could get number 2,
    // and error messages would be written into it. Going upwards matters: once the lower numbers
    // are in use, open returns exactly the one being tested.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor is the closed one; it stays open across exec on purpose.
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened != fd) {
            // Another number means that the descriptors changed in the meantime, for instance
            // through another thread, so the spare one is closed and the call fails.
            if (opened >= 0) ::close(opened);
            return false;
        }
    }
    return true;
}
