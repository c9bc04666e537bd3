// What the rate limiter's modules share: where its files live, the two file functions of its
// settings and its queue, its clock, the bound of its counts, and small helpers for the UnQLite
// key/value store that holds its counts.
//
// Paths are fixed texts below the installation root (hf_root_path). Setting files and the
// contents of databases are untrusted: integers are read with strtol and bounded by the callers,
// keys and values are read only up to the sizes given here. Texts returned through `std::string`
// out-arguments belong to the caller.
//
// Failures are logged once through the error log call (bad arguments with the text for EINVAL)
// and reported by the results: 0 for the settings reader, -1 for the temporary file, false.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "library/hf_unqlite.h"

// The rate limiter's directories and databases, below the installation root.
inline constexpr char RL_CONTROL_DIR[] = "/etc/quorvane/control/";
inline constexpr char RL_DB_DIR[] = "/etc/quorvane/db/";
inline constexpr char RL_QUEUE_DIR[] = "/etc/quorvane/db/queue/";
// Where the queue's file system makes no unnamed files, a queue file is written here, on the
// queue's own file system, and linked into the queue only once it is complete, so the rate limiter
// never reads half a packet.
inline constexpr char RL_STAGING_DIR[] = "/etc/quorvane/db/queue.tmp/";
inline constexpr char RL_INBOUND_DB[] = "rl.unqdb";
inline constexpr char RL_OUTBOUND_DB[] = "ra.unqdb";

// Counts and limits are 16-bit in the rate databases: every limit read from a setting is clamped
// to this, and every sum saturates at it.
inline constexpr long RL_MAX_COUNT = 65535;
// The longest key the rate limiter stores: a two-letter operation prefix and ':' in front of a
// whole queue payload.
inline constexpr size_t RL_MAX_KEY = 3 + 1024;

// The decimal value of the regular file `name` in `directory` (joined with '/'); 0 when the file
// is missing, unreadable or not a regular file, or the value is negative. A value beyond the range
// of a long reads as the largest long.
long load_control_int(const char *directory, const char *name);

// Creates a new file named `directory` (which must exist and end in '/') + `prefix` + six random
// characters, exclusively, mode 0600, close-on-exec. The open descriptor (its path through `path`
// when given), or -1.
int hf_mkstemp(const char *directory, const char *prefix, std::string *path = nullptr);

// The rate limiter's clock, seconds since the epoch: the checks, the minute buckets, the expiry
// of entries and the notification periods all read it. A test fixes it with ratelimit_set_clock;
// 0 returns to the real clock.
time_t ratelimit_now();
void ratelimit_set_clock(time_t now);

// How far a stored time may lie ahead of the clock and still be taken as it is. Every time the
// rate limiter stores was read from this clock, so a time ahead of it means the clock was set
// back since. A step of a few seconds (a time daemon stepping a drifting clock) changes a block by
// no more than that and is let be; a time further ahead was stamped while the clock ran ahead.
inline constexpr time_t RL_CLOCK_TOLERANCE = 5;
// `stamp`, or `now` when the stamp lies more than RL_CLOCK_TOLERANCE seconds after `now`: what was
// stamped while the clock ran ahead counts as stamped now, so that setting a clock back neither
// stretches a block nor keeps old counts in the window.
long long rl_not_after_now(long long stamp, long long now);

// `value` as a count or limit: negative values give 0, values above 65535 give 65535.
uint16_t rl_clamp_count(long long value);

struct rl_db_closer {
    void operator()(unqlite *db) const { unqlite_close(db); }
};
// An open database handle, closed (and, unless auto-commit was turned off, committed) when the
// owner goes.
using rl_unique_db = std::unique_ptr<unqlite, rl_db_closer>;

// What became of opening a database.
enum class rl_db_state {
    opened,
    missing,  // no such file: a missing rate database reads as an empty one
    damaged,  // not a regular file that begins with the store's signature
    failed,   // the file or the store could not be opened
};

// Opens `path` read-only, after checking that the file begins as a database of the store does (the
// store itself loses memory on a file it cannot read). An empty owner unless *state is opened.
rl_unique_db rl_open_readonly(const char *path, rl_db_state *state);
// The last error message the store recorded for `db` ("" when there is none).
std::string rl_db_error(unqlite *db);

// A cursor over the entries of a database, standing on the first one when made; released when it
// goes. The database must outlive it.
class rl_cursor {
public:
    explicit rl_cursor(unqlite *db);
    ~rl_cursor();
    rl_cursor(const rl_cursor &) = delete;
    rl_cursor &operator=(const rl_cursor &) = delete;

    // The cursor could be set up and its first entry read (a damaged file fails here).
    bool ready() const { return cursor_ != nullptr && walkable_; }
    // It stands on an entry.
    bool valid() const;
    void next();
    // Goes back to the first entry; false when the store fails (an empty database is no failure).
    bool first();
    // The length of the current key, or -1.
    int key_length() const;
    // The current key, whole; false when it cannot be read or is longer than RL_MAX_KEY.
    bool key(std::string *key) const;
    // The current value into `buffer`: its true length goes to *length, but at most `size` bytes
    // are copied.
    bool value(void *buffer, size_t size, size_t *length) const;

private:
    unqlite *db_;
    unqlite_kv_cursor *cursor_ = nullptr;
    bool walkable_ = false;
};
