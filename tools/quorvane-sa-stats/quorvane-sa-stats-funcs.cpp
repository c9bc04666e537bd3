#include "tools/quorvane-sa-stats/quorvane-sa-stats-funcs.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "library/hf_clibs.h"
#include "library/hf_compat.h"
#include "library/hf_fd.h"
#include "library/hf_file.h"
#include "library/hf_lock.h"
#include "library/hf_root.h"
#include "library/hf_safe.h"

namespace {

constexpr const char *kStorePath = "/var/log/quorvane/sahits.stats";
// The name the store gives the journal of a database while a commit is under way.
constexpr const char *kJournalSuffix = "_unqlite_journal";
constexpr const char *kTotals[] = {"TOTAL_MAIL_PROCESSED", "TOTAL_MAIL_TRIGGERED",
                                   "TOTAL_MAIL_EVADED"};

// What reading one cursor entry gave (no_cursor: the cursor itself failed).
enum class entry_read { ok, no_key, no_count, refused, no_cursor };

struct entry {
    char key[SA_STATS_KEY_MAX + 1];
    int32_t count;
};

// Reads the key and the 4-byte count under the cursor. A key too long for the buffer or a value
// of another size is refused (logged here, with `where` naming the store).
entry_read read_entry(unqlite_kv_cursor *cursor, entry &out, const char *where) {
    memset(&out, 0, sizeof out);
    int key_length = 0;
    if (unqlite_kv_cursor_key(cursor, nullptr, &key_length) != UNQLITE_OK) {
        return entry_read::no_key;
    }
    if (key_length < 0 || static_cast<size_t>(key_length) > SA_STATS_KEY_MAX) {
        HF_LOG_ERROR("Skipping a key of %d bytes on [%s]: longer than %zu bytes", key_length,
                     where, SA_STATS_KEY_MAX);
        return entry_read::refused;
    }
    if (unqlite_kv_cursor_key(cursor, out.key, &key_length) != UNQLITE_OK) {
        return entry_read::no_key;
    }
    unqlite_int64 size = 0;
    if (unqlite_kv_cursor_data(cursor, nullptr, &size) != UNQLITE_OK) return entry_read::no_count;
    if (size != static_cast<unqlite_int64>(sizeof out.count)) {
        HF_LOG_ERROR("Skipping [%s] on [%s]: its value of %lld bytes is no count", out.key, where,
                     static_cast<long long>(size));
        return entry_read::refused;
    }
    if (unqlite_kv_cursor_data(cursor, &out.count, &size) != UNQLITE_OK) {
        return entry_read::no_count;
    }
    return entry_read::ok;
}

// True when the file at `path` begins with the key/value store's header: its signature and
// magic number. A file that does not is never handed to the store library.
bool has_store_header(const char *path) {
    static constexpr unsigned char kHeader[] = {'u', 'n', 'q', 'l', 'i', 't', 'e',
                                                0xDB, 0x7C, 0x27, 0x12};
    hf_unique_fd fd(hf_open_ex(path, false, O_RDONLY | O_CLOEXEC, 0));
    unsigned char header[sizeof kHeader] = {};
    return fd && hf_read(fd.get(), header, sizeof header) &&
           memcmp(header, kHeader, sizeof kHeader) == 0;
}

// The directory for private copies: $TMPDIR, or /tmp.
std::string temp_directory() {
    char *tmpdir = nullptr;
    std::string dir = "/tmp";
    if (__getenv("TMPDIR", &tmpdir) && *tmpdir != '\0') dir = tmpdir;
    free(tmpdir);
    return dir;
}

// Copies the regular file `name` of the directory `dir` (reached without following a link) into
// the new file `to`. The reason of a failure is logged.
bool copy_file_into(const std::string &dir, const std::string &name, const std::string &to) {
    hf_unique_fd in = hf_open_below(dir.c_str(), name.c_str(), O_RDONLY, 0, hf_service_uid());
    size_t length = 0;
    hf_unique_malloc<char> content(in ? hf_fd_get_contents_ex(in.get(), &length) : nullptr);
    if (!content) {
        HF_LOG_ERROR("Failed to read [%s/%s]: %s", dir.c_str(), name.c_str(), strerror(errno));
        return false;
    }
    hf_unique_fd out(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out || (length > 0 && !hf_write(out.get(), content.get(), length))) {
        HF_LOG_ERROR("Failed to write [%s]: %s", to.c_str(), strerror(errno));
        return false;
    }
    return true;
}

// The journal that a writer killed in the middle of a commit leaves beside a store, rolled back in
// a private copy of the store. The store and its journal are copied under the store's lock, which
// every writer holds for its whole update, so the journal copied is a stale one and the store as it
// was left by that writer; the copy is then opened read-write, and the store's own recovery rolls
// the journal back into it when it is first read. The shared files are never written: the report
// only reads the daemon's files, and the next writer rolls the journal back there itself. The copy
// is removed with the object.
class journal_rollback {
public:
    journal_rollback() = default;
    journal_rollback(const journal_rollback &) = delete;
    journal_rollback &operator=(const journal_rollback &) = delete;
    ~journal_rollback() {
        if (dir_.empty()) return;
        unlink(store_.c_str());
        unlink((store_ + kJournalSuffix).c_str());
        rmdir(dir_.c_str());
    }

