// Named locks between processes.
//
// hf_file_lock: the blocking whole-file fcntl write lock on a lock file. With the suffix flag
// the lock file is the path followed by ".hflock", so a data file that is itself replaced is
// never opened for locking. The returned descriptor holds the lock until hf_file_unlock closes
// it; the lock file is created (mode 0666 before the umask) on first use and stays on disk.
// A lock wait ended by a signal is tried three more times, one second apart.
//
// hf_sem_*: a lock in a System V semaphore set of one semaphore, keyed by a hash of a name,
// taken without undo: a holder that dies leaves it taken until hf_sem_unlock or
// hf_sem_destroy.
//
// Failures are logged once (bad arguments with the text for EINVAL) and returned as -1 or false.
#pragma once

#include <sys/types.h>

// Suffix of the lock file that guards a path.
inline constexpr char HF_LOCK_SUFFIX[] = ".hflock";

// Descriptor holding the lock on `path` (or on "<path>.hflock" with `suffix`), or -1.
int hf_file_lock(const char *path, bool suffix);
// Opens (creating it) and locks the lock file `path`; used by hf_file_lock.
int __hf_file_lock_linux(const char *path);
// Closes `fd`, which releases its lock.
bool hf_file_unlock(int fd);

// Waits until the semaphore of `name` is free and takes it.
bool hf_sem_lock(const char *name);
// Gives the semaphore of `name` back; false when it does not exist or is not taken.
bool hf_sem_unlock(const char *name);
// Removes the semaphore set of `name`; one that does not exist counts as removed.
bool hf_sem_destroy(const char *name);
// The semaphore key of `name` (never 0, which would ask for a private set); 0 for a NULL or
// empty name.
key_t __hf_sem_hash(const char *name);
