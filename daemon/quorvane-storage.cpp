/*
 * Turns queued rate-limit packets into the published rate databases. store_to_queue files each
 * accepted packet in an in-memory bucket for the current minute. run_collation then sums the
 * buckets still inside the window, copies the live entries that have not expired into temporary
 * databases, applies the sums, removals and notifications to them, and renames a changed database
 * over the live one. The bucket list belongs to the caller and carries over from pass to pass, so
 * sums are rebuilt from it each time rather than added to the published counts.
 */
#include "daemon/quorvane-storage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "daemon/quorvane-rlentry.h"
#include "daemon/quorvane-rlfuncs.h"
#include "daemon/quorvane-rlnotify.h"
#include "library/hf_clibs.h"
#include "library/hf_fd.h"
#include "library/hf_root.h"

namespace {

// Bucket key prefixes, by packet operation.
constexpr const char *kPrefixes[] = {nullptr, "AI:", "AA:", "DI:", "DA:", "NA:"};

bool empty(const char *text) { return text == nullptr || *text == '\0'; }

bool is_increment(uint32_t op) { return op == RL_OP_IP_INCREMENT || op == RL_OP_AUTH_INCREMENT; }

// Gives the list functions a destroyer of the type they call, so that removing an entry also
// closes the bucket's database.
void free_bucket(void *data) { destroy_timed_ops_queue(static_cast<timed_ops_queue *>(data)); }

unqlite *open_memory_db() {
    unqlite *db = nullptr;
    if (unqlite_open(&db, ":mem:", UNQLITE_OPEN_IN_MEMORY) != UNQLITE_OK) {
        if (db != nullptr) unqlite_close(db);
        HF_LOG_ERROR("failed to open the rate limiter operations queue");
        return nullptr;
    }
    return db;
}

// Replaces whatever is stored under the key. The value is a 4-byte integer in host order, the size
// collate_queue insists on when it reads a bucket back.
bool store_count(unqlite *db, std::string_view key, int32_t value) {
    if (unqlite_kv_store(db, key.data(), static_cast<int>(key.size()), &value, sizeof value) ==
        UNQLITE_OK) {
        return true;
    }
    HF_LOG_ERROR("failed to store key");
    HF_LOG_ERROR("%s", rl_db_error(db).c_str());
    return false;
}

// Adds `amount` to the count stored under `key`, saturating at 65535.
bool add_count(unqlite *db, std::string_view key, long long amount) {
    int32_t stored = 0;
    unqlite_int64 length = sizeof stored;
    const int rc = unqlite_kv_fetch(db, key.data(), static_cast<int>(key.size()), &stored, &length);
    if (rc != UNQLITE_OK && rc != UNQLITE_NOTFOUND) {
        HF_LOG_ERROR("failed to store key");
        HF_LOG_ERROR("%s", rl_db_error(db).c_str());
        return false;
    }
    // A key that is new, or whose value is not 4 bytes long, starts from 0. 65530 plus 10 is
    // stored as 65535.
    const long long before = rc == UNQLITE_OK && length == sizeof stored ? stored : 0;
    return store_count(db, key, rl_clamp_count(before + amount));
}

// Deletes `key`; a key that is not there counts as deleted.
bool delete_key(unqlite *db, std::string_view key) {
    const int rc = unqlite_kv_delete(db, key.data(), static_cast<int>(key.size()));
    if (rc == UNQLITE_OK || rc == UNQLITE_NOTFOUND) return true;
    HF_LOG_ERROR("failed to delete key %.*s: %s", static_cast<int>(key.size()), key.data(),
                 rl_db_error(db).c_str());
    return false;
}

// Closes a temporary database without committing it and removes its file.
void discard_temp_db(unqlite *db, const char *path) {
    // A NULL handle means the database is already closed or was never opened; then just the file
    // is removed.
    if (db != nullptr) unqlite_close(db);
    if (unlink(path) != 0 && errno != ENOENT) {
        HF_LOG_ERROR("Failed to unlink %s: %s", path, strerror(errno));
    }
}

// The bucket of the current minute, appended to the list when there is none yet.
timed_ops_queue *current_bucket(hf_list **buckets) {
    // Events are dated by the minute in which they are stored here, not by the time the child
    // queued them.
    const auto minute = static_cast<uint32_t>(current_minute());
    for (hf_list *entry = *buckets; entry != nullptr; entry = entry->next) {
        auto *bucket = static_cast<timed_ops_queue *>(entry->data);
        if (bucket->minute == minute) return bucket;
    }
    timed_ops_queue *bucket = create_timed_ops_queue();
    if (bucket == nullptr) return nullptr;
    bucket->minute = minute;
    if (hf_append_list_entry(buckets, bucket, sizeof *bucket, false) < 0) {
        // The list did not take the bucket, so it is still owned here.
        destroy_timed_ops_queue(bucket);
        return nullptr;
    }
    return bucket;
}

struct spool_owner {
    void operator()(file_spool *spool) const { destroy_file_spool(spool); }
};
using unique_spool = std::unique_ptr<file_spool, spool_owner>;

// The settings of one pass, read anew each time; limits clamped to what a count can hold.
struct pass_settings {
    long rl_limit;
    long ra_limit;
    // Seconds for which an entry at or over its limit is kept, counted from the time stamped in
    // it.
    long rl_block;
    long ra_block;
    // Seconds for which an entry below its limit is kept; the longer of the two flag times is also
    // the window of the buckets.
    long rl_flag;
    long ra_flag;
};

pass_settings read_settings() {
    const std::string control = hf_root_path(RL_CONTROL_DIR);
    const auto setting = [&control](const char *name) {
        return load_control_int(control.c_str(), name);
    };
    // The values must stand in the order of the fields of pass_settings: all are longs, so two
    // swapped ones would compile without a word.
    return {rl_clamp_count(setting("rl_count_limit")), rl_clamp_count(setting("ra_count_limit")),
            setting("rl_block_timeout"), setting("ra_block_timeout"),
            setting("rl_flag_timeout"), setting("ra_flag_timeout")};
}

// Applies every key of the collation database (sums, removals, notifications) to the temporary
// databases and deletes it; the walk starts again at the first remaining key each time, since a
// removal deletes other keys too.
bool apply_collation(hf_list **buckets, unqlite *collation, file_spool *rl, file_spool *ra,
                     const pass_settings &settings, time_t now_minute, bool *rl_changed,
                     bool *ra_changed) {
    rl_cursor cursor(collation);
    std::string key;
    for (;;) {
        // An empty collation also gives true here; the valid() test below is what ends the loop.
        if (!cursor.first()) {
            HF_LOG_ERROR("Processing error attempting to curse through queue");
            return false;
        }
        if (!cursor.valid()) return true;
        int32_t sum = 0;
        size_t length = 0;
        if (!cursor.key(&key) || !cursor.value(&sum, sizeof sum, &length)) {
            HF_LOG_ERROR("Processing error attempting to curse through queue");
            return false;
        }
        const size_t colon = key.find(':');
        if (colon == std::string::npos || colon + 1 == key.size()) {
            HF_LOG_ERROR("failed to find colon in payload %s", key.c_str());
            return false;
        }
        // The prefix is two letters and a colon, so the name starts at index 3 and may hold colons
        // itself: "AI:a:b" gives "a:b".
        const char *name = key.c_str() + 3;
        bool done = true;
        if (key.compare(0, 3, "AI:") == 0) {
            // An increment and a removal of the same name may come up in either order with the
            // same result: the removal deletes an entry already written to the temporary database,
            // or the sum still waiting in the collation.
            done = update_rate_entry(rl->db, name, sum, settings.rl_limit, now_minute);
            *rl_changed = true;
        } else if (key.compare(0, 3, "AA:") == 0) {
            done = update_rate_entry(ra->db, name, sum, settings.ra_limit, now_minute);
            *ra_changed = true;
        } else if (key.compare(0, 3, "DI:") == 0) {
            done = purge_rate_keys(buckets, rl->db, collation, key.c_str(), name);
            *rl_changed = true;
        } else if (key.compare(0, 3, "DA:") == 0) {
            done = purge_rate_keys(buckets, ra->db, collation, key.c_str(), name);
            // Without this, a user unblocked by a removal and blocked again within the old period
            // would not be reported.
            remove_outbound_rl_notification_tracker(name);
            *ra_changed = true;
        } else if (key.compare(0, 3, "NA:") == 0) {
            // The result is ignored, so a failed mail does not stop the pass. The check behind it
            // reads the live database, which this pass has not replaced yet; the request stays in
            // its bucket, so later passes ask again and the tracker holds back repeated mails.
            send_outbound_ratelimit_notification(name);
        }
        // Deleting the key is what moves the loop forward: if it stayed, the restarted walk would
        // meet it again without end.
        if (!done || !delete_key(collation, key)) return false;
    }
}

}  // namespace

