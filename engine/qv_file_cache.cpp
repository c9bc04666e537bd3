#include "engine/qv_file_cache.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/xattr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "blockmaps/lookup.h"
#include "common/qv_list_reader.h"
#include "engine/quorvane-file.h"
#include "known_sender_forgery/known_sender_forgery_funcs.h"
#include "library/hf_file.h"
#include "library/hf_safe.h"
#include "library/tiny_rex.h"
#include "library/tiny_rex_storage.h"

namespace {

// The administrator's files that verdicts read, relative to "/etc/quorvane/": the lists, range
// files and name lists of the rule hooks, the check runners and the rate-limit exemptions, the
// integer switches and settings, and the country access list with the server's own country.
const std::vector<const char *> kAdminFiles = {
    "from_whitelist.lst",
    "from_blacklist.lst",
    "to_whitelist.lst",
    "ip_whitelist.lst",
    "ip_blacklist.lst",
    "ip_auth_whitelist.lst",
    "user_auth_whitelist.lst",
    "country_blacklist.lst",
    "helo_blacklist.lst",
    "hostname_blacklist.lst",
    "attachment_extensions_blacklist.lst",
    "subject_header_blacklist.lst",
    "rl_whitelist.lst",
    "ra_whitelist.lst",
    "rbl.enabled",
    "ip_whitelist.range",
    "ip_blacklist.range",
    "ip_auth_whitelist.range",
    "control/rules.enabled",
    "control/rules.flagonly",
    "control/qbl.enabled",
    "control/qbl.flagonly",
    "control/rbl.flagonly",
    "control/connect_rules.enabled",
    "control/data_rules.enabled",
    "control/data_rules.flagged",
    "control/block_auth_amazon",
    "control/block_auth_azure",
    "control/block_auth_google",
    "control/block_auth_tarn",
    "control/ra_block_notify",
    "control/ra_exclude_internal",
    "control/log_flag_label",
    "control/country_auth.acl",
    "control/default_server_country",
};
constexpr std::string_view kControl = "control/";

bool active = false;
bool enabled = true;
uint64_t match_budget = QV_REQUEST_MATCH_BUDGET;
bool in_request = false;  // between qv_cache_begin_request and qv_cache_end_request
uint64_t request_serial = 0;

// The matching budget of one level in the request, and whether its being spent was logged.
struct level_account {
    trex_budget budget;
    bool reported = false;
};
// The request's levels: "" the administrator's, "<uid>" a hosting user's.
std::unordered_map<std::string, level_account> accounts;
level_account *account_in_use = nullptr;
time_t fixed_now = 0;
std::unordered_map<std::string, unsigned> read_counts;

// What the listener keeps of a file: the copy, the identity of the file it was read from, and
// whether the file may change again without a new identity.
struct kept_file {
    qv_file_copy copy;
    struct stat identity {};
    bool racy = true;
};
std::unordered_map<std::string, kept_file> kept;

// The request's copies; NULL for a file the request reads itself at each use.
std::unordered_map<std::string, std::unique_ptr<qv_file_copy>> request_files;
std::unordered_map<std::string, std::unique_ptr<trs_pattern_file>> patterns;
std::unordered_map<std::string, bool> regular_files;
// The request's directories; an empty descriptor for a missing one.
std::unordered_map<std::string, hf_unique_fd> directories;

struct forgery_definitions {
    hf_list *sets = nullptr;
    std::vector<hf_log_line> lines;
    forgery_definitions() = default;
    forgery_definitions(const forgery_definitions &) = delete;
    forgery_definitions &operator=(const forgery_definitions &) = delete;
    ~forgery_definitions() { hf_destroy_list(&sets, ksf_free_domain_ip_set); }
};
std::unordered_map<std::string, std::unique_ptr<forgery_definitions>> forgery;

struct map_answer {
    bool listed;
    std::vector<hf_log_line> lines;
};
std::unordered_map<std::string, map_answer> map_answers;

time_t now() { return fixed_now != 0 ? fixed_now : time(nullptr); }

std::string key_of(const std::string &path, uid_t owner, qv_read_rule rule) {
    return std::to_string(rule.size) + (rule.cut ? "c:" : "w:") + std::to_string(owner) + ":" +
           path;
}

// Reads what is left of the descriptor whole into `out`; false on a read error or when it holds
// more than `limit` bytes.
bool read_whole(int fd, size_t limit, std::string *out) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size < 0 || static_cast<size_t>(st.st_size) > limit) {
        return false;
    }
    out->clear();
    // One byte more than the size, to see a file that grew.
    std::string data(static_cast<size_t>(st.st_size) + 1, '\0');
    size_t got = 0;
    for (;;) {
        if (got == data.size()) {
            if (data.size() > limit) return false;
            data.resize(std::min(limit + 1, data.size() * 2));
        }
        const ssize_t n = read(fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    if (got > limit) return false;
    data.resize(got);
    *out = std::move(data);
    return true;
}

// Reads a file for keeping, recording what the reading logs. NULL when it cannot be kept (not
// read, refused, or larger than the rule takes): its reader then reads it as it always has, and
// reports it then, so what this attempt logged is dropped. `opened` gets the status of the file
// read.
std::unique_ptr<qv_file_copy> read_copy(const std::string &path, qv_read_rule rule,
                                        const std::function<hf_unique_fd()> &opener,
                                        struct stat *opened) {
    ++read_counts[path];
    hf_log_recording recording;
    const hf_unique_fd fd = opener();
    auto copy = std::make_unique<qv_file_copy>();
    if (!fd) {
        if (errno != ENOENT || recording.reported()) return nullptr;
        copy->lines = recording.take();
        return copy;
    }
    if (fstat(fd.get(), opened) != 0 || !S_ISREG(opened->st_mode)) return nullptr;
    const bool read = rule.cut ? qv_read_capped(fd.get(), rule.size, &copy->bytes, &copy->capped)
                               : read_whole(fd.get(), rule.size, &copy->bytes);
    if (!read || recording.reported()) return nullptr;
    copy->present = true;
    copy->lines = recording.take();
    return copy;
}

// Whether two statuses are of the same file, unchanged: its identity, size, times, type, mode and
// owners.
bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mode == b.st_mode && a.st_uid == b.st_uid && a.st_gid == b.st_gid &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// A file changed so shortly before `read_at` that a later change may keep its times.
bool racy(const struct stat &st, time_t read_at) {
    const time_t changed = std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec);
    return changed >= read_at - QV_CACHE_RACY_SECONDS;
}

