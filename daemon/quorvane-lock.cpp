/*
 * Keeps named semaphores in a fixed table of slots inside one shared anonymous mapping.
 * initialize_lock makes the mapping on first use, claims a slot and hands out a pointer to its
 * semaphore; waiting and releasing then work on that pointer alone, without the table. The first
 * initialize_lock has to run before the fork, or parent and child each get a separate table.
 */
#include "daemon/quorvane-lock.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "library/hf_clibs.h"

namespace {

struct lock_slot {
    sem_t sem;
    bool used;
    char name[QV_LOCK_NAME_MAX + 1];
};

// The mapping of this process (and of the processes it forked after making it).
lock_slot *slots = nullptr;

bool valid_name(const char *name) {
    return name != nullptr && *name != '\0' && strlen(name) <= QV_LOCK_NAME_MAX;
}

bool map_slots() {
    if (slots != nullptr) return true;
    // Anonymous memory starts zeroed, so every slot begins with used false and needs no set-up.
    void *area = mmap(nullptr, sizeof(lock_slot) * QV_LOCK_SLOTS, PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) {
        HF_LOG_ERRNO(errno);
        return false;
    }
    slots = static_cast<lock_slot *>(area);
    return true;
}

lock_slot *find(const char *name) {
    for (size_t i = 0; slots != nullptr && i < QV_LOCK_SLOTS; ++i) {
        if (slots[i].used && strcmp(slots[i].name, name) == 0) return &slots[i];
    }
    return nullptr;
}

// Zeroing resets used, which makes the slot free again. No process may still be waiting on the
// semaphore, as destroying it then is undefined.
void clear(lock_slot *slot) {
    sem_destroy(&slot->sem);
    memset(slot, 0, sizeof *slot);
}

}  // namespace

bool initialize_lock(sem_t **handle, const char *name, bool locked) {
    if (handle == nullptr || !valid_name(name)) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (!map_slots()) return false;
    // The old slot is freed before the search, so replacing a name works even when all slots are
    // taken. Handles to the old semaphore must no longer be used.
    if (lock_slot *old = find(name)) clear(old);
    lock_slot *slot = nullptr;
    for (size_t i = 0; slot == nullptr && i < QV_LOCK_SLOTS; ++i) {
        if (!slots[i].used) slot = &slots[i];
    }
    if (slot == nullptr) {
        HF_LOG_ERRNO(ENOSPC);
        return false;
    }
    if (sem_init(&slot->sem, 1, locked ? 0 : 1) != 0) {
        HF_LOG_ERRNO(errno);
        return false;
    }
    // Set only after sem_init succeeded, so a failed start leaves the slot free. The copy below
    // fits because valid_name bounds the length.
    slot->used = true;
    strcpy(slot->name, name);
    *handle = &slot->sem;
    HF_LOG_DEBUG("Initialized the lock");
    return true;
}

bool destroy_lock(sem_t **handle, const char *name) {
    if (handle == nullptr || *handle == nullptr || !valid_name(name)) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    lock_slot *slot = find(name);
    // Name and handle must mean the same slot, so a stale or mixed-up handle cannot remove another
    // semaphore.
    if (slot == nullptr || &slot->sem != *handle) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    clear(slot);
    *handle = nullptr;
    HF_LOG_DEBUG("Destroyed the lock");
    return true;
}

bool wait_lock(sem_t **handle) {
    if (handle == nullptr || *handle == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    HF_LOG_DEBUG("The lock is waiting");
    while (sem_wait(*handle) != 0) {
        if (errno != EINTR) {
            HF_LOG_ERRNO(errno);
            return false;
        }
    }
    return true;
}

bool wait_lock_for(sem_t **handle, long milliseconds) {
    if (handle == nullptr || *handle == nullptr || milliseconds < 0) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    HF_LOG_DEBUG("The lock is waiting");
    struct timespec deadline {};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += (milliseconds % 1000) * 1000000L;
    // tv_nsec must stay below one second: 1500 ms from 10 s and 700000000 ns gives 11 s and
    // 1200000000 ns, carried to 12 s and 200000000 ns.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    // The deadline is absolute, so a retry after a signal does not lengthen the wait, and the
    // monotonic clock ignores changes of the system time.
    while (sem_clockwait(*handle, CLOCK_MONOTONIC, &deadline) != 0) {
        if (errno == EINTR) continue;
        if (errno != ETIMEDOUT) HF_LOG_ERRNO(errno);
        return false;
    }
    return true;
}

bool release_lock(sem_t **handle) {
    if (handle == nullptr || *handle == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    // A semaphore has no owner, so a process may post one that another took; this is how one
    // created locked gets its first release.
    if (sem_post(*handle) != 0) {
        HF_LOG_ERRNO(errno);
        return false;
    }
    HF_LOG_DEBUG("The lock has been released");
    return true;
}
