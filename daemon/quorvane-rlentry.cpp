#include "daemon/quorvane-rlentry.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "daemon/quorvane-rlfuncs.h"
#include "library/hf_clibs.h"
#include "library/hf_fd.h"
#include "library/hf_file.h"
#include "library/hf_lock.h"
#include "library/hf_root.h"

namespace {

// A queue name taken meanwhile by an older, unconsumed file is tried again under a new name.
constexpr int kQueueAttempts = 8;

struct packet_owner {
    void operator()(rl_packet *packet) const { destroy_packet(packet); }
};
using unique_packet = std::unique_ptr<rl_packet, packet_owner>;

bool empty(const char *text) { return text == nullptr || *text == '\0'; }

std::string database_path(int direction) {
    return hf_root_path(RL_DB_DIR) + rl_database_name(direction);
}

}  // namespace

const char *rl_database_name(int direction) {
    switch (direction) {
        case RL_INBOUND: return RL_INBOUND_DB;
        case RL_OUTBOUND: return RL_OUTBOUND_DB;
        default: return nullptr;
    }
}

namespace {

// "op" and six characters of [A-Za-z0-9], as mkstemp names the files of the staging directory.
std::string queue_name() {
    static constexpr char kLetters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[6] = {};
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        // Without the kernel's randomness the clock and the process tell the names apart; a name
        // taken meanwhile is tried again.
        struct timespec now {};
        clock_gettime(CLOCK_REALTIME, &now);
        uint64_t mix = static_cast<uint64_t>(now.tv_nsec) ^
                       (static_cast<uint64_t>(now.tv_sec) << 20) ^
                       (static_cast<uint64_t>(getpid()) << 40);
        for (unsigned char &byte : bytes) {
            byte = static_cast<unsigned char>(mix);
            mix = mix * 6364136223846793005ULL + 1442695040888963407ULL;
            mix ^= mix >> 29;
        }
    }
    std::string name = "op";
    for (const unsigned char byte : bytes) name += kLetters[byte % (sizeof kLetters - 1)];
    return name;
}

enum class queued { yes, no, unsupported };

// The packet written into an unnamed file of the queue's directory, which is linked into the
// queue under a new name only once it is whole. `unsupported` when the file system makes no
// unnamed files or they cannot be linked here (no /proc), so the staging directory is used.
queued queue_unnamed(const std::string &queue, const rl_packet *packet) {
    hf_unique_fd fd(open(queue.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (!fd) {
        const int err = errno;
        if (err == EOPNOTSUPP || err == EISDIR || err == EINVAL) return queued::unsupported;
        HF_LOG_ERROR("failed to generate temp file: %s", strerror(err));
        return queued::no;
    }
    if (!write_packet(fd.get(), packet)) return queued::no;
    const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
    for (int attempt = 0; attempt < kQueueAttempts; ++attempt) {
        const std::string queued_path = queue + queue_name();
        // linkat() refuses an existing name, so an unconsumed queue file is never replaced.
        if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, queued_path.c_str(), AT_SYMLINK_FOLLOW) ==
            0) {
            return queued::yes;
        }
        if (errno == ENOENT || errno == EXDEV || errno == EPERM) return queued::unsupported;
        if (errno != EEXIST) {
            HF_LOG_ERROR("failed to generate temp file: %s", strerror(errno));
            return queued::no;
        }
    }
    return queued::no;
}