void keep_missing(const std::string &key) {
    kept_file &file = kept[key];
    file.copy = qv_file_copy();
    file.identity = {};
    file.racy = false;
}

// The identity of a connection child: the service account, its group and no other group. The
// listener keeps only what such a child could read itself.
struct child_identity {
    bool known = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

const child_identity &child() {
    static const child_identity identity = [] {
        child_identity id;
        if (const struct passwd *pw = getpwnam("quorvane")) id = {true, pw->pw_uid, pw->pw_gid};
        return id;
    }();
    return identity;
}

// Whether a child may do `want` (4 read, 1 search) to a file of status `st`, by its mode bits.
bool child_may(const struct stat &st, unsigned want) {
    const child_identity &id = child();
    if (!id.known) return false;
    const unsigned bits = st.st_uid == id.uid   ? (st.st_mode >> 6) & 7u
                          : st.st_gid == id.gid ? (st.st_mode >> 3) & 7u
                                                : st.st_mode & 7u;
    return (bits & want) == want;
}

// Whether the file behind `fd` (a descriptor that may be O_PATH) has an access list of its own,
// which its mode bits do not show whole; true when that cannot be told.
bool has_access_list(int fd) {
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    if (getxattr(proc.c_str(), "system.posix_acl_access", nullptr, 0) >= 0) return true;
    return errno != ENODATA && errno != ENOTSUP;
}

// Whether a child could search the directory behind `dir`. The answer is kept with the status it
// was found for (by path): a chmod, chown or access list changes the change time.
bool child_may_search(int dir, const std::string &path) {
    struct directory {
        struct stat identity;
        bool searchable;
    };
    static std::unordered_map<std::string, directory> known;
    struct stat st {};
    if (fstat(dir, &st) != 0) return false;
    const auto found = known.find(path);
    if (found != known.end() && same_file(found->second.identity, st)) {
        return found->second.searchable;
    }
    const bool searchable = child_may(st, 1) && !has_access_list(dir);
    known[path] = {st, searchable};
    return searchable;
}

// Opens `name` in `dir` for the listener's copy, as a child would open it; a file a child could
// not read (by its mode, or with an access list of its own) is not opened (errno EACCES).
hf_unique_fd open_as_child(int dir, const char *name) {
    hf_unique_fd fd = hf_open_below_at(dir, name, O_RDONLY, 0, 0, true);
    struct stat st {};
    if (fd && (fstat(fd.get(), &st) != 0 || !child_may(st, 4) || has_access_list(fd.get()))) {
        errno = EACCES;
        return {};
    }
    return fd;
}

// Brings the listener's copy of `name` in the directory `dir` up to date.
void refresh(int dir, const char *name, const std::string &path, const char *relative) {
    const std::string key = key_of(path, 0, qv_admin_read_rule());
    struct stat st {};
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            keep_missing(key);
        } else {
            kept.erase(key);
        }
        return;
    }
    // A link, or a file of another type (which some readers report), the children read
    // themselves.
    if (!S_ISREG(st.st_mode)) {
        kept.erase(key);
        return;
    }
    const auto found = kept.find(key);
    if (found != kept.end() && found->second.copy.present && !found->second.racy &&
        same_file(found->second.identity, st)) {
        return;
    }
    const time_t read_at = now();
    struct stat opened {};
    const std::unique_ptr<qv_file_copy> copy = read_copy(
        path, qv_admin_read_rule(), [dir, name] { return open_as_child(dir, name); }, &opened);
    // What logs anything is left to the children, which log it where it belongs.
    if (copy == nullptr || !copy->lines.empty()) {
        kept.erase(key);
        return;
    }
    kept_file &file = kept[key];
    // A file read again because it may have changed unseen, and found the same, keeps what was
    // prepared of it; a list is decoded and indexed here, not by every child that scans it.
    const bool same = file.copy.present && copy->present && file.copy.bytes == copy->bytes;
    if (!same) file.copy = std::move(*copy);
    file.identity = opened;
    file.racy = !file.copy.present || racy(opened, read_at);
    if (!same && file.copy.present) qv_prepare_admin_copy(relative, &file.copy);
}

}  // namespace

