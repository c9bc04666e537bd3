#include "daemon/qvd-rlfork.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "daemon/quorvane-rlfuncs.h"
#include "daemon/quorvane-rlnotify.h"
#include "daemon/quorvane-rlpacket.h"
#include "daemon/quorvane-storage.h"
#include "library/hf_clibs.h"
#include "library/hf_fd.h"
#include "library/hf_root.h"

namespace {

// A pass runs once more than this many operations wait ...
constexpr unsigned kPassAfterOperations = 20;
// ... or once operations wait and more than this many seconds passed since the last pass.
constexpr time_t kPassAfterSeconds = 5;
constexpr long kPollNanoseconds = 500L * 1000 * 1000;

struct packet_owner {
    void operator()(rl_packet *packet) const { destroy_packet(packet); }
};

void collate(rate_limiter_state *state) {
    if (run_collation(&state->buckets)) {
        state->last = ratelimit_now();
        state->count = 0;
    }
}

// What one scan met: whether removing an entry failed (the first failure is kept for the report)
// or worked.
struct scan_outcome {
    int failed_errno = 0;
    std::string failed_name;
    bool removed = false;
};

// Removes a queue entry. True when this call removed it; false when it was gone already (taken by
// someone else) or cannot be removed, which the scan reports.
bool remove_entry(int dir_fd, const char *name, scan_outcome *scan) {
    if (unlinkat(dir_fd, name, 0) == 0) {
        scan->removed = true;
        return true;
    }
    if (errno != ENOENT && scan->failed_errno == 0) {
        scan->failed_errno = errno;
        scan->failed_name = name;
    }
    return false;
}

// Deletes a regular queue file, then reads its packet from the open descriptor and stores it. A
// file is counted only once it is gone from the queue: one that cannot be deleted would otherwise
// be counted again at every scan. True when the file was consumed; false when the entry is left in
// the queue or was removed as something else.
bool consume_entry(int dir_fd, const char *name, rate_limiter_state *state, scan_outcome *scan) {
    hf_unique_fd fd(openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        // A link put in place of the file; anything else is left for the next scan.
        if (errno == ELOOP) remove_entry(dir_fd, name, scan);
        return false;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
    if (!S_ISREG(st.st_mode)) {
        remove_entry(dir_fd, name, scan);
        return false;
    }
    if (!remove_entry(dir_fd, name, scan)) return false;
    std::unique_ptr<rl_packet, packet_owner> packet(read_packet(fd.get()));
    fd.reset();
    if (rl_packet_is_valid(packet.get()) && store_to_queue(&state->buckets, packet.get())) {
        ++state->count;
    }
    return true;
}

// What to do with a directory entry, by the type the directory gives (or lstat, when it gives
// none): regular files are consumed, directories skipped, anything else removed.
void handle_entry(int dir_fd, const struct dirent *entry, rate_limiter_state *state,
                  scan_outcome *scan) {
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
        struct stat st {};
        if (fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_DIR) return;
    if (type != DT_REG) {
        remove_entry(dir_fd, entry->d_name, scan);
        return;
    }
    if (consume_entry(dir_fd, entry->d_name, state, scan) &&
        state->count > kPassAfterOperations) {
        collate(state);
    }
}

// Reports a queue whose entries cannot be removed when it becomes so, and when removing works
// again; a queue that stays stuck is not reported at every scan.
void report_removals(const std::string &queue, const scan_outcome &scan,
                     rate_limiter_state *state) {
    if (scan.failed_errno != 0) {
        if (!state->stuck) {
            HF_LOG_ERROR("Failed to unlink %s%s: %s", queue.c_str(), scan.failed_name.c_str(),
                         strerror(scan.failed_errno));
            HF_LOG_ERROR(
                "queue files that cannot be removed stay in %s uncounted until they can be",
                queue.c_str());
        }
        state->stuck = true;
    } else if (scan.removed && state->stuck) {
        HF_LOG_INFO("queue files in %s can be removed again", queue.c_str());
        state->stuck = false;
    }
}

void sleep_poll() {
    struct timespec left = {0, kPollNanoseconds};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

bool running(const volatile uint8_t *flag) { return __atomic_load_n(flag, __ATOMIC_SEQ_CST) != 0; }

}  // namespace

bool __scan_queue(rate_limiter_state *state) {
    const std::string queue = hf_root_path(RL_QUEUE_DIR);
    DIR *dir = opendir(queue.c_str());
    if (dir == nullptr) {
        HF_LOG_DEBUG("Failed to open %s: %s", queue.c_str(), strerror(errno));
        return false;
    }
    scan_outcome scan;
    while (const struct dirent *entry = readdir(dir)) {
        handle_entry(dirfd(dir), entry, state, &scan);
    }
    closedir(dir);
    report_removals(queue, scan, state);
    const time_t now = ratelimit_now();
    if (rl_not_after_now(state->last, now) != state->last) {
        // The last pass was made while the clock ran ahead: it counts as made now, and a pass
        // runs at once, with or without operations pending, to stamp anew what was counted in
        // the future (tried once: a failed one is retried as operations come).
        state->last = now;
        collate(state);
    } else if (state->count != 0 && now - state->last > kPassAfterSeconds) {
        collate(state);
    }
    return true;
}

void __free_rate_limiter(rate_limiter_state *state) {
    destroy_timed_ops_queues(&state->buckets);
    state->count = 0;
}

void rate_limit_fork(int run_flag_id) {
    void *segment = shmat(run_flag_id, nullptr, 0);
    hf_set_log_callback(syslog);
    if (segment == reinterpret_cast<void *>(-1)) {
        HF_LOG_ERROR("Failed to map IPC shared memory segment %d: %s", run_flag_id, strerror(errno));
        return;
    }
    auto *flag = static_cast<volatile uint8_t *>(segment);
    __atomic_store_n(flag, 1, __ATOMIC_SEQ_CST);
    rate_limiter_state state;
    while (running(flag)) {
        if (!__scan_queue(&state)) {
            // A missing queue directory is made, and scanned at once.
            if (mkdir(hf_root_path(RL_QUEUE_DIR).c_str(), 0755) == 0) continue;
            HF_LOG_ERROR("failed to initialize queue directory: %s", strerror(errno));
            __free_rate_limiter(&state);
            shmdt(segment);
            return;
        }
        sleep_poll();
    }
    HF_LOG_INFO("end of process cleaning up");
    if (state.count != 0) collate(&state);
    __free_rate_limiter(&state);
    destroy_outbound_notification_tracker();
    shmdt(segment);
}