// The packet written in the staging directory beside the queue and linked into the queue.
bool queue_staged(const std::string &queue, const rl_packet *packet) {
    const std::string staging = hf_root_path(RL_STAGING_DIR);
    // The staging directory is made on first use; hf_mkstemp reports it if that failed.
    if (mkdir(staging.c_str(), 0755) != 0 && errno != EEXIST) {
        HF_LOG_DEBUG("Failed to create %s: %s", staging.c_str(), strerror(errno));
    }
    for (int attempt = 0; attempt < kQueueAttempts; ++attempt) {
        // A child ended by its time limit between making the staged file and removing it would
        // leave it behind: the limit waits.
        const hf_limits_held whole_file;
        std::string staged;
        hf_unique_fd fd(hf_mkstemp(staging.c_str(), "op", &staged));
        if (!fd) return false;
        if (!write_packet(fd.get(), packet) || !hf_close(fd.release())) {
            unlink(staged.c_str());
            return false;
        }
        // link() refuses an existing name, so an unconsumed queue file is never replaced.
        const std::string queued_path = queue + staged.substr(staging.size());
        const int linked = link(staged.c_str(), queued_path.c_str());
        const int err = errno;
        unlink(staged.c_str());
        if (linked == 0) return true;
        if (err != EEXIST) {
            HF_LOG_ERROR("failed to generate temp file: %s", strerror(err));
            return false;
        }
    }
    return false;
}

}  // namespace

bool rl_queue_packet(const rl_packet *packet) {
    const std::string queue = hf_root_path(RL_QUEUE_DIR);
    const queued result = queue_unnamed(queue, packet);
    if (result == queued::yes ||
        (result == queued::unsupported && queue_staged(queue, packet))) {
        return true;
    }
    HF_LOG_ERROR("Failed to create temp file name");
    return false;
}

bool increment_ratelimit(int direction, const char *key, int amount) {
    if (empty(key) || (static_cast<unsigned>(amount) & 0xFFu) == 0) return false;
    unique_packet packet;
    switch (direction) {
        case RL_INBOUND: packet.reset(ip_increment_packet(key, amount)); break;
        case RL_OUTBOUND: packet.reset(auth_increment_packet(key, amount)); break;
        default: HF_LOG_ERRNO(EINVAL); return false;
    }
    return packet != nullptr && rl_queue_packet(packet.get());
}

bool notify_outbound_ratelimit(const char *user) {
    if (empty(user)) return false;
    unique_packet packet(auth_notify_packet(user));
    return packet != nullptr && rl_queue_packet(packet.get());
}

int rl_fetch_entry(unqlite *db, std::string_view key, rl_entry *entry) {
    // One byte more than an entry, so a longer value shows by its length.
    unsigned char value[sizeof(rl_entry) + 1] = {};
    unqlite_int64 length = sizeof value;
    const int rc = unqlite_kv_fetch(db, key.data(), static_cast<int>(key.size()), value, &length);
    if (rc == UNQLITE_NOTFOUND) return 0;
    if (rc != UNQLITE_OK) return -1;
    if (length != static_cast<unqlite_int64>(sizeof(rl_entry))) return 0;
    memcpy(entry, value, sizeof(rl_entry));
    return 1;
}

bool is_rate_limited(int direction, const char *key, long limit, long block_timeout) {
    const uint16_t bound = rl_clamp_count(limit);
    if (empty(key) || bound == 0 || rl_database_name(direction) == nullptr) return false;
    rl_db_state state {};
    rl_unique_db db = rl_open_readonly(database_path(direction).c_str(), &state);
    if (db == nullptr) return false;
    rl_entry entry {};
    const int found = rl_fetch_entry(db.get(), key, &entry);
    db.reset();
    if (found != 1 || entry.count < bound) return false;
    const long long timeout = block_timeout > 0 ? block_timeout : 0;
    const long long now = ratelimit_now();
    return now < rl_not_after_now(entry.time, now) + timeout;
}

void dump_rl_entries(int direction, void *first, void *second, rl_entry_callback callback) {
    if (rl_database_name(direction) == nullptr) {
        HF_LOG_ERROR("Unhandled type!");
        return;
    }
    if (callback == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return;
    }
    rl_db_state state {};
    rl_unique_db db = rl_open_readonly(database_path(direction).c_str(), &state);
    if (db == nullptr) return;
    rl_cursor cursor(db.get());
    std::string key;
    for (; cursor.valid(); cursor.next()) {
        rl_entry entry {};
        size_t length = 0;
        if (cursor.key(&key) && cursor.value(&entry, sizeof entry, &length) &&
            length == sizeof entry) {
            callback(key.c_str(), &entry, first, second);
        }
    }
}