// ---- The request scope ------------------------------------------------------------------------

namespace {

level_account &account(const std::string &level) {
    const auto [found, made] = accounts.try_emplace(level);
    if (made) found->second.budget = {true, match_budget};
    return found->second;
}

void use_account(level_account *level) {
    account_in_use = level;
    trex_use_budget(level != nullptr ? &level->budget : nullptr);
}

void report_spent(level_account &level, const std::string &place) {
    if (level.reported || level.budget.left != 0) return;
    level.reported = true;
    HF_LOG_ERROR("matching budget of %llu node visits spent in %s: the wildcard entries and "
                 "patterns left at its level count as no match",
                 static_cast<unsigned long long>(match_budget), place.c_str());
}

}  // namespace

void qv_cache_begin_request() {
    qv_cache_end_request();
    active = enabled;
    in_request = true;
    ++request_serial;
    use_account(&account(""));
}

void qv_cache_end_request() {
    if (in_request) {
        // What the list scans did not report was spent by the built-in patterns, which only the
        // administrator's checks run.
        for (auto &[level, spent] : accounts) report_spent(spent, "a built-in pattern");
        use_account(nullptr);
        accounts.clear();
        in_request = false;
    }
    active = false;
    request_files.clear();
    patterns.clear();
    regular_files.clear();
    directories.clear();
    forgery.clear();
    map_answers.clear();
}

bool qv_cache_active() { return active; }

uint64_t qv_cache_request_serial() { return request_serial; }

void qv_cache_report_spent_budget(const std::string &place) {
    if (in_request && account_in_use != nullptr) report_spent(*account_in_use, place);
}

qv_level_budget::qv_level_budget(bool user, uid_t owner) {
    if (!in_request) return;
    active_ = true;
    outer_ = account_in_use;
    use_account(&account(user ? std::to_string(owner) : std::string()));
}

qv_level_budget::~qv_level_budget() {
    if (active_ && in_request) use_account(static_cast<level_account *>(outer_));
}

// ---- Copies of whole files --------------------------------------------------------------------

qv_read_rule qv_admin_read_rule() { return {static_cast<size_t>(HF_MAX_FILE_CONTENTS), false}; }

qv_file_copy *qv_cache_file(const std::string &path, uid_t owner, qv_read_rule rule,
                            const std::function<hf_unique_fd()> &opener) {
    if (!active) return nullptr;
    const std::string key = key_of(path, owner, rule);
    if (const auto found = request_files.find(key); found != request_files.end()) {
        return found->second.get();
    }
    if (const auto found = kept.find(key); found != kept.end()) return &found->second.copy;
    struct stat opened {};
    std::unique_ptr<qv_file_copy> &slot = request_files[key];
    slot = read_copy(path, rule, opener, &opened);
    return slot.get();
}

int qv_cache_directory(const std::string &key, const std::function<hf_unique_fd()> &opener,
                       bool *missing) {
    *missing = false;
    if (!active) return -1;
    auto found = directories.find(key);
    if (found == directories.end()) {
        hf_log_recording recording;
        hf_unique_fd dir = opener();
        if ((!dir && errno != ENOENT) || recording.reported()) return -1;
        found = directories.emplace(key, std::move(dir)).first;
    }
    *missing = !found->second;
    return found->second.get();
}

// ---- The listener -----------------------------------------------------------------------------