timed_ops_queue *create_timed_ops_queue() {
    auto *bucket = static_cast<timed_ops_queue *>(HF_CALLOC(1, sizeof(timed_ops_queue)));
    if (bucket == nullptr) return nullptr;
    // The minute is not set here; current_bucket sets it before the bucket joins the list.
    bucket->db = open_memory_db();
    if (bucket->db == nullptr) {
        free(bucket);
        return nullptr;
    }
    return bucket;
}

void destroy_timed_ops_queue(timed_ops_queue *bucket) {
    if (bucket == nullptr) return;
    if (bucket->db != nullptr) unqlite_close(bucket->db);
    free(bucket);
}

void destroy_timed_ops_queues(hf_list **buckets) {
    if (buckets != nullptr) hf_destroy_list(buckets, free_bucket);
}

// Builds the bucket key from the prefix of the operation and the name: an increment with payload
// "a:b:5" gives "AI:a:b" or "AA:a:b", a removal of "a:b" gives "DI:a:b" or "DA:a:b". The text is
// allocated with strdup and the caller frees it.
char *generate_storage_key(const rl_packet *packet) {
    if (!rl_packet_is_valid(packet)) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    // This guards the index into kPrefixes below, which has an entry for operations 1 to 5.
    if (packet->op < RL_OP_IP_INCREMENT || packet->op > RL_OP_AUTH_NOTIFY) {
        HF_LOG_ERROR("operation is unknown");
        return nullptr;
    }
    std::string_view name = packet->payload;
    if (is_increment(packet->op)) {
        const char *colon = rl_payload_colon(packet);
        if (colon == nullptr) {
            HF_LOG_ERROR("failed to find colon in payload %s", packet->payload);
            return nullptr;
        }
        name = name.substr(0, static_cast<size_t>(colon - packet->payload));
    }
    // A key without a name would stop every collation pass until its bucket leaves the window.
    if (name.empty()) {
        HF_LOG_ERROR(is_increment(packet->op) ? "failed to concat primary payload key"
                                              : "failed to concat payload key");
        return nullptr;
    }
    const std::string key = std::string(kPrefixes[packet->op]).append(name);
    char *text = strdup(key.c_str());
    if (text == nullptr) HF_LOG_ERROR("failed to concat prefix");
    return text;
}