    // Copies the store at `path` and its journal when a journal lies beside it; nothing to do
    // (and no copy) when none does. False when a copy was needed and could not be made.
    bool prepare(const char *path) {
        const std::string journal = std::string(path) + kJournalSuffix;
        if (!has_journal(journal)) return true;
        // Readers share the lock; a lock file that is missing or refused leaves it untaken.
        const hf_unique_fd lock(hf_file_lock_shared((std::string(path) + HF_LOCK_SUFFIX).c_str()));
        if (!has_journal(journal)) return true;  // a live writer's, now committed
        HF_LOG_DEBUG("Rolling back the journal left beside [%s] in a copy", path);
        std::string pattern = temp_directory() + "/quorvane-sa-stats.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            HF_LOG_ERROR("Failed to create a directory in [%s]: %s", temp_directory().c_str(),
                         strerror(errno));
            return false;
        }
        dir_ = pattern;
        const std::string full(path);
        const size_t slash = full.rfind('/');
        const std::string parent = slash == std::string::npos ? "." : full.substr(0, slash);
        const std::string name = slash == std::string::npos ? full : full.substr(slash + 1);
        store_ = dir_ + "/" + name;
        return copy_file_into(parent, name, store_) &&
               copy_file_into(parent, name + kJournalSuffix, store_ + kJournalSuffix);
    }
    bool copied() const { return !dir_.empty(); }
    // The store takes an empty journal (one its writer had only just made) for none.
    static bool has_journal(const std::string &journal) {
        struct stat st {};
        return stat(journal.c_str(), &st) == 0 && st.st_size > 0;
    }
    const std::string &store() const { return store_; }

private:
    std::string dir_;
    std::string store_;
};

// A cursor step that moved or found the end.
bool stepped(int rc) { return rc == UNQLITE_OK || rc == UNQLITE_DONE; }

// Logs why a walk stopped, in the words of the total store or of a generation at `where`.
void log_walk_failure(entry_read why, bool total, const char *where, const char *key) {
    if (why == entry_read::no_count) {
        total ? HF_LOG_ERROR("Failed to grab count for [%s] from cursor on total", key)
              : HF_LOG_ERROR("Failed to grab count from cursor on [%s]", where);
    } else if (why == entry_read::no_key) {
        total ? HF_LOG_ERROR("Failed to grab key from cursor on total")
              : HF_LOG_ERROR("Failed to grab key from cursor on [%s]", where);
    } else {
        total ? HF_LOG_ERROR("Failed to initialize cursor on total")
              : HF_LOG_ERROR("Failed to initialize cursor on [%s]", where);
    }
}

// Calls visit(entry) for every entry of `db` that can be read, skipping refused ones; `where`
// names the store in messages, and the total store has messages of its own. False on the first
// failure of the walk or of `visit`.
template <typename Visit>
bool walk_store(unqlite *db, const char *where, bool total, Visit visit) {
    unqlite_kv_cursor *cursor = nullptr;
    if (unqlite_kv_cursor_init(db, &cursor) != UNQLITE_OK || cursor == nullptr) {
        log_walk_failure(entry_read::no_cursor, total, where, nullptr);
        return false;
    }
    bool ok = stepped(unqlite_kv_cursor_first_entry(cursor));
    if (!ok) log_walk_failure(entry_read::no_cursor, total, where, nullptr);
    while (ok && unqlite_kv_cursor_valid_entry(cursor)) {
        entry e;
        entry_read got = read_entry(cursor, e, where);
        if (got == entry_read::ok) ok = visit(e);
        if (got == entry_read::no_key || got == entry_read::no_count) {
            ok = false;
        } else if (ok && !stepped(unqlite_kv_cursor_next_entry(cursor))) {
            got = entry_read::no_key;
            ok = false;
        }
        if (got == entry_read::no_key || got == entry_read::no_count) {
            log_walk_failure(got, total, where, e.key);
        }
    }
    unqlite_kv_cursor_release(db, cursor);
    return ok;
}