void qv_cache_refresh_admin() {
    std::string reason;
    const std::string root_path = qv_tree_path(&QV_ADMIN_TREE, nullptr);
    hf_unique_fd root = qv_tree_open_dir(&QV_ADMIN_TREE, nullptr, &reason);
    if (root && !child_may_search(root.get(), root_path)) root.reset();
    hf_unique_fd control;
    if (root) {
        control = hf_open_below_at(root.get(), "control", O_PATH | O_DIRECTORY, 0, 0, true,
                                   &reason);
        if (control && !child_may_search(control.get(), root_path + "control")) control.reset();
    }
    for (const char *name : kAdminFiles) {
        const std::string_view relative(name);
        const bool in_control = relative.substr(0, kControl.size()) == kControl;
        const int dir = in_control ? control.get() : root.get();
        const std::string path = root_path + name;
        // A directory that is missing, or that a child may not search, the children meet and
        // report themselves.
        if (dir < 0) {
            kept.erase(key_of(path, 0, qv_admin_read_rule()));
            continue;
        }
        refresh(dir, in_control ? name + kControl.size() : name, path, name);
    }
}

const std::vector<const char *> &qv_cache_admin_files() { return kAdminFiles; }

void qv_cache_forget_admin() { kept.clear(); }

// ---- Files kept for one request ---------------------------------------------------------------

bool qv_cache_regular_file(const std::string &path) {
    if (!active) return hf_file_exists_ex(path.c_str(), HF_FTYPE_REG);
    const auto found = regular_files.find(path);
    if (found != regular_files.end()) return found->second;
    const bool regular = hf_file_exists_ex(path.c_str(), HF_FTYPE_REG);
    regular_files.emplace(path, regular);
    return regular;
}

namespace {

// The request's pattern file at `path`, opened at its first use.
trs_pattern_file &pattern_file(const std::string &path) {
    std::unique_ptr<trs_pattern_file> &slot = patterns[path];
    if (slot == nullptr) {
        ++read_counts[path];
        slot = std::make_unique<trs_pattern_file>(path.c_str(), true);
    }
    return *slot;
}

}  // namespace

bool qv_cache_pattern_file_exists(const std::string &path) {
    if (!active || path.empty()) return hf_file_exists_ex(path.c_str(), HF_FTYPE_REG);
    return pattern_file(path).exists();
}

bool qv_cache_pattern_match(const std::string &path, const char *text) {
    // With the administrator's budget spent no pattern matches: the file is not read on.
    if (trex_budget_spent()) return false;
    bool matched = false;
    if (!active || path.empty() || text == nullptr) {
        matched = compiled_regex_match(path.c_str(), text);
    } else {
        trs_pattern_file &file = pattern_file(path);
        matched = file.exists() && file.match(text);
        // A file too large to keep served this one match.
        if (!file.kept()) patterns.erase(path);
    }
    qv_cache_report_spent_budget("[" + path + "]");
    return matched;
}

const hf_list *qv_cache_forgery_definitions(const char *path, std::shared_ptr<void> *holder) {
    if (!active || path == nullptr) {
        hf_list *sets = ksf_get_domain_ip_sets_from_file(path);
        holder->reset(sets, [](void *list) {
            auto *entries = static_cast<hf_list *>(list);
            hf_destroy_list(&entries, ksf_free_domain_ip_set);
        });
        return sets;
    }
    std::unique_ptr<forgery_definitions> &slot = forgery[path];
    if (slot == nullptr) {
        ++read_counts[path];
        slot = std::make_unique<forgery_definitions>();
        hf_log_recording recording;
        slot->sets = ksf_get_domain_ip_sets_from_file(path);
        slot->lines = recording.take();
    }
    hf_log_replay(slot->lines);
    return slot->sets;
}

bool qv_cache_map_listed(const char *path, uint32_t address) {
    if (!active || path == nullptr) return lookupMapFile(path, address);
    std::string key(path);
    key.push_back('\0');
    key.append(reinterpret_cast<const char *>(&address), sizeof address);
    auto found = map_answers.find(key);
    if (found == map_answers.end()) {
        ++read_counts[path];
        map_answer answer {};
        {
            hf_log_recording recording;
            answer.listed = lookupMapFile(path, address);
            answer.lines = recording.take();
        }
        found = map_answers.emplace(std::move(key), std::move(answer)).first;
    }
    hf_log_replay(found->second.lines);
    return found->second.listed;
}

// ---- Seams for tests --------------------------------------------------------------------------

void qv_cache_set_enabled(bool on) { enabled = on; }

void qv_cache_set_match_budget(uint64_t visits) {
    match_budget = visits != 0 ? visits : QV_REQUEST_MATCH_BUDGET;
}

void qv_cache_set_clock(time_t when) { fixed_now = when; }

unsigned qv_cache_reads(const std::string &path) {
    const auto found = read_counts.find(path);
    return found == read_counts.end() ? 0 : found->second;
}

void qv_cache_reset_reads() { read_counts.clear(); }