// Every check of the packet comes before current_bucket, so a refused packet does not leave an
// empty bucket in the list.
bool store_to_queue(hf_list **buckets, const rl_packet *packet) {
    if (buckets == nullptr || !rl_packet_is_valid(packet)) {
        HF_LOG_ERROR("invalid packet");
        return false;
    }
    hf_unique_malloc<char> key(generate_storage_key(packet));
    if (key == nullptr) {
        HF_LOG_ERROR("failed to generate storage key");
        return false;
    }
    long long amount = 1;
    if (is_increment(packet->op)) {
        const char *colon = rl_payload_colon(packet);
        if (colon == nullptr) {
            HF_LOG_ERROR("invalid payload format missing colon");
            return false;
        }
        if (colon[1] == '\0') {
            HF_LOG_ERROR("invalid payload format missing data after colon");
            return false;
        }
        amount = strtoll(colon + 1, nullptr, 10);
        if (amount <= 0) {
            HF_LOG_ERROR("data value is less than or equal to zero");
            return false;
        }
    }
    timed_ops_queue *bucket = current_bucket(buckets);
    if (bucket == nullptr) return false;
    // Increments add up within the minute. For removals and notifications the presence of the key
    // is the whole message, so repeats just write the same 1 again.
    return is_increment(packet->op) ? add_count(bucket->db, key.get(), amount)
                                    : store_count(bucket->db, key.get(), 1);
}

