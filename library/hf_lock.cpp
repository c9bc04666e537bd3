#include "library/hf_lock.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "library/hf_clibs.h"
#include "library/hf_file.h"

namespace {

constexpr int kLockRetries = 3;

// The set of `key`, or -1 (errno set).
int open_set(key_t key, bool create) {
    return semget(key, 1, create ? (IPC_CREAT | 0644) : 0);
}

}  // namespace

int hf_file_lock(const char *path, bool suffix) {
    if (path == nullptr || *path == '\0') {
        HF_LOG_ERRNO(EINVAL);
        errno = EINVAL;
        return -1;
    }
    if (!suffix) return __hf_file_lock_linux(path);
    const std::string lock_path = std::string(path) + HF_LOCK_SUFFIX;
    return __hf_file_lock_linux(lock_path.c_str());
}

int __hf_file_lock_linux(const char *path) {
    HF_LOG_DEBUG("opening and locking file (linux");
    for (int attempt = 0;; ++attempt) {
        const int fd = hf_open_ex(path, true, O_WRONLY | O_CREAT, 0666);
        if (fd >= 0) return fd;
        const int err = errno;
        if (err != EINTR || attempt == kLockRetries) {
            HF_LOG_ERROR("Lock could not be acquired.");
            errno = err;
            return -1;
        }
        HF_LOG_DEBUG("trying to acquire lock (attempt %d)", attempt);
        sleep(1);
    }
}

bool hf_file_unlock(int fd) {
    if (fd < 0) {
        HF_LOG_ERRNO(EINVAL);
        errno = EINVAL;
        return false;
    }
    return hf_close(fd);
}

key_t __hf_sem_hash(const char *name) {
    if (name == nullptr || *name == '\0') {
        HF_LOG_ERRNO(EINVAL);
        errno = EINVAL;
        return 0;
    }
    // FNV-1a over the name's bytes.
    uint32_t hash = 2166136261u;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p != '\0'; ++p) {
        hash ^= *p;
        hash *= 16777619u;
    }
    if (hash == 0) hash = 1;  // 0 is IPC_PRIVATE
    return static_cast<key_t>(hash);
}

bool hf_sem_lock(const char *name) {
    const key_t key = __hf_sem_hash(name);
    if (key == 0) return false;
    const int set = open_set(key, true);
    if (set < 0) {
        const int err = errno;
        HF_LOG_ERRNO(err);
        errno = err;
        return false;
    }
    // Wait for 0 and take it in one step, so one holder at a time gets through.
    struct sembuf ops[2] = {{0, 0, 0}, {0, 1, 0}};
    if (semop(set, ops, 2) != 0) {
        const int err = errno;
        HF_LOG_ERRNO(err);
        errno = err;
        return false;
    }
    return true;
}

bool hf_sem_unlock(const char *name) {
    const key_t key = __hf_sem_hash(name);
    if (key == 0) return false;
    const int set = open_set(key, false);
    if (set < 0) {
        const int err = errno;
        HF_LOG_ERRNO(err);
        errno = err;
        return false;
    }
    // Without IPC_NOWAIT, giving back a semaphore nobody holds would wait forever.
    struct sembuf op = {0, -1, IPC_NOWAIT};
    if (semop(set, &op, 1) != 0) {
        const int err = errno;
        HF_LOG_ERRNO(err);
        errno = err;
        return false;
    }
    return true;
}

bool hf_sem_destroy(const char *name) {
    const key_t key = __hf_sem_hash(name);
    if (key == 0) return false;
    const int set = open_set(key, false);
    if (set < 0) {
        if (errno == ENOENT) return true;
        const int err = errno;
        HF_LOG_ERRNO(err);
        errno = err;
        return false;
    }
    if (semctl(set, 0, IPC_RMID) != 0) {
        if (errno == EINVAL || errno == EIDRM) return true;  // removed meanwhile
        const int err = errno;
        HF_LOG_ERRNO(err);
        errno = err;
        return false;
    }
    return true;
}
