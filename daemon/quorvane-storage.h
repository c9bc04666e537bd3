// The rate limiter's storage: per-minute buckets of queued operations, the collation pass that
// sums them over the counting window, the expiry of old entries, and the publishing of the two
// rate databases.
//
// A bucket (`timed_ops_queue`) holds the operations of one local minute in an in-memory UnQLite
// database of operation keys -> 4-byte native int: "AI:" + client IP and "AA:" + AUTH user map to
// the sum of the amounts queued in that minute (saturating at 65535); "DI:", "DA:" (removals) and
// "NA:" (notification) map to 1. The loop keeps its buckets in an `hf_list` in creation order,
// owns them, and frees each (its database closed) when it leaves the list.
//
// A collation pass (run_collation) reads its settings, drops the buckets that left the window,
// sums the others key by key, copies every live entry that has not expired into a temporary
// database beside the live one, applies the sums, removals and notifications, and publishes each
// database that changed: the live file is hard-linked to "<name>.bak" and the new file renamed
// over it, so a reader always finds a whole database at the live path. A database without entries
// is published by removing its file (a missing rate database reads as an empty one). A pass that
// cannot write its databases fails and leaves the live files as they were; its buckets stay, so
// the next pass redoes the work.
//
// Database contents are validated as they are read: keys longer than the longest key the rate
// limiter writes and values of another size than an entry's are dropped. Failures are logged once
// through the error log call; functions return false or NULL. Texts returned are heap strings the
// caller frees.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "daemon/quorvane-rlpacket.h"
#include "library/hf_list.h"
#include "library/hf_unqlite.h"

struct timed_ops_queue {
    uint32_t minute;  // start of the local minute, seconds since the epoch
    unqlite *db;      // in-memory: operation key -> 4-byte int
};

// A new bucket (minute 0) with an empty in-memory database; NULL on failure.
timed_ops_queue *create_timed_ops_queue();
void destroy_timed_ops_queue(timed_ops_queue *bucket);
// Frees every bucket of the list and the list itself.
void destroy_timed_ops_queues(hf_list **buckets);

// Stores a queued operation in the bucket of the current minute (made when missing). True when
// stored.
bool store_to_queue(hf_list **buckets, const rl_packet *packet);
// The bucket key of a packet: the operation's prefix and the packet's key (an increment's payload
// up to its last ':').
char *generate_storage_key(const rl_packet *packet);
// Now in local time with the seconds set to 0, as seconds since the epoch; 0 when it cannot be
// computed.
time_t current_minute();

// One collation pass; true when it published what changed.
bool run_collation(hf_list **buckets);
// Drops the buckets whose minute + window is earlier than `now_minute` and returns a new
// in-memory database holding, for each key, the sum of its values over the other buckets. A
// bucket whose minute lies ahead of the clock (made while the clock ran ahead) is moved to
// `now_minute` first.
unqlite *collate_timed_ops_queues(hf_list **buckets, long window, time_t now_minute);
// Adds the values of one bucket into `collation`.
bool collate_queue(unqlite *collation, const timed_ops_queue *bucket);
// Creates the temporary database `temp` and copies into it every entry of the live database that
// has not expired: an entry lives for the block timeout when its count is at or over `limit`,
// else for the flag timeout, counted from its time; an entry whose time lies ahead of the clock
// (stamped while the clock ran ahead) is stamped with the current minute first. Sets *changed when
// an entry was dropped or stamped anew. The open temporary database (auto-commit off: only
// spool_to_live commits it), or NULL.
unqlite *expire_keys_to_temp(const char *live, const char *temp, long limit, long block_timeout,
                             long flag_timeout, bool *changed);
// Sets the entry of `key` to {now_minute, sum} unless it is already at or over `limit`.
bool update_rate_entry(unqlite *temp, const char *key, long sum, long limit, time_t now_minute);
// Deletes a removal key and its increment key from every bucket, the increment key from the
// collation database and the bare key's entry from the temporary database.
bool purge_rate_keys(hf_list **buckets, unqlite *temp, unqlite *collation,
                     const char *removal_key, const char *bare_key);

// One rate database during a pass: the live file, the temporary file that replaces it and the
// backup of the previous live file.
struct file_spool {
    char *live;    // "/etc/quorvane/db/" + name, below the installation root
    char *temp;    // live + ".tmp"
    char *backup;  // live + ".bak"
    unqlite *db;   // the temporary database while it is filled
};

file_spool *init_file_spool(const char *name);
// Closes the temporary database without committing it, removes the temporary file, frees.
void destroy_file_spool(file_spool *spool);
// Commits the temporary database and makes it the live one (or removes the live file when the
// temporary database holds no entry).
bool spool_to_live(file_spool *spool);

// Prints the bucket's minute and every key with its value between two rules of '='.
void dump_timed_ops_queue(FILE *stream, const timed_ops_queue *bucket);
