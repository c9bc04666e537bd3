// Named locks between processes.
//
// hf_file_lock: the blocking whole-file fcntl write lock on a lock file. With the suffix flag
// the lock file is the path followed by ".hflock", so a data file that is itself replaced is
// never opened for locking. The returned descriptor holds the lock until hf_file_unlock closes
// it; the lock file is created (mode 0666 before the umask) on first use and stays on disk. The
// directory of the path is the caller's and trusted; the lock file in it is opened without
// following a link and without waiting for the writer of a named pipe, and only a regular file
// with one link, owned by root, the service account or this process, is used. hf_file_lock_at
// does the same below an open directory (such as a hosting user's tree, reached through
// hf_open_below) with the owner expected there; a lock file it creates as root there is given to
// that owner. A lock wait ended by a signal is tried three more times, one second apart. Before
// the whole file, a writer locks the file's first byte, the gate that hf_file_lock_shared's
// readers pass, so readers that come after a waiting writer wait behind it.
//
// hf_lock_within: a wait for a lock that someone else may hold for ever (a hosting user holds the
// locks of the files in their own tree as long as they like). The lock is asked for without
// waiting, and asked again after short pauses until it is granted or a time budget is spent; every
// wait given the same budget draws on it, so the waits of one request or one edit together last
// at most the budget. The pause is a seam for tests.
//
// hf_sem_*: a lock in a System V semaphore set of one semaphore, keyed by a hash of the
// installation root and a name, taken without undo: a holder that dies leaves it taken until
// hf_sem_unlock or hf_sem_destroy. New sets are made 0600; an existing set is used only when it
// was made by this user or root and nobody else may alter it.
//
// hf_limits_held: for a process that runs under time limits (the daemon's connection children:
// an alarm and a CPU limit whose signals end it), the writes it makes under a lock to files that
// others read (log lines, counter records) must not be cut half-way. While the object lives, the
// signals of those limits (SIGALRM, SIGXCPU) are held back; one that came meanwhile ends the
// process as the object goes, after the writes and before anything else.
//
// Failures are logged once (bad arguments with the text for EINVAL) and returned as -1 or false.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>

// Suffix of the lock file that guards a path.
inline constexpr char HF_LOCK_SUFFIX[] = ".hflock";

// Descriptor holding the lock on `path` (or on "<path>.hflock" with `suffix`), or -1.
int hf_file_lock(const char *path, bool suffix);
// Opens (creating it) and locks the lock file `path`; used by hf_file_lock.
int __hf_file_lock_linux(const char *path);
// A time budget for bounded lock waits, in milliseconds.
class hf_lock_budget {
public:
    explicit hf_lock_budget(long milliseconds) : left_(milliseconds) {}
    long left() const { return left_; }
    void reset(long milliseconds) { left_ = milliseconds; }
    void spend(long milliseconds) { left_ = milliseconds >= left_ ? 0 : left_ - milliseconds; }

private:
    long left_;
};

// Asks for the lock `request` on `fd` with the non-waiting fcntl command `command` (F_SETLK or
// F_OFD_SETLK) until it is granted or `budget` is spent: after each refusal a pause of 1
// millisecond, doubling up to 64, drawn from the budget. A spent budget still asks once. False
// with errno EWOULDBLOCK when the budget ran out, or with the error of fcntl; nothing is logged.
bool hf_lock_within(int fd, int command, struct flock *request, hf_lock_budget *budget);
// Test seam: the pause between two requests (milliseconds); NULL restores the real one.
void hf_lock_set_pause(void (*pause)(long milliseconds));

// The lock of hf_file_lock on `name` (or "<name>.hflock") below the open directory `dirfd`,
// whose files are expected to belong to `owner`. With `budget` the waits for both locks are
// bounded by it (hf_lock_within); when it runs out, "Lock could not be acquired." is logged and
// errno is EWOULDBLOCK.
int hf_file_lock_at(int dirfd, const char *name, bool suffix, uid_t owner,
                    hf_lock_budget *budget = nullptr);
// The shared (read) lock on the existing lock file `path`, for readers of what its writers guard:
// readers exclude writers, not each other, and a writer that waits for readers to finish is not
// overtaken by readers that come after it (the first byte of every lock file is a gate that the
// writers of hf_file_lock and hf_file_lock_at hold while they wait). The lock file is never
// created; one that is missing gives -1 silently, one that is not a regular file with one link
// and an accepted owner is reported and gives -1. The descriptor holding the lock, or -1; a
// reader that gets -1 reads without the lock.
int hf_file_lock_shared(const char *path);
// Closes `fd`, which releases its lock.
bool hf_file_unlock(int fd);

// Waits until the semaphore of `name` is free and takes it.
bool hf_sem_lock(const char *name);
// Gives the semaphore of `name` back; false when it does not exist or is not taken.
bool hf_sem_unlock(const char *name);
// Removes the semaphore set of `name`; one that does not exist counts as removed.
bool hf_sem_destroy(const char *name);
// The semaphore key of `name` under the current installation root (never 0, which would ask for
// a private set); 0 for a NULL or empty name.
key_t __hf_sem_hash(const char *name);

// Holds back SIGALRM and SIGXCPU for its life (see above).
class hf_limits_held {
public:
    hf_limits_held();
    ~hf_limits_held();
    hf_limits_held(const hf_limits_held &) = delete;
    hf_limits_held &operator=(const hf_limits_held &) = delete;

private:
    sigset_t saved_;
};
