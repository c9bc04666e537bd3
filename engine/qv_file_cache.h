// Copies of the files a verdict reads, kept so that a request reads each file once and the
// daemon's children do not read the administrator's own files at all.
//
// The request scope. The daemon's connection child judges one request between
// qv_cache_begin_request() and qv_cache_end_request(), and so does the replayer. Inside the scope
// the first read of a file keeps what it read (its bytes, or that it is missing, with the log
// lines the reading wrote); every later read of the same file in the request uses the copy, and
// writes those log lines again, so the log reads as if the file had been read anew. Outside a
// scope nothing is kept and every read goes to the file: the tools, which may edit a file and
// read it back in one process, and tests that run many requests in one process see every edit.
// A file is known by its path, the owner its files must have and the way it is read (whole, or
// up to the cap of a hosting user's tree); a file in a hosting user's tree is read by the child
// itself, as the service account, through the no-symlink helper with its checks for that user's
// files, at most once per request. A file that could not be read (refused by the safe open,
// unreadable, over what is read whole) is not kept: each use reads it again and reports it as it
// always has.
//
// The listener. A child serves one request and exits, so only the listener can keep copies from
// one request to the next; children inherit them at fork. The listener is the service account for
// good, as the children are, and it keeps only the administrator's own files, never what came
// from a mirror (pattern files, forgery definitions, block maps) nor anything in a user's tree.
// Before each fork, qv_cache_refresh_admin() makes one stat per file of a fixed table (the lists,
// name lists and control files the hooks and runners read at the administrator's level and the
// access list) and reads a file again when its identity (device, inode, size, modification and
// change times, mode and owners) differs from that of the copy, reading it as a child would: it
// keeps a file only when the file's mode (without an access list of its own) lets a child, which
// has the service account's group alone, read it, and the directories that hold it let the child
// search them.
// Links, files of other types and missing directories are left to the children. A file changed less
// than QV_CACHE_RACY_SECONDS before the listener read it may change again without a new time (a
// file system keeps times to a tick, or to a second on a coarse one): such a copy is read again at
// every fork until it is older. A file the listener cannot read cleanly (any log line) is not
// kept, and the child reads it itself. The copies are used only inside a request scope.
//
// The matching budget. Every match of the regular-expression engine, and every lookup in a
// prepared list (engine/qv_list_index.h), draws on the budget of the level whose checks run it:
// the administrator's (its lists, the pattern files and the built-in patterns) or a hosting
// user's (their lists), each of QV_REQUEST_MATCH_BUDGET steps per request, set when the scope
// begins (library/tiny_rex.h). A hosting user's list of entries that each take the engine's whole
// per-match bound, or whose every entry a long value meets, would otherwise hold the verdict, and
// the CPU, for minutes; and since each level has its own, no list of one level, however hostile or
// long, can spend what another level's checks need. Once a level's budget is spent, that level's
// wildcard entries, patterns and subject and attachment lines left count as no match (entries
// compared whole are still compared), and the request logs one error line for that level, naming
// the list or pattern file whose matching spent it. The budgets do not depend on whether copies
// are kept (qv_cache_set_enabled).
//
// Decoded forms. Readers keep what they derive from a copy in it (a list's entries by the rules of
// its scanner, prepared for lookups: engine/qv_list_index.h); the listener has the administrator's
// lists prepared as it reads them (qv_prepare_admin_copy), so that its children inherit them
// ready. Pattern files, forgery definitions and block-map answers are kept for the request alone,
// by the functions below.
//
// Nothing here comes from outside but the files, which the readers that keep them validate as
// they always have. There are no threads: the scope and the copies are process-wide.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "library/hf_clibs.h"
#include "library/hf_fd.h"
#include "library/hf_list.h"

inline constexpr time_t QV_CACHE_RACY_SECONDS = 2;
inline constexpr uint64_t QV_REQUEST_MATCH_BUDGET = QV_MATCH_BUDGET;

// ---- The request scope ------------------------------------------------------------------------

// Starts a request: what it reads is kept until qv_cache_end_request(), which drops it.
void qv_cache_begin_request();
void qv_cache_end_request();
// True inside a request scope.
bool qv_cache_active();

// A number that differs for every request scope begun in the process (for what a reader keeps
// for one request only).
uint64_t qv_cache_request_serial();

// Logs, once per request and level, that the matching budget of the level in use is spent,
// naming `place` (the path of the list or pattern file whose matching spent it). Nothing when the
// budget is not spent or was reported already; the end of the request reports a budget spent
// elsewhere.
void qv_cache_report_spent_budget(const std::string &place);

