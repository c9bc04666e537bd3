// File functions: every descriptor-level file access of the system goes through here.
//
// Descriptors are plain ints opened with O_CLOEXEC; a negative descriptor is refused with the
// text for EINVAL. Reads and writes go in chunks of at most 4096 bytes, so a buffer of any size
// never turns into one oversized system call; a whole-file read is limited to 104857600 bytes.
//
// The lock taken by hf_open_ex is an advisory fcntl write lock over the whole file (start 0,
// length 0, so it covers whatever the file grows to), requested blocking. It lives exactly as
// long as the descriptor: closing any descriptor of that file in the same process drops it, and a
// forked child does not inherit it.
//
// Every function reports its own failure once through the error log (bad arguments with the
// text for EINVAL, system failures with the text of errno) and returns -1, NULL or false; errno
// is left as the failure set it. Paths are the caller's; file contents are untrusted data and are
// handed back as bytes. Strings returned are heap memory the caller frees with free().
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Chunk size of every read and write.
inline constexpr size_t HF_IO_CHUNK = 4096;
// Largest file that hf_fd_get_contents_ex reads whole.
inline constexpr off_t HF_MAX_FILE_CONTENTS = 104857600;
// Buffer size of hf_fprintf: texts of up to 1023 characters are written.
inline constexpr size_t HF_FPRINTF_BUFFER = 1024;

// File types for the mask of hf_file_exists_ex: bit ((st_mode & S_IFMT) >> 13).
inline constexpr uint8_t HF_FTYPE_FIFO = 1;
inline constexpr uint8_t HF_FTYPE_CHR = 2;
inline constexpr uint8_t HF_FTYPE_DIR = 4;
inline constexpr uint8_t HF_FTYPE_BLK = 8;
inline constexpr uint8_t HF_FTYPE_REG = 16;
// A mask of exactly this value looks at the path itself (lstat), so a link is seen as a link.
inline constexpr uint8_t HF_FTYPE_LNK = 32;
inline constexpr uint8_t HF_FTYPE_SOCK = 64;

// Opens `path` with `flags` (O_CLOEXEC is always added) and `mode` for a new file (0 = 0666,
// before the umask). With `lock`, waits for the whole-file write lock; a failed lock closes the
// descriptor. Returns the descriptor or -1 (errno kept from the failing call).
int hf_open_ex(const char *path, bool lock, int flags, mode_t mode);
// Waits for the whole-file write lock on the open descriptor (one attempt: a wait ended by a
// signal fails with EINTR); a failure logs "request for lock %s" and leaves errno set.
bool hf_lock_whole_file(int fd);
// The same for a lock of `type` (F_WRLCK, F_RDLCK, or F_UNLCK to release) over `length` bytes
// from `start` (a length of 0 reaches to the end, whatever the file grows to).
bool hf_lock_range(int fd, short type, off_t start, off_t length);
bool hf_close(int fd);

// Writes all `length` bytes; interrupted writes are repeated, short writes continued. False on
// any other error, and for NULL data, length 0 or a bad descriptor.
bool hf_write(int fd, const void *data, size_t length);
// The same without a log line, for a writer whose reader may be gone: false with errno set
// (EIO for a write that took nothing).
bool hf_write_quietly(int fd, const void *data, size_t length);

// Reads up to `length` bytes, stopping at the first short chunk (end of file). True also when
// fewer bytes were available; how many is not reported, so callers zero the buffer first. The
// buffer is not terminated. For files; streams use hf_read_exact.
bool hf_read(int fd, void *buffer, size_t length);

// Reads exactly `length` bytes from a stream (socket, pipe) however the peer splits them,
// repeating interrupted reads. False when the stream ends first (errno ENODATA) or a read fails.
// A length of 0 reads nothing and succeeds.
bool hf_read_exact(int fd, void *buffer, size_t length);

// Like hf_read, but before each chunk waits until the descriptor is readable, for at most
// `timeout_usec` microseconds in all. On time-out sets *timed_out and returns false. The number
// of bytes read is stored in *bytes_read (either pointer may be NULL).
bool hf_read_nonblock(int fd, void *buffer, size_t length, unsigned long timeout_usec,
                      bool *timed_out, size_t *bytes_read);

bool hf_seek(int fd, int32_t offset, int whence);
// Size of the open file, or -1; the position is unchanged.
off_t hf_filesize(int fd);
// Cuts the file at the current position.
bool hf_truncate(int fd);
// The current position; -1 for a bad descriptor, -3 when it cannot be read or lies beyond
// 4294967295.
off_t hf_tell(int fd);

// The bytes from the current position to the end, in a new buffer with a zero byte after them;
// the number of bytes read goes to *length (may be NULL). NULL on failure with errno EFBIG (file
// larger than 104857600 bytes), EIO (read error), ENOMEM, or that of a failed size query.
char *hf_fd_get_contents_ex(int fd, size_t *length);
// hf_fd_get_contents_ex of `path`, opened read-only without a lock.
char *hf_file_get_contents_ex(const char *path, size_t *length);

// True when `path` exists and its type is in `mask` (HF_FTYPE_*). Links are followed unless the
// mask is exactly HF_FTYPE_LNK. A missing path gives false silently.
bool hf_file_exists_ex(const char *path, uint8_t mask);
// The process's file mode mask. It can only be read by setting it, so it is set and put back at
// once; the system has no threads, so nothing runs in between.
mode_t hf_current_umask();
// Size of the file at `path` into *size.
bool hf_get_filesize(const char *path, off_t *size);
// True when `path` is a regular file that this process may execute.
bool hf_file_executable(const char *path);

// Creates a new empty file "<dir>/<name>.<pid>.XXXXXX" (exclusively, mode 0600) in the
// directory TMPDIR names, or /tmp, and returns its name; the caller removes the file and frees
// the name. NULL for a NULL or empty name or when no file could be made.
char *hf_tmp_file(const char *name);

// Replaces `dest` with a copy of `src`: the copy is written to a temporary file beside `dest`
// and renamed over it, under the write lock of the old `dest`, so readers see the old file or
// the whole new one. An existing destination keeps its permissions (and owner, where the process
// may set it); a new one gets 0666 less the umask. Refuses to copy a file onto itself.
bool hf_copyfile(const char *dest, const char *src);

// Formats into a 1024-byte buffer and writes the text (without terminator) with hf_write. A text
// longer than 1023 characters is not written at all and fails with E2BIG; an empty text fails as
// hf_write fails for a length of 0.
bool hf_fprintf(int fd, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Reads one line into `buffer`: the caller zeroes a buffer of length + 1 bytes before each
// call. The line feed, and a carriage return before it, are cut off and the file position is
// left just after the line feed. A line longer than `length` comes back in pieces. False at end
// of file or on error.
bool hf_readline(int fd, char *buffer, size_t length);

// Start of a program: opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so
// that no file the program opens later takes the place of standard input, output or error.
bool hf_open_std_fds();
