/*
 * Reads numeric settings, makes temporary files, supplies a clock that can be fixed, and wraps the
 * UnQLite store for the rest of the rate limiter. A database is opened read-only after a check of
 * its first bytes and then walked with a cursor, which is placed on the first entry while it is
 * constructed. Callers test ready() and then loop on valid() and next(), reading key and value in
 * between. The fixed clock is the one piece of state kept between calls.
 */
#include "daemon/quorvane-rlfuncs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "library/hf_clibs.h"
#include "library/hf_fd.h"
#include "library/hf_file.h"

namespace {

// 0 stands for the real clock, so the time cannot be fixed at the epoch itself.
time_t fixed_now = 0;

// The first bytes of every database file of the store: its name and a magic number.
constexpr char kSignature[] = {'u', 'n', 'q', 'l', 'i', 't', 'e', '\xDB', '\x7C', '\x27', '\x12'};

bool empty(const char *text) { return text == nullptr || *text == '\0'; }

}  // namespace

long load_control_int(const char *directory, const char *name) {
    if (empty(directory) || empty(name)) {
        HF_LOG_ERRNO(EINVAL);
        return 0;
    }
    std::string path = directory;
    if (path.back() != '/') path += '/';
    path += name;
    // O_NONBLOCK keeps the open from hanging on a FIFO of that name; fstat then refuses whatever
    // is not a regular file.
    hf_unique_fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    char text[64] = {};
    // One byte stays free for the terminating NUL. strtol stops at the first character that is no
    // digit, so "600" with a newline reads as 600 and a text without a number as 0.
    if (!hf_read(fd.get(), text, sizeof text - 1)) return 0;
    const long value = strtol(text, nullptr, 10);
    return value < 0 ? 0 : value;
}

int hf_mkstemp(const char *directory, const char *prefix, std::string *path) {
    struct stat st {};
    if (empty(directory) || empty(prefix) || directory[strlen(directory) - 1] != '/' ||
        stat(directory, &st) != 0 || !S_ISDIR(st.st_mode)) {
        HF_LOG_ERRNO(EINVAL);
        return -1;
    }
    std::string name = std::string(directory) + prefix + "XXXXXX";
    // mkostemp replaces the six X characters in place, so `name` is the real path only once it has
    // succeeded; *path is left alone on failure.
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        HF_LOG_ERROR("failed to generate temp file: %s", strerror(errno));
        return -1;
    }
    if (path != nullptr) *path = std::move(name);
    return fd;
}

time_t ratelimit_now() { return fixed_now != 0 ? fixed_now : time(nullptr); }

void ratelimit_set_clock(time_t now) { fixed_now = now; }

// With `now` at 1000, a stamp of 1005 comes back unchanged and 1006 comes back as 1000. Callers
// compare the result with the stamp to learn whether it was moved.
long long rl_not_after_now(long long stamp, long long now) {
    return stamp > now + RL_CLOCK_TOLERANCE ? now : stamp;
}

uint16_t rl_clamp_count(long long value) {
    if (value <= 0) return 0;
    // The bound is applied before the cast, which would otherwise wrap 70000 to 4464.
    return static_cast<uint16_t>(value > RL_MAX_COUNT ? RL_MAX_COUNT : value);
}

rl_unique_db rl_open_readonly(const char *path, rl_db_state *state) {
    hf_unique_fd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        *state = errno == ENOENT ? rl_db_state::missing : rl_db_state::failed;
        return nullptr;
    }
    struct stat st {};
    char head[sizeof kSignature] = {};
    // A file shorter than the signature, an empty one included, gives a short pread and counts as
    // damaged.
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        pread(fd.get(), head, sizeof head, 0) != static_cast<ssize_t>(sizeof head) ||
        memcmp(head, kSignature, sizeof head) != 0) {
        *state = rl_db_state::damaged;
        return nullptr;
    }
    unqlite *db = nullptr;
    if (unqlite_open(&db, path, UNQLITE_OPEN_READONLY) != UNQLITE_OK) {
        if (db != nullptr) unqlite_close(db);
        *state = rl_db_state::failed;
        return nullptr;
    }
    *state = rl_db_state::opened;
    return rl_unique_db(db);
}

std::string rl_db_error(unqlite *db) {
    const char *text = nullptr;
    int length = 0;
    if (db == nullptr || unqlite_config(db, UNQLITE_CONFIG_ERR_LOG, &text, &length) != UNQLITE_OK ||
        text == nullptr || length <= 0) {
        return {};
    }
    std::string message(text, static_cast<size_t>(length));
    while (!message.empty() && (message.back() == '\n' || message.back() == '\0')) {
        message.pop_back();
    }
    return message;
}

rl_cursor::rl_cursor(unqlite *db) : db_(db) {
    if (db == nullptr || unqlite_kv_cursor_init(db, &cursor_) != UNQLITE_OK) {
        // The destructor releases any cursor that is not NULL, so one that could not be set up
        // must not be kept.
        cursor_ = nullptr;
        return;
    }
    walkable_ = first();
}

rl_cursor::~rl_cursor() {
    if (cursor_ != nullptr) unqlite_kv_cursor_release(db_, cursor_);
}

bool rl_cursor::valid() const {
    return cursor_ != nullptr && unqlite_kv_cursor_valid_entry(cursor_) != 0;
}

void rl_cursor::next() {
    if (cursor_ != nullptr) unqlite_kv_cursor_next_entry(cursor_);
}

bool rl_cursor::first() {
    if (cursor_ == nullptr) return false;
    const int rc = unqlite_kv_cursor_first_entry(cursor_);
    // The codes for an empty database count as success too, so true does not promise an entry:
    // callers ask valid() next.
    return rc == UNQLITE_OK || rc == UNQLITE_DONE || rc == UNQLITE_EOF || rc == UNQLITE_NOTFOUND ||
           rc == UNQLITE_EMPTY;
}

int rl_cursor::key_length() const {
    int length = 0;
    if (!valid() || unqlite_kv_cursor_key(cursor_, nullptr, &length) != UNQLITE_OK || length < 0) {
        return -1;
    }
    return length;
}

bool rl_cursor::key(std::string *key) const {
    const int length = key_length();
    // The bound is checked before the buffer is sized, so an oversized stored key costs no
    // allocation.
    if (length < 0 || static_cast<size_t>(length) > RL_MAX_KEY) return false;
    key->assign(static_cast<size_t>(length), '\0');
    int read = length;
    return unqlite_kv_cursor_key(cursor_, key->data(), &read) == UNQLITE_OK && read == length;
}

// The length is asked for first, without a buffer, so a 12-byte value read into 8 bytes still
// reports 12 and the caller can reject it.
bool rl_cursor::value(void *buffer, size_t size, size_t *length) const {
    unqlite_int64 total = 0;
    if (!valid() || unqlite_kv_cursor_data(cursor_, nullptr, &total) != UNQLITE_OK || total < 0) {
        return false;
    }
    *length = static_cast<size_t>(total);
    unqlite_int64 copied = static_cast<unqlite_int64>(size);
    return unqlite_kv_cursor_data(cursor_, buffer, &copied) == UNQLITE_OK;
}