// Rounds the clock down to the start of the local minute: 12:34:56 becomes 12:34:00. tm_isdst
// keeps the value from localtime_r, so an hour that occurs twice when summer time ends is not
// mistaken for the other one. A failed conversion gives 0.
time_t current_minute() {
    const time_t now = ratelimit_now();
    struct tm local {};
    if (localtime_r(&now, &local) == nullptr) return 0;
    local.tm_sec = 0;
    const time_t minute = mktime(&local);
    return minute == static_cast<time_t>(-1) ? 0 : minute;
}

// Adds the counts of one bucket to the collation, so 3 events in one minute and 4 in another make
// 7 under the same key. An empty bucket succeeds; a key or value that cannot be read as expected
// fails the call.
bool collate_queue(unqlite *collation, const timed_ops_queue *bucket) {
    if (collation == nullptr || bucket == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    rl_cursor cursor(bucket->db);
    std::string key;
    int32_t value = 0;
    size_t length = 0;
    for (; cursor.ready() && cursor.valid(); cursor.next()) {
        if (!cursor.key(&key) || !cursor.value(&value, sizeof value, &length) ||
            length != sizeof value) {
            break;
        }
        if (!add_count(collation, key, value)) return false;
    }
    // A walk that ran to its end leaves the cursor on no entry.
    if (cursor.ready() && !cursor.valid()) return true;
    HF_LOG_ERROR("Processing error attempting to curse through queue");
    return false;
}

// Sums all buckets inside the window into a new in-memory database, which the caller must close,
// and frees the buckets that have left it. NULL means that a bucket could not be read or the
// database could not be made.
unqlite *collate_timed_ops_queues(hf_list **buckets, long window, time_t now_minute) {
    if (buckets == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    rl_unique_db collation(open_memory_db());
    if (collation == nullptr) return nullptr;
    const long long now = ratelimit_now();
    for (hf_list *entry = *buckets; entry != nullptr;) {
        // Removing the entry frees it, so its successor is fetched first.
        hf_list *next = entry->next;
        auto *bucket = static_cast<timed_ops_queue *>(entry->data);
        // A bucket made while the clock ran ahead is a bucket of now, and leaves the window from
        // now on.
        if (rl_not_after_now(bucket->minute, now) != bucket->minute) {
            bucket->minute = static_cast<uint32_t>(now_minute);
        }
        // With a window of 300, a bucket exactly 300 seconds older than the current minute still
        // counts and one 360 seconds older is dropped.
        if (static_cast<long long>(bucket->minute) + window < static_cast<long long>(now_minute)) {
            hf_list_remove_ex(buckets, entry, true, free_bucket);
        } else if (!collate_queue(collation.get(), bucket)) {
            return nullptr;
        }
        entry = next;
    }
    return collation.release();
}

// Copies the entries of the live database that are still in force into a new temporary one and
// returns it open and uncommitted. *changed is set when the copy differs from the live file and is
// otherwise left as it was, which lets run_collation skip publishing. NULL means failure, with the
// temporary file removed.
unqlite *expire_keys_to_temp(const char *live, const char *temp, long limit, long block_timeout,
                             long flag_timeout, bool *changed) {
    if (empty(live) || empty(temp) || changed == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    // A file left by an interrupted pass must go first, because opening with UNQLITE_OPEN_CREATE
    // would take over its old entries.
    if (unlink(temp) != 0 && errno != ENOENT) {
        HF_LOG_ERROR("Failed to unlink %s: %s", temp, strerror(errno));
        return nullptr;
    }
    unqlite *raw = nullptr;
    // The journal can be left out because this file is published only when complete and is
    // discarded otherwise. With auto-commit off, closing the handle after a failure does not write
    // the entries.
    if (unqlite_open(&raw, temp, UNQLITE_OPEN_CREATE | UNQLITE_OPEN_OMIT_JOURNALING) !=
            UNQLITE_OK ||
        unqlite_config(raw, UNQLITE_CONFIG_DISABLE_AUTO_COMMIT) != UNQLITE_OK) {
        HF_LOG_ERROR("Failed to create temporary database handle");
        discard_temp_db(raw, temp);
        return nullptr;
    }
    const auto fail = [&]() -> unqlite * {
        discard_temp_db(raw, temp);
        return nullptr;
    };
    rl_db_state state {};
    rl_unique_db source = rl_open_readonly(live, &state);
    // No live file means no entries yet: the empty copy is returned without marking a change, so a
    // pass without events publishes nothing.
    if (state == rl_db_state::missing) return raw;
    if (state != rl_db_state::opened) {
        HF_LOG_ERROR("Failed to open %s", live);
        // A file that could not be opened may still hold good counts, so the pass stops instead of
        // replacing it.
        if (state == rl_db_state::failed) return fail();
        // A damaged live database is replaced by what this pass collates.
        *changed = true;
        return raw;
    }
    rl_cursor cursor(source.get());
    if (!cursor.ready()) {
        HF_LOG_ERROR("Failed to initialize cursor on %s", live);
        *changed = true;
        return raw;
    }
    const char *slash = strrchr(live, '/');
    // The direction is told from the file name, because only AUTH users have an entry in the
    // notification tracker.
    const bool outbound = strcmp(slash != nullptr ? slash + 1 : live, RL_OUTBOUND_DB) == 0;
    const uint16_t bound = rl_clamp_count(limit);
    const long long now = ratelimit_now();
    const auto now_minute = static_cast<uint32_t>(current_minute());
    std::string key;
    for (; cursor.valid(); cursor.next()) {
        const int key_length = cursor.key_length();
        // A key over the limit is not loaded, so `key` still holds the previous one; such an entry
        // must be dropped below before `key` is used.
        if (key_length < 0 || (static_cast<size_t>(key_length) <= RL_MAX_KEY && !cursor.key(&key))) {
            HF_LOG_ERROR("Processing error attempting to curse through db");
            return fail();
        }
        rl_entry entry {};
        size_t length = 0;
        if (!cursor.value(&entry, sizeof entry, &length)) {
            HF_LOG_ERROR("Processing error attempting to read cursor data");
            return fail();
        }
        // Keys and values that the rate limiter never writes are dropped.
        if (static_cast<size_t>(key_length) > RL_MAX_KEY || length != sizeof entry) {
            *changed = true;
            continue;
        }
        // An entry stamped while the clock ran ahead is stamped anew with the current minute,
        // so its block or flag time runs from now instead of from a time that has not come yet.
        if (rl_not_after_now(entry.time, now) != entry.time) {
            entry.time = now_minute;
            *changed = true;
        }
        // An entry at or over the limit is a running block and lives for the block time; one below
        // it lives for the flag time.
        const long lifetime = entry.count >= bound ? block_timeout : flag_timeout;
        // With a limit of 10 and a block time of 600, an entry of count 12 stamped 1200 is kept up
        // to 1800 and dropped at 1801.
        if (static_cast<long long>(entry.time) + std::max(lifetime, 0L) < now) {
            *changed = true;
            // The block is over, so the next one may be mailed even if the tracker's period has
            // not run out.
            if (outbound) remove_outbound_rl_notification_tracker(key.c_str());
            continue;
        }
        if (unqlite_kv_store(raw, key.data(), static_cast<int>(key.size()), &entry, sizeof entry) !=
            UNQLITE_OK) {
            HF_LOG_ERROR("Processing error attempting to store %s to temp db", key.c_str());
            return fail();
        }
    }
    return raw;
}

// Writes the window's sum as the key's new count, stamped with the current minute. The key is text
// ending in NUL and is stored without its prefix, as the limit checks look it up.
bool update_rate_entry(unqlite *temp, const char *key, long sum, long limit, time_t now_minute) {
    if (temp == nullptr || empty(key)) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    rl_entry entry {};
    const int found = rl_fetch_entry(temp, key, &entry);
    if (found < 0) {
        HF_LOG_ERROR("failed to store key");
        HF_LOG_ERROR("%s", rl_db_error(temp).c_str());
        return false;
    }
    // A running block is left untouched. Stamping it again in each pass would push its end back
    // for as long as its events stay in the window.
    if (found == 1 && entry.count >= rl_clamp_count(limit)) return true;
    // The sum replaces the old count because it already covers the whole window: a sum of 4 in one
    // pass and 6 in the next is stored as 6, not 10.
    const rl_entry updated = {static_cast<uint32_t>(now_minute), rl_clamp_count(sum),
                              found == 1 ? entry.reserved : static_cast<uint16_t>(0)};
    if (unqlite_kv_store(temp, key, static_cast<int>(strlen(key)), &updated, sizeof updated) !=
        UNQLITE_OK) {
        HF_LOG_ERROR("failed to store key");
        HF_LOG_ERROR("%s", rl_db_error(temp).c_str());
        return false;
    }
    return true;
}

// Removes a name from everything a later pass could rebuild it from: the buckets, the sums of this
// pass and the temporary database. The removal key itself stays in the collation, where
// apply_collation deletes it once this call has succeeded.
bool purge_rate_keys(hf_list **buckets, unqlite *temp, unqlite *collation,
                     const char *removal_key, const char *bare_key) {
    if (buckets == nullptr || temp == nullptr || collation == nullptr || empty(removal_key) ||
        empty(bare_key)) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    // "DI:x" removes "AI:x", "DA:x" removes "AA:x".
    std::string increment_key = removal_key;
    increment_key[0] = 'A';
    for (hf_list *entry = *buckets; entry != nullptr; entry = entry->next) {
        unqlite *db = static_cast<timed_ops_queue *>(entry->data)->db;
        // The removal request goes from the buckets as well; otherwise each later pass would apply
        // it again and wipe newer counts until its bucket left the window.
        if (!delete_key(db, removal_key) || !delete_key(db, increment_key)) return false;
    }
    return delete_key(collation, increment_key) && delete_key(temp, bare_key);
}

file_spool *init_file_spool(const char *name) {
    if (empty(name)) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    auto *spool = static_cast<file_spool *>(HF_CALLOC(1, sizeof(file_spool)));
    if (spool == nullptr) return nullptr;
    // The three files share one directory, which is what lets spool_to_live link and rename
    // between them without copying.
    const std::string live = hf_root_path(RL_DB_DIR) + name;
    spool->live = strdup(live.c_str());
    spool->temp = strdup((live + ".tmp").c_str());
    spool->backup = strdup((live + ".bak").c_str());
    if (spool->live == nullptr || spool->temp == nullptr || spool->backup == nullptr) {
        HF_LOG_ERRNO(ENOMEM);
        // destroy_file_spool copes with a spool whose paths are only partly set.
        destroy_file_spool(spool);
        return nullptr;
    }
    return spool;
}

void destroy_file_spool(file_spool *spool) {
    if (spool == nullptr) return;
    // After a successful publish the handle is NULL and the temporary name is gone, so this does
    // nothing; after a failure it throws the unfinished copy away.
    if (spool->temp != nullptr) discard_temp_db(spool->db, spool->temp);
    free(spool->live);
    free(spool->temp);
    free(spool->backup);
    free(spool);
}

// Publishes the temporary database: with entries it is committed, closed and renamed over the live
// file, whose previous content stays reachable under the backup name. Without entries the live
// file is removed instead, since a missing database reads as an empty one.
bool spool_to_live(file_spool *spool) {
    if (spool == nullptr || spool->live == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    struct stat st {};
    bool has_entries = lstat(spool->temp, &st) == 0;
    if (spool->db != nullptr) {
        {
            // The cursor has a block of its own so that it is released before the database is
            // committed and closed.
            const rl_cursor cursor(spool->db);
            if (!cursor.ready()) {
                HF_LOG_ERROR("Failed to initialize cursor on %s", spool->temp);
                return false;
            }
            has_entries = cursor.valid();
        }
        // The store rolls a failed commit back quietly when it closes, so the commit is made
        // here, where its failure can stop the publishing.
        if (has_entries && unqlite_commit(spool->db) != UNQLITE_OK) {
            HF_LOG_ERROR("Failed to write %s: %s", spool->temp, rl_db_error(spool->db).c_str());
            return false;
        }
        unqlite_close(spool->db);
        spool->db = nullptr;
    }
    if (has_entries) {
        // The written file is confirmed to exist before the old backup is given up for it.
        if (lstat(spool->temp, &st) != 0 || !S_ISREG(st.st_mode)) {
            HF_LOG_ERROR("Failed to write %s: %s", spool->temp, strerror(ENOENT));
            return false;
        }
        // link fails when its target exists, so the previous backup has to go first.
        if (unlink(spool->backup) != 0 && errno != ENOENT) {
            HF_LOG_ERROR("Error removing file %s: %s", spool->backup, strerror(errno));
            return false;
        }
        // The live file stays in place until the new one is renamed over it.
        if (link(spool->live, spool->backup) != 0 && errno != ENOENT) {
            HF_LOG_ERROR("Failed to backup production file %s: %s", spool->live, strerror(errno));
            return false;
        }
        // rename swaps the name in one step, so a child opening the database gets either the old
        // file or the new one.
        if (rename(spool->temp, spool->live) != 0) {
            HF_LOG_ERROR("Failed to push to production %s: %s", spool->live, strerror(errno));
            return false;
        }
        return true;
    }
    discard_temp_db(nullptr, spool->temp);
    if (unlink(spool->live) != 0) {
        HF_LOG_ERROR("Failed to zero out %s", spool->live);
        return false;
    }
    return true;
}

// Runs one pass, with the same minute and settings used throughout. The spools own their temporary
// databases, so every early return also removes the unfinished files. The buckets stay with the
// caller, and the next pass sums again those still in the window.
bool run_collation(hf_list **buckets) {
    if (buckets == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    const time_t now_minute = current_minute();
    const pass_settings settings = read_settings();
    unique_spool rl(init_file_spool(RL_INBOUND_DB));
    unique_spool ra(init_file_spool(RL_OUTBOUND_DB));
    if (rl == nullptr || ra == nullptr) return false;
    // Buckets hold the events of both directions, so a single window serves both: flag times of 60
    // and 300 give 300.
    rl_unique_db collation(collate_timed_ops_queues(
        buckets, std::max(settings.rl_flag, settings.ra_flag), now_minute));
    if (collation == nullptr) return false;
    bool rl_changed = false;
    bool ra_changed = false;
    rl->db = expire_keys_to_temp(rl->live, rl->temp, settings.rl_limit, settings.rl_block,
                                 settings.rl_flag, &rl_changed);
    if (rl->db == nullptr) return false;
    ra->db = expire_keys_to_temp(ra->live, ra->temp, settings.ra_limit, settings.ra_block,
                                 settings.ra_flag, &ra_changed);
    if (ra->db == nullptr) return false;
    // Both temporary databases must be open by now, because the keys of the collation come in no
    // fixed order of direction.
    if (!apply_collation(buckets, collation.get(), rl.get(), ra.get(), settings, now_minute,
                         &rl_changed, &ra_changed)) {
        return false;
    }
    // A direction without changes keeps its live file, and its copy is discarded when the spool
    // goes.
    if (rl_changed && !spool_to_live(rl.get())) return false;
    if (ra_changed && !spool_to_live(ra.get())) return false;
    return true;
}

void dump_timed_ops_queue(FILE *stream, const timed_ops_queue *bucket) {
    if (stream == nullptr || bucket == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return;
    }
    const std::string rule(65, '=');
    fprintf(stream, "%s\n", rule.c_str());
    fprintf(stream, "TIME: [%u]\n", bucket->minute);
    rl_cursor cursor(bucket->db);
    std::string key;
    for (; cursor.valid(); cursor.next()) {
        int32_t value = 0;
        size_t length = 0;
        // An entry that cannot be read is left out and the walk goes on, whereas collate_queue
        // gives up on the bucket.
        if (cursor.key(&key) && cursor.value(&value, sizeof value, &length)) {
            fprintf(stream, "KEY: [%s] DATA: [%d]\n", key.c_str(), value);
        }
    }
    fprintf(stream, "%s\n", rule.c_str());
}