int32_t saturating_add(int32_t a, int32_t b) {
    const int64_t sum = static_cast<int64_t>(a) + b;
    return static_cast<int32_t>(std::clamp<int64_t>(sum, INT32_MIN, INT32_MAX));
}

// The count of `key` in the total: 1 found, 0 absent, -1 on a fetch error.
int fetch_total(unqlite *total, const char *key, int32_t &count) {
    count = 0;
    unqlite_int64 size = sizeof count;
    const int rc = unqlite_kv_fetch(total, key, -1, &count, &size);
    if (rc == UNQLITE_NOTFOUND) return 0;
    if (rc != UNQLITE_OK || size != static_cast<unqlite_int64>(sizeof count)) return -1;
    return 1;
}

// Places `key` in the top list, kept in descending order of count.
bool insert_rule(sa_stats_rule *rules, int32_t n, const char *key, uint32_t count) {
    if (count < rules[n - 1].count) return true;
    int32_t place = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (rules[i].name != nullptr && rules[i].count >= count) place = i + 1;
    }
    if (place >= n) return true;
    char *name = strdup(key);
    if (name == nullptr) {
        HF_REPORT_ENOMEM();
        return false;
    }
    free(rules[n - 1].name);
    std::move_backward(rules + place, rules + n - 1, rules + n);
    rules[place] = {name, count};
    return true;
}

}  // namespace

sa_stats_options *parse_sa_stats_options(int argc, char *const *argv) {
    if (argv == nullptr || argc <= 0) {
        fprintf(stderr, "No arguments provided\n");
        return nullptr;
    }
    sa_stats_options *options = static_cast<sa_stats_options *>(calloc(1, sizeof *options));
    if (options == nullptr) {
        fprintf(stderr, "Failed to allocate options\n");
        return nullptr;
    }
    const auto number = [](const char *text) {
        return static_cast<int32_t>(std::clamp<long>(strtol(text, nullptr, 10), INT32_MIN, INT32_MAX));
    };
    optind = 0;
    int opt = 0;
    while ((opt = getopt(argc, argv, "d:r:")) != -1) {
        switch (opt) {
            case 'd': options->days = number(optarg); break;
            case 'r': options->rules = number(optarg); break;
            default: fprintf(stderr, "Unknown option\n"); break;
        }
    }
    const char *complaint = nullptr;
    if (options->days <= 0) {
        complaint = "Provide an integer that is greater than ZERO for days flag, -d\n";
    } else if (options->rules <= 0) {
        complaint = "Provide an integer that is greater than ZERO for rules flag, -r\n";
    }
    if (complaint != nullptr) {
        fputs(complaint, stderr);
        free_sa_stats_options(options);
        return nullptr;
    }
    return options;
}

void free_sa_stats_options(sa_stats_options *options) { free(options); }

void print_sa_stats_options(const sa_stats_options *options) {
    if (options == nullptr) return;
    printf("days  : %d\n", options->days);
    printf("rules : %d\n", options->rules);
}

void print_best_rules(const sa_stats_rule *rules, int32_t n) {
    if (rules == nullptr) return;
    printf("Top [%d] HF rules\n", n);
    for (int32_t i = 0; i < n; ++i) {
        printf("[%02d]: [%s] : [%d]\n", i + 1, rules[i].name != nullptr ? rules[i].name : "None",
               static_cast<int>(rules[i].count));
    }
}

