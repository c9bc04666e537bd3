// The connection children's side of the rate limiter: queueing events and checking limits.
//
// Events are counted per client IP (inbound, direction 0) and per SMTP AUTH user (outbound,
// direction 1). A child never counts by itself: increment_ratelimit and notify_outbound_ratelimit
// each leave one queue file (quorvane-rlpacket) for the rate-limiter process, and is_rate_limited
// reads the rate database that process published last ("rl.unqdb" or "ra.unqdb" in
// /etc/quorvane/db/), so events queued since then are not seen yet.
//
// A queue file is written as an unnamed file of the queue directory (O_TMPFILE) and linked into the
// queue under its name only once it is whole: the rate limiter never sees a partial packet, and a
// child that dies while writing leaves nothing behind. One file is created per event. Where the
// file system makes no unnamed files, or /proc is not there to link one by, the file is written in
// the staging directory beside the queue and linked from there, with the same guarantees.
//
// Keys (client IPs, AUTH user names) come from SMTP sessions and are untrusted; they are stored as
// given. Database values are validated: only values of exactly 8 bytes are entries.
//
// Queueing never blocks and never fails a verdict: a failure is logged and the event is lost. A
// missing, unreadable or damaged rate database means "not limited".
#pragma once

#include <cstdint>
#include <string_view>

#include "daemon/quorvane-rlpacket.h"
#include "library/hf_unqlite.h"

enum rl_direction : int {
    RL_INBOUND = 0,   // key: the client IP, database "rl.unqdb"
    RL_OUTBOUND = 1,  // key: the AUTH user, database "ra.unqdb"
};

// The value of a key in a rate database, exactly as stored (8 bytes, host byte order).
struct rl_entry {
    uint32_t time;      // start of the local minute at which the count was last set
    uint16_t count;     // events counted in the window when last set
    uint16_t reserved;  // 0 in a new entry; carried over when an entry is rewritten
};
static_assert(sizeof(rl_entry) == 8, "rate entries are stored as 8 bytes");

// Queues an increment of the key's count by the low 8 bits of `amount`. Nothing is queued (and
// false returned) for an empty key or an amount whose low 8 bits are 0. True when queued.
bool increment_ratelimit(int direction, const char *key, int amount);
// Queues a request to mail the administrator that the AUTH user is blocked.
bool notify_outbound_ratelimit(const char *user);
// True when the key is limited now: its published count is at or over `limit` and the block that
// began at the entry's time has not run out (an entry stamped while the clock ran ahead counts as
// stamped now). The limit is clamped to 0..65535 (0 switches the check off); a negative timeout
// counts as 0.
bool is_rate_limited(int direction, const char *key, long limit, long block_timeout);

using rl_entry_callback = void (*)(const char *key, const rl_entry *value, void *first,
                                   void *second);
// Calls `callback` with every entry of the direction's rate database.
void dump_rl_entries(int direction, void *first, void *second, rl_entry_callback callback);

// The file name of a direction's rate database, or NULL for another direction.
const char *rl_database_name(int direction);
// Writes `packet` into a new queue file. True when it is in the queue.
bool rl_queue_packet(const rl_packet *packet);
// The entry of `key` in `db`: 1 found (an 8-byte value), 0 no such entry or a value of another
// size, -1 when the store fails.
int rl_fetch_entry(unqlite *db, std::string_view key, rl_entry *entry);