// Inside a request, makes the matches of its life draw on the budget of a level: a hosting user's
// (`user`, by the account `owner`), or the administrator's; outside a request it does nothing.
// The administrator's is in use otherwise.
class qv_level_budget {
public:
    qv_level_budget(bool user, uid_t owner);
    ~qv_level_budget();
    qv_level_budget(const qv_level_budget &) = delete;
    qv_level_budget &operator=(const qv_level_budget &) = delete;

private:
    void *outer_ = nullptr;
    bool active_ = false;
};

// Keeps a scope for the life of the object.
class qv_request_scope {
public:
    qv_request_scope() { qv_cache_begin_request(); }
    ~qv_request_scope() { qv_cache_end_request(); }
    qv_request_scope(const qv_request_scope &) = delete;
    qv_request_scope &operator=(const qv_request_scope &) = delete;
};

// ---- Copies of whole files --------------------------------------------------------------------

// What a reader derives from a copy and keeps in it.
struct qv_decoded {
    virtual ~qv_decoded() = default;
};

// How much of a file is read: all of it up to `size` bytes (a larger file is not kept), or with
// `cut` at most `size` bytes, without the line the cut splits (qv_read_capped).
struct qv_read_rule {
    size_t size;
    bool cut;
};
// The rule of every file of the administrator's tree: whole, up to HF_MAX_FILE_CONTENTS.
qv_read_rule qv_admin_read_rule();

// A copy of one file.
struct qv_file_copy {
    bool present = false;            // false: missing, or not a regular file
    std::string bytes;               // what was read
    bool capped = false;             // the cut left out the rest of the file
    std::vector<hf_log_line> lines;  // what the reading wrote to the log
    std::unique_ptr<qv_decoded> decoded[4];  // what readers derived from it, by slot
};

// The copy of a file inside a request scope: the listener's, the request's, or read now through
// `opener`, which opens the file for reading as the caller always opens it (through the no-symlink
// helper) and gives an empty owner with errno ENOENT when it is missing or of another type. NULL
// outside a scope, and when the file cannot be kept: the caller then reads it itself.
qv_file_copy *qv_cache_file(const std::string &path, uid_t owner, qv_read_rule rule,
                            const std::function<hf_unique_fd()> &opener);

// A directory a request opens again and again (a level's directory, its "control"): opened once
// per request through `opener` (an O_PATH descriptor, or empty with errno ENOENT when missing),
// what the opening logged written again at each use. The descriptor stays the cache's: -1 outside
// a request, when the directory is missing (*missing true), and when the opening failed otherwise
// or logged anything (*missing false): the caller then opens it itself.
int qv_cache_directory(const std::string &key, const std::function<hf_unique_fd()> &opener,
                       bool *missing);

// ---- The listener -----------------------------------------------------------------------------

// Brings the listener's copies of the administrator's files up to date: one stat per file, a read
// when it changed. Called before each fork.
void qv_cache_refresh_admin();
// The names, relative to the administrator's tree, of the files the listener keeps.
const std::vector<const char *> &qv_cache_admin_files();
// Drops the listener's copies.
void qv_cache_forget_admin();

// ---- Files kept for one request ---------------------------------------------------------------

// compiled_regex_match and the existence test in front of it: inside a scope the pattern file is
// opened once per request, its records kept as far as matches have read them, and the answer for
// each text kept; outside, read at each call.
bool qv_cache_pattern_file_exists(const std::string &path);
bool qv_cache_pattern_match(const std::string &path, const char *text);

// hf_file_exists_ex with the regular-file mask, answered once per request for each path.
bool qv_cache_regular_file(const std::string &path);

// The entries of the forgery definitions at `path`, as ksf_get_domain_ip_sets_from_file gives
// them, loaded once per request (the load's log lines are written again at each use); outside a
// scope, loaded at each call. The entries belong to the cache (or, outside a scope, to `holder`,
// which the caller keeps while it uses them).
const hf_list *qv_cache_forgery_definitions(const char *path, std::shared_ptr<void> *holder);

// lookupMapFile, answered once per request for each map and address.
bool qv_cache_map_listed(const char *path, uint32_t address);

// ---- Seams for tests --------------------------------------------------------------------------

// With false, qv_cache_begin_request() opens no scope: every read goes to the file, as outside a
// request (to compare what a request gives with and without the copies). True by default.
void qv_cache_set_enabled(bool enabled);
// The matching budget of each level in the requests that begin after it; 0 puts back
// QV_REQUEST_MATCH_BUDGET.
void qv_cache_set_match_budget(uint64_t visits);
// The clock of the listener's freshness test; 0 puts back the real clock.
void qv_cache_set_clock(time_t now);
// How many times files have been read through the cache (not counting uses of a copy), by path.
unsigned qv_cache_reads(const std::string &path);
void qv_cache_reset_reads();
