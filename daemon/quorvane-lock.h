// The daemon's named semaphores: the watchdog lock that orders the rate limiter's start against
// the listener, and the two locks the daemon keeps from start-up to teardown.
//
// Each semaphore is a process-shared unnamed semaphore in one anonymous shared mapping that the
// first initialize_lock of a process makes. The processes the daemon forks afterwards (the rate
// limiter, the connection children) inherit the mapping and so share the semaphores; no other
// process can reach them, so no other account can create one first, take one or remove one. The
// names (such as "qv_rl_watchdog_lock") only tell the semaphores of one process apart: a name is
// at most QV_LOCK_NAME_MAX characters, and at most QV_LOCK_SLOTS semaphores exist at once.
//
// A handle is a pointer into the mapping, valid until destroy_lock on it. The functions are
// called by one thread per process (the system has no threads).
//
// Failures are error lines with the system's text and a false result; bad arguments give the
// text for EINVAL.
#pragma once

#include <semaphore.h>

#include <cstddef>

inline constexpr size_t QV_LOCK_NAME_MAX = 63;
inline constexpr size_t QV_LOCK_SLOTS = 8;

// Creates the semaphore `name`, replacing one of that name that is left over: value 0 when
// `locked`, else 1.
bool initialize_lock(sem_t **handle, const char *name, bool locked);
// Removes the semaphore `name` that `*handle` refers to and clears the handle.
bool destroy_lock(sem_t **handle, const char *name);
// Takes the semaphore, waiting as long as it takes (through interruptions by signals).
bool wait_lock(sem_t **handle);
// Takes the semaphore, waiting at most `milliseconds` (through interruptions by signals); false
// with errno ETIMEDOUT, and nothing logged, when the time ran out.
bool wait_lock_for(sem_t **handle, long milliseconds);
bool release_lock(sem_t **handle);
