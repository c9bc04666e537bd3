#include "library/hf_lock.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "library/hf_clibs.h"
#include "library/hf_fd.h"
#include "library/hf_file.h"
#include "library/hf_root.h"
#include "library/hf_safe.h"

namespace {

constexpr int kLockRetries = 3;

// Waits for the lock of `type` (F_WRLCK, F_RDLCK or F_UNLCK) over `length` bytes from `start` (0:
// to the end, whatever the file grows to) on `fd`; a wait ended by a signal is tried three more
// times, one second apart. Failures are logged.
bool wait_for_lock(int fd, short type, off_t start, off_t length) {
    for (int attempt = 0;; ++attempt) {
        if (hf_lock_range(fd, type, start, length)) return true;
        const int err = errno;
        if (err != EINTR || attempt == kLockRetries) {
            HF_LOG_ERROR("Lock could not be acquired.");
            errno = err;
            return false;
        }
        HF_LOG_DEBUG("trying to acquire lock (attempt %d)", attempt);
        sleep(1);
    }
}

// The first byte of a lock file is the gate through which every taker passes: a writer takes it
// before the whole file and keeps it, a reader holds it only until it has its shared lock on the
// second byte. A writer waiting for readers to finish thus holds the gate, and readers that come
// after it wait behind it instead of starving it with shared locks that never all end at once.
constexpr off_t kGate = 0;
constexpr off_t kReadByte = 1;

// The pause between two requests of a bounded wait.
void real_pause(long milliseconds) {
    struct timespec left = {milliseconds / 1000, (milliseconds % 1000) * 1000000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void (*lock_pause)(long) = real_pause;

constexpr long kFirstPause = 1;
constexpr long kLongestPause = 64;

// The lock of `type` over `length` bytes from `start`, waited for within `budget`; failures are
// logged as wait_for_lock logs them.
bool wait_within(int fd, short type, off_t start, off_t length, hf_lock_budget *budget) {
    struct flock request {};
    request.l_type = type;
    request.l_whence = SEEK_SET;
    request.l_start = start;
    request.l_len = length;
    if (hf_lock_within(fd, F_SETLK, &request, budget)) return true;
    const int err = errno;
    HF_LOG_ERROR("Lock could not be acquired.");
    errno = err;
    return false;
}

// The writer's locks on `fd`: the gate, then the whole file, waited for without a bound or within
// `budget`. The descriptor, or -1.
int take_write_lock(hf_unique_fd fd, hf_lock_budget *budget) {
    const bool locked =
        budget == nullptr
            ? wait_for_lock(fd.get(), F_WRLCK, kGate, 1) && wait_for_lock(fd.get(), F_WRLCK, 0, 0)
            : wait_within(fd.get(), F_WRLCK, kGate, 1, budget) &&
                  wait_within(fd.get(), F_WRLCK, 0, 0, budget);
    if (locked) return fd.release();
    const int err = errno;
    fd.reset();
    errno = err;
    return -1;
}

// Opens (creating it) the lock file `relpath` below `dirfd` without following a link and without
// waiting for a writer of a named pipe: only a regular file with one link and an accepted owner
// is used. A lock file that this process creates as root in a directory of another owner is
// given to that owner. Then waits for the whole-file write lock.
int lock_below(int dirfd, const char *relpath, uid_t owner, hf_lock_budget *budget) {
    hf_unique_fd fd =
        hf_open_below_at(dirfd, relpath, O_WRONLY | O_CREAT, 0666 & ~hf_current_umask(), owner);
    if (!fd) {
        const int err = errno;
        HF_LOG_ERROR("Lock could not be acquired.");
        errno = err;
        return -1;
    }
    struct stat st {};
    if (owner != 0 && geteuid() == 0 && fstat(fd.get(), &st) == 0 && st.st_uid == 0 &&
        fchown(fd.get(), owner, static_cast<gid_t>(-1)) != 0) {
        const int err = errno;
        HF_LOG_ERROR("Failed to give [%s] to UID %d: %s", relpath, static_cast<int>(owner),
                     strerror(err));
        HF_LOG_ERROR("Lock could not be acquired.");
        errno = err;
        return -1;
    }
    return take_write_lock(std::move(fd), budget);
}

// The directory part of `path` opened, and the last component into *name.
hf_unique_fd open_parent(const char *path, std::string *name) {
    const std::string_view full(path);
    const size_t slash = full.rfind('/');
    const std::string dir = slash == std::string_view::npos ? std::string(".")
                            : slash == 0                  ? std::string("/")
                                                          : std::string(full.substr(0, slash));
    *name = std::string(slash == std::string_view::npos ? full : full.substr(slash + 1));
    return hf_unique_fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The key of a semaphore set: FNV-1a over the installation root, when one is set, and the name,
// so test roots and installations never share a set.
key_t sem_key(const char *name) {
    uint32_t hash = 2166136261u;
    auto mix = [&hash](std::string_view bytes) {
        for (const unsigned char c : bytes) {
            hash ^= c;
            hash *= 16777619u;
        }
    };
    const std::string_view root = hf_install_root();
    if (!root.empty()) {
        mix(root);
        mix(std::string_view("\0", 1));
    }
    mix(name);
    if (hash == 0) hash = 1;  // 0 is IPC_PRIVATE
    return static_cast<key_t>(hash);
}

// The set of `key`, or -1 (errno set, logged). A new set is made 0600. An existing one is used
// only when it is ours: made by this user or by root, and alterable by nobody else. Anyone else
// who made it first could otherwise hold it taken for ever.
int open_set(key_t key, bool create) {
    int set = create ? semget(key, 1, IPC_CREAT | IPC_EXCL | 0600) : -1;
    if (set >= 0) return set;
    if (create && errno != EEXIST) {
        const int err = errno;
        HF_LOG_ERRNO(err);
        errno = err;
        return -1;
    }
    set = semget(key, 1, 0);
    if (set < 0) {
        const int err = errno;
        HF_LOG_ERRNO(err);
        errno = err;
        return -1;
    }
    struct semid_ds info {};
    if (semctl(set, 0, IPC_STAT, &info) != 0) {
        const int err = errno;
        HF_LOG_ERRNO(err);
        errno = err;
        return -1;
    }
    const uid_t uid = info.sem_perm.uid;
    if ((uid != geteuid() && uid != 0) || info.sem_perm.cuid != uid ||
        (info.sem_perm.mode & 022) != 0) {
        HF_LOG_ERROR("Refusing semaphore set of UID %d with mode %o", static_cast<int>(uid),
                     static_cast<unsigned>(info.sem_perm.mode & 0777));
        errno = EPERM;
        return -1;
    }
    return set;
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
    if (path == nullptr || *path == '\0') {
        HF_LOG_ERRNO(EINVAL);
        errno = EINVAL;
        return -1;
    }
    // The directory is the caller's and trusted; the lock file in it is opened without following
    // a link.
    std::string name;
    hf_unique_fd dirfd = open_parent(path, &name);
    if (!dirfd) {
        const int err = errno;
        HF_LOG_ERRNO(err);
        HF_LOG_ERROR("Lock could not be acquired.");
        errno = err;
        return -1;
    }
    return lock_below(dirfd.get(), name.c_str(), 0, nullptr);
}

bool hf_lock_within(int fd, int command, struct flock *request, hf_lock_budget *budget) {
    if (fd < 0 || request == nullptr || budget == nullptr ||
        (command != F_SETLK && command != F_OFD_SETLK)) {
        errno = EINVAL;
        return false;
    }
    for (long pause = kFirstPause;;) {
        if (fcntl(fd, command, request) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EACCES && errno != EAGAIN) return false;
        if (budget->left() <= 0) {
            errno = EWOULDBLOCK;
            return false;
        }
        const long step = pause < budget->left() ? pause : budget->left();
        lock_pause(step);
        budget->spend(step);
        if (pause < kLongestPause) pause *= 2;
    }
}

void hf_lock_set_pause(void (*pause)(long milliseconds)) {
    lock_pause = pause != nullptr ? pause : real_pause;
}

int hf_file_lock_at(int dirfd, const char *name, bool suffix, uid_t owner,
                    hf_lock_budget *budget) {
    if (dirfd < 0 || name == nullptr || *name == '\0') {
        HF_LOG_ERRNO(EINVAL);
        errno = EINVAL;
        return -1;
    }
    HF_LOG_DEBUG("opening and locking file (linux");
    const std::string lock_name = suffix ? std::string(name) + HF_LOCK_SUFFIX : std::string(name);
    return lock_below(dirfd, lock_name.c_str(), owner, budget);
}

int hf_file_lock_shared(const char *path) {
    if (path == nullptr || *path == '\0') {
        HF_LOG_ERRNO(EINVAL);
        errno = EINVAL;
        return -1;
    }
    std::string name;
    hf_unique_fd dirfd = open_parent(path, &name);
    if (!dirfd) return -1;
    hf_unique_fd fd = hf_open_below_at(dirfd.get(), name.c_str(), O_RDONLY, 0, 0, true);
    if (!fd || !wait_for_lock(fd.get(), F_RDLCK, kGate, 1) ||
        !wait_for_lock(fd.get(), F_RDLCK, kReadByte, 1) ||
        !wait_for_lock(fd.get(), F_UNLCK, kGate, 1)) {
        return -1;
    }
    return fd.release();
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
    return sem_key(name);
}

bool hf_sem_lock(const char *name) {
    const key_t key = __hf_sem_hash(name);
    if (key == 0) return false;
    const int set = open_set(key, true);
    if (set < 0) return false;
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
    if (set < 0) return false;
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
    // Removing is asked of the set whoever made it (only its owner or root may).
    const int set = semget(key, 1, 0);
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

hf_limits_held::hf_limits_held() {
    sigset_t limits;
    sigemptyset(&limits);
    sigaddset(&limits, SIGALRM);
    sigaddset(&limits, SIGXCPU);
    sigprocmask(SIG_BLOCK, &limits, &saved_);
}

hf_limits_held::~hf_limits_held() {
    // errno stays as the writes left it for the caller.
    const int err = errno;
    sigprocmask(SIG_SETMASK, &saved_, nullptr);
    errno = err;
}