bool __tally_counts(unqlite *total, const char *path) {
    if (total == nullptr || path == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    // A writer killed in the middle of a commit leaves its journal beside the store, and the store
    // refuses to be read through a read-only handle until the journal is rolled back.
    journal_rollback rollback;
    if (!rollback.prepare(path)) {
        HF_LOG_ERROR("Failed to open unqlite handle to [%s]", path);
        return false;
    }
    const char *read_from = rollback.copied() ? rollback.store().c_str() : path;
    unqlite *store = nullptr;
    const int flags = read_from == path ? UNQLITE_OPEN_READONLY : UNQLITE_OPEN_READWRITE;
    if (!has_store_header(read_from) || unqlite_open(&store, read_from, flags) != UNQLITE_OK) {
        HF_LOG_ERROR("Failed to open unqlite handle to [%s]", path);
        unqlite_close(store);
        return false;
    }
    const bool ok = walk_store(store, path, false, [&](const entry &e) {
        HF_LOG_DEBUG("Grabbed key [%s] with value [%d] from crusor", e.key, e.count);
        int32_t sum = 0;
        const int found = fetch_total(total, e.key, sum);
        if (found < 0) {
            HF_LOG_ERROR("Failed to fetch the count for [%s] from total", e.key);
            return false;
        }
        sum = found != 0 ? saturating_add(sum, e.count) : e.count;
        if (unqlite_kv_store(total, e.key, -1, &sum, sizeof sum) != UNQLITE_OK) {
            HF_LOG_ERROR("Failed to store [%s] with count [%d] in total", e.key, sum);
            return false;
        }
        HF_LOG_DEBUG("Stored key [%s] with value [%d]", e.key, sum);
        return true;
    });
    unqlite_close(store);
    return ok;
}

unqlite *calculate_total_stats(int32_t days) {
    HF_LOG_DEBUG("Retrieving stats from the last [%d] days", days);
    const std::string base = hf_root_path(kStorePath);
    if (!hf_file_exists_ex(base.c_str(), HF_FTYPE_REG)) {
        HF_LOG_ERROR("[%s] does not exist", base.c_str());
        return nullptr;
    }
    unqlite *total = nullptr;
    if (unqlite_open(&total, nullptr, UNQLITE_OPEN_CREATE) != UNQLITE_OK) {
        HF_LOG_ERROR("Failed to open in memory unqlite handle");
        unqlite_close(total);
        return nullptr;
    }
    for (int32_t i = 0; i < days; ++i) {
        const std::string path = i == 0 ? base : base + "." + std::to_string(i);
        if (!hf_file_exists_ex(path.c_str(), HF_FTYPE_REG)) {
            HF_LOG_DEBUG("[%s] does not exist, breaking from loop", path.c_str());
            break;
        }
        if (!__tally_counts(total, path.c_str())) {
            unqlite_close(total);
            return nullptr;
        }
    }
    return total;
}

sa_stats_rule *determine_best_rules(unqlite *total, int32_t n) {
    if (total == nullptr || n <= 0) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    sa_stats_rule *rules = static_cast<sa_stats_rule *>(calloc(static_cast<size_t>(n), sizeof *rules));
    if (rules == nullptr) {
        HF_REPORT_ENOMEM();
        return nullptr;
    }
    const bool ok = walk_store(total, "total", true, [&](const entry &e) {
        if (strncmp(e.key, "TOTAL", 5) == 0) return true;
        return insert_rule(rules, n, e.key, static_cast<uint32_t>(e.count));
    });
    if (!ok) {
        free_best_rules(rules, n);
        return nullptr;
    }
    return rules;
}

void free_best_rules(sa_stats_rule *rules, int32_t n) {
    if (rules == nullptr) return;
    for (int32_t i = 0; i < n; ++i) free(rules[i].name);
    free(rules);
}

hf_json_node *format_stats(unqlite *total, const sa_stats_rule *rules, int32_t n) {
    if (total == nullptr || rules == nullptr || n <= 0) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    hf_json_node *report = hf_json_create_node_object_ex(nullptr, nullptr, nullptr);
    if (report == nullptr) return nullptr;
    const auto fail = [report]() -> hf_json_node * {
        hf_json_destroy_node(report);
        return nullptr;
    };
    for (const char *key : kTotals) {
        int32_t count = 0;
        if (fetch_total(total, key, count) < 0) {
            HF_LOG_ERROR("Failed to fetch the count for [%s] from total", key);
            return fail();
        }
        if (hf_json_create_node_int_ex(report, key, count) == nullptr) {
            HF_LOG_ERROR("Failed to add node [%s] with [%d] count", key, count);
            return fail();
        }
    }
    hf_json_node *top = hf_json_create_node_array_ex(report, "TOP_RULES", nullptr);
    if (top == nullptr) {
        HF_LOG_ERROR("Failed to add node for top rules");
        return fail();
    }
    for (int32_t i = 0; i < n; ++i) {
        const char *name = rules[i].name != nullptr ? rules[i].name : "NONE";
        if (hf_json_create_node_string_ex(top, nullptr, name) == nullptr) {
            HF_LOG_ERROR("Failed to add rule [%s] to top rules node", name);
            return fail();
        }
    }
    return report;
}
