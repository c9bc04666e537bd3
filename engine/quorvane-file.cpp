#include "engine/quorvane-file.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/qv_list_reader.h"
#include "engine/qv_file_cache.h"
#include "engine/qv_list_index.h"
#include "library/hf_clibs.h"
#include "library/hf_file.h"
#include "library/hf_lock.h"
#include "library/hf_root.h"
#include "library/hf_safe.h"
#include "library/tiny_rex.h"

namespace {

constexpr size_t kChunk = 4096;

constexpr const char *kInvalidAdd = "Invalid arguments to add";
constexpr const char *kInvalidComment = "Invalid comment to add";
constexpr const char *kOutOfMemory = "Out of memory error";
constexpr const char *kInOpposite = "Entry is present in the opposite table";
constexpr const char *kOpenError = "Error opening file";
constexpr const char *kWriteError = "Error writing file";
constexpr const char *kExists = "Entry already exists";
constexpr const char *kNotFound = "Entry not found";
constexpr const char *kInvalidDel = "Invalid arguments to del";

constexpr unsigned kFirstScanner = QV_LIST_ENTRIES | QV_LIST_HASH_COMMENTS | QV_LIST_TAB_COMMENTS;
constexpr unsigned kSecondScanner = QV_LIST_ENTRIES | QV_LIST_TAB_COMMENTS | QV_LIST_TRIM_RIGHT;

bool empty(const char *text) { return text == nullptr || *text == '\0'; }

void log_einval(const char *function) {
    hf_log_error(function, __FILE_NAME__, __LINE__, "%s", strerror(EINVAL));
}

// Where a file of a level lies: the open directory that holds it, its name there, the owner its
// files must have, and its path for messages.
struct list_place {
    hf_unique_fd dir;   // empty when the directory cannot be opened (see error)
    int error = 0;      // why: ENOENT when the directory does not exist
    std::string name;   // the file's name in dir, without '/'
    std::string path;   // the whole path, for messages
    uid_t owner = 0;    // root at the administrator level and in trusted directories
    bool user = false;  // a hosting user's tree: files made here as root are given to owner
};

// Takes `base` (the directory `name` is relative to) and walks to the directory of `name`,
// without following a link.
void settle(list_place &place, hf_unique_fd base, std::string_view name) {
    const size_t slash = name.rfind('/');
    place.name = std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
    if (slash == std::string_view::npos) {
        place.dir = std::move(base);
        return;
    }
    const std::string parent(name.substr(0, slash));
    place.dir = hf_open_below_at(base.get(), parent.c_str(), O_PATH | O_DIRECTORY, 0,
                                 place.owner, true);
    if (!place.dir) place.error = errno;
}

// `name` below the trusted directory `dir`, shown as `path`.
list_place place_in_dir(const char *dir, const char *name, const char *path) {
    list_place place;
    place.path = path;
    hf_unique_fd base(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!base) {
        place.error = errno == ENOTDIR ? ENOENT : errno;
        return place;
    }
    settle(place, std::move(base), name);
    return place;
}

// Inside a request, the directory below the level `tree` that holds `name` (such as "control")
// as the request keeps it, opened by `opener` once: the place gets a duplicate of it (true), or is
// found missing (true, error ENOENT). False for a directory that the request does not keep.
bool request_dir(list_place &place, const qv_tree *tree, std::string_view name,
                 const std::function<hf_unique_fd()> &opener) {
    const size_t slash = name.rfind('/');
    const std::string parent(slash == std::string_view::npos ? "" : name.substr(0, slash));
    const std::string key = "dir:" + std::to_string(place.owner) + ":" +
                            qv_tree_path(tree, parent.c_str());
    bool missing = false;
    const int dir = qv_cache_directory(key, opener, &missing);
    if (dir < 0 && !missing) return false;
    place.name = std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
    if (missing) {
        place.error = ENOENT;
    } else {
        place.dir.reset(fcntl(dir, F_DUPFD_CLOEXEC, 0));
        if (!place.dir) place.error = errno;
    }
    return true;
}

// `name` relative to the directory of the level `tree`.
list_place place_in_tree(const qv_tree *tree, const char *name) {
    list_place place;
    place.path = qv_tree_path(tree, name);
    place.owner = qv_tree_owner(tree);
    place.user = tree->home != nullptr;
    // The directory that holds a file below the level's, reached as below.
    const auto open_dir = [tree, name, owner = place.owner]() -> hf_unique_fd {
        list_place where;
        where.owner = owner;
        hf_unique_fd base = qv_tree_open_dir(tree);
        if (!base) return {};
        settle(where, std::move(base), name);
        errno = where.error;
        return std::move(where.dir);
    };
    if (qv_cache_active() && strchr(name, '/') != nullptr &&
        request_dir(place, tree, name, open_dir)) {
        return place;
    }
    hf_unique_fd base = qv_tree_open_dir(tree);
    if (!base) {
        place.error = errno;
        return place;
    }
    settle(place, std::move(base), name);
    return place;
}

// Another file of the same directory.
list_place sibling(const list_place &place, const char *name) {
    list_place other;
    if (place.dir) other.dir.reset(fcntl(place.dir.get(), F_DUPFD_CLOEXEC, 0));
    other.error = other.dir ? 0 : (place.dir ? errno : place.error);
    other.name = name;
    const size_t slash = place.path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : place.path.substr(0, slash + 1);
    other.path = dir + name;
    other.owner = place.owner;
    other.user = place.user;
    return other;
}

// The list, opened for reading. Empty with errno ENOENT when it (or its directory) does not
// exist or is not a regular file; empty with another errno (reported) when it cannot be used.
hf_unique_fd open_list(const list_place &place) {
    if (!place.dir) {
        errno = place.error;
        return {};
    }
    return hf_open_below_at(place.dir.get(), place.name.c_str(), O_RDONLY, 0, place.owner, true);
}

// Reads what is left of the descriptor into `out`; false on a read error or a file over `limit`
// bytes (errno EFBIG).
bool read_all(int fd, std::string &out, size_t limit = static_cast<size_t>(HF_MAX_FILE_CONTENTS)) {
    char chunk[kChunk];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        if (out.size() + static_cast<size_t>(n) > limit) {
            errno = EFBIG;
            return false;
        }
        out.append(chunk, static_cast<size_t>(n));
    }
}

// How much of a list a reader takes: a list of a hosting user's tree up to its cap, one of the
// administrator's whole (0).
size_t cap_of(const list_place &place) { return place.user ? QV_USER_LIST_CAP : 0; }

// The scan of the two list scanners; the first logs its hit.
bool scan(const list_place &place, unsigned rules, const char *value, hf_entry_cmp cmp,
          bool log_hit) {
    hf_unique_fd fd = open_list(place);
    if (!fd) return false;
    qv_list_reader reader(fd.get(), rules, QV_LIST_PIECE, cap_of(place));
    while (reader.next()) {
        if (cmp(reader.entry(), value) != 0) continue;
        if (log_hit) {
            HF_LOG_DEBUG("%s(%s, line %d): hit [%s][%s]", "__file_contains_line",
                         place.path.c_str(), reader.number(), value, reader.line());
        }
        return true;
    }
    if (reader.capped()) qv_report_capped(place.path.c_str(), QV_USER_LIST_CAP);
    return false;
}

// ---- Copies kept for a request (qv_file_cache.h) ----

// Where a file of a level is, before anything is opened: the key of its copy, and how to reach it
// when it has to be read.
struct list_file {
    std::string path;
    uid_t owner = 0;
    bool user = false;
    std::function<list_place()> place;
};

list_file file_in_dir(const char *dir, const char *name, const char *path) {
    return {path, 0, false, [dir, name, path] { return place_in_dir(dir, name, path); }};
}

list_file file_in_tree(const qv_tree *tree, const char *name) {
    return {qv_tree_path(tree, name), qv_tree_owner(tree), tree->home != nullptr,
            [tree, name] { return place_in_tree(tree, name); }};
}

// The request's copy of the file (read by `user_rule` in a hosting user's tree, whole in the
// administrator's), or NULL outside a request or when the file must be read at each use. The
// lines its reading logged are written again: the caller reads the copy as it would the file.
qv_file_copy *copy_of(const list_file &file, qv_read_rule user_rule,
                      qv_level_opener opener = nullptr) {
    if (!qv_cache_active()) return nullptr;
    qv_file_copy *copy = qv_cache_file(
        file.path, file.owner, file.user ? user_rule : qv_admin_read_rule(), [&file, opener] {
            if (opener == nullptr) return open_list(file.place());
            const list_place place = file.place();
            if (!place.dir) {
                errno = place.error;
                return hf_unique_fd();
            }
            return opener(place.dir.get(), place.owner, place.name.c_str());
        });
    if (copy != nullptr) hf_log_replay(copy->lines);
    return copy;
}

constexpr qv_read_rule kUserListRule = {QV_USER_LIST_CAP, true};

constexpr unsigned kSubjectScanner = QV_LIST_ENTRIES | QV_LIST_HASH_COMMENTS;

// The slot of qv_file_copy::decoded that keeps the entries of a scanner's rules.
size_t slot_of(unsigned rules) {
    switch (rules) {
    case kFirstScanner: return 0;
    case kSecondScanner: return 1;
    default: return 2;
    }
}

// The entries of the copy by `rules`, prepared at the first scan (or by the listener).
qv_prepared_list &prepared_of(qv_file_copy &copy, unsigned rules) {
    std::unique_ptr<qv_decoded> &slot = copy.decoded[slot_of(rules)];
    if (slot == nullptr) slot = std::make_unique<qv_prepared_list>(copy.bytes, rules);
    return static_cast<qv_prepared_list &>(*slot);
}

// The answers of the request's scans of its copies, by copy, rules, comparator and value: the
// checks of every recipient of a message ask the same lists for the same values, and each answer
// is worked out once. The comparisons' debug lines are written again at each scan, as a scan
// would write them; their error lines (an entry that does not compile, a match given up) are
// written once a request.
struct scan_answer {
    long entry;  // -1: none
    std::vector<hf_log_line> lines;
};
std::unordered_map<std::string, scan_answer> scan_answers;
uint64_t scan_answers_request = 0;

std::string answer_key(const qv_file_copy &copy, unsigned rules, hf_entry_cmp cmp,
                       const char *value) {
    const qv_file_copy *const which = &copy;
    std::string key(reinterpret_cast<const char *>(&which), sizeof which);
    key.append(reinterpret_cast<const char *>(&cmp), sizeof cmp);
    key.push_back(static_cast<char>(rules));
    return key.append(value);
}

// The debug line of a scan's hit as the scan of the file writes it: the function and source file
// that write it, the scan it names, and whether it shows the entry or the whole line.
struct hit_line {
    const char *function;
    const char *file;
    const char *scan;
    bool entry;
};
constexpr hit_line kListHit = {"scan", __FILE_NAME__, "__file_contains_line", false};
constexpr hit_line kSubjectHit = {"qv_file_contains_line_at", "common_libs.cpp",
                                  "qv_file_contains_line", true};

// A scan of a copy: what the scan of the file answers, with the same lines (`hit`: the line of a
// hit, NULL for none; `cap`: the cap a capped copy is reported with).
bool scan_copy(qv_file_copy &copy, const std::string &path, unsigned rules, const char *value,
               hf_entry_cmp cmp, const hit_line *hit, size_t cap) {
    if (!copy.present) return false;
    if (scan_answers_request != qv_cache_request_serial()) {
        scan_answers.clear();
        scan_answers_request = qv_cache_request_serial();
    }
    qv_prepared_list &list = prepared_of(copy, rules);
    const auto [answer, first] =
        scan_answers.try_emplace(answer_key(copy, rules, cmp, value), scan_answer{-1, {}});
    if (first) {
        std::vector<hf_log_line> lines;
        {
            hf_log_recording recording;
            answer->second.entry = list.find(copy.bytes, value, cmp);
            lines = recording.take();
        }
        hf_log_replay(lines);
        for (hf_log_line &line : lines) {
            if (line.priority == 7) answer->second.lines.push_back(std::move(line));
        }
    } else {
        hf_log_replay(answer->second.lines);
    }
    const long found = answer->second.entry;
    if (found < 0) {
        if (copy.capped) qv_report_capped(path.c_str(), cap);
        return false;
    }
    if (hit != nullptr) {
        const size_t i = static_cast<size_t>(found);
        const std::string shown =
            hit->entry ? std::string(list.entry(copy.bytes, i)) : list.line(copy.bytes, i);
        hf_log_debug(hit->function, hit->file, __LINE__, "%s(%s, line %d): hit [%s][%s]",
                     hit->scan, path.c_str(), list.number(i), value, shown.c_str());
    }
    return true;
}

// The scan of a list, from the request's copy when there is one, on its level's matching budget.
// A scan whose matching spent that budget says so.
bool scan_file(const list_file &file, unsigned rules, const char *value, hf_entry_cmp cmp,
               bool log_hit) {
    const qv_level_budget budget(file.user, file.owner);
    bool found = false;
    if (qv_file_copy *copy = copy_of(file, kUserListRule)) {
        found = scan_copy(*copy, file.path, rules, value, cmp, log_hit ? &kListHit : nullptr,
                          QV_USER_LIST_CAP);
    } else {
        found = scan(file.place(), rules, value, cmp, log_hit);
    }
    qv_cache_report_spent_budget("[" + file.path + "]");
    return found;
}

bool iterate(const list_place &place, hf_line_callback callback) {
    hf_unique_fd fd = open_list(place);
    if (!fd) {
        if (errno != ENOENT) HF_LOG_ERROR("%s", strerror(errno));
        return false;
    }
    qv_list_reader reader(fd.get(), QV_LIST_LINES, 0, cap_of(place));
    std::string line;
    while (reader.next()) {
        line = reader.line();
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        callback(line.c_str());
    }
    if (reader.failed()) {
        HF_LOG_ERROR("Failed to read [%s]: %s", place.path.c_str(), strerror(errno));
        return false;
    }
    if (reader.capped()) qv_report_capped(place.path.c_str(), QV_USER_LIST_CAP);
    return true;
}

// The opposite list of a list that has one, or NULL.
const char *opposite_of(std::string_view name) {
    static constexpr const char *kPairs[][2] = {
        {"from_whitelist.lst", "from_blacklist.lst"},
        {"ip_whitelist.lst", "ip_blacklist.lst"},
        {"rl_whitelist.lst", "ra_whitelist.lst"},
    };
    for (const auto &pair : kPairs) {
        if (name == pair[0]) return pair[1];
        if (name == pair[1]) return pair[0];
    }
    return nullptr;
}

// 0 when the opposite list of the place holds the entry, else 1.
int check_opposite(const list_place &place, const char *entry, hf_entry_cmp cmp) {
    const char *opposite = opposite_of(place.name);
    if (opposite == nullptr) return 1;
    return scan(sibling(place, opposite), kFirstScanner, entry, cmp, true) ? 0 : 1;
}

// A list file as the editors see it: its lines and, when it exists, its status.
struct list_content {
    std::vector<std::string> lines;
    bool exists = false;
    struct stat st {};
};

// Reads the list whole; the editor's error text (reported) when it exists but cannot be read,
// or is larger than an editor takes: cutting it would lose its tail at the rewrite.
const char *read_list(const list_place &place, list_content &list) {
    hf_unique_fd fd = open_list(place);
    if (!fd) {
        if (errno == ENOENT) return nullptr;
        HF_LOG_ERROR("Failed to open [%s]: %s", place.path.c_str(), strerror(errno));
        return kOpenError;
    }
    if (fstat(fd.get(), &list.st) != 0) {
        HF_LOG_ERROR("Failed to read [%s]: %s", place.path.c_str(), strerror(errno));
        return kOpenError;
    }
    const off_t limit = place.user ? static_cast<off_t>(QV_USER_LIST_CAP) : HF_MAX_FILE_CONTENTS;
    if (list.st.st_size > limit) {
        HF_LOG_ERROR("Failed to read [%s]: %s", place.path.c_str(), strerror(EFBIG));
        return place.user ? QV_EDIT_TOO_LARGE : kOpenError;
    }
    list.exists = true;
    qv_list_reader reader(fd.get(), QV_LIST_LINES, 0, static_cast<size_t>(limit));
    while (reader.next()) list.lines.emplace_back(reader.line());
    if (reader.failed() || reader.capped()) {
        HF_LOG_ERROR("Failed to read [%s]: %s", place.path.c_str(),
                     strerror(reader.failed() ? errno : EFBIG));
        return reader.failed() ? kOpenError : (place.user ? QV_EDIT_TOO_LARGE : kOpenError);
    }
    return nullptr;
}

// Replaces the list whole with `lines`. The new file takes the old one's mode and owner; a new
// list gets 0666 less the umask and, made by root in a user's tree, belongs to that user. In a
// user's tree an owner that cannot be given fails the edit and leaves the old list as it was.
// Elsewhere (the administrator's level) the editors work as the service account, whose files the
// lists there are: one that root made by hand, which that account cannot give back to root,
// becomes the editor's, with its mode kept.
const char *write_list(const list_place &place, const list_content &old,
                       const std::vector<std::string> &lines) {
    std::string data;
    for (const std::string &line : lines) {
        data.append(line);
        data.push_back('\n');
    }
    const mode_t mode = old.exists ? (old.st.st_mode & 07777) : (0666 & ~hf_current_umask());
    hf_atomic_file file;
    if (!file.open_at(place.dir.get(), place.name.c_str(), mode)) return kOpenError;
    uid_t uid = geteuid();
    gid_t gid = getegid();
    struct stat dir_st {};
    if (old.exists) {
        uid = old.st.st_uid;
        gid = old.st.st_gid;
    } else if (place.user && geteuid() == 0 && fstat(place.dir.get(), &dir_st) == 0) {
        uid = place.owner;
        gid = dir_st.st_gid;
    }
    if (uid != geteuid() || gid != getegid()) {
        const bool given = fchown(file.fd(), uid, gid) == 0 || (!place.user && errno == EPERM);
        if (!given || fchmod(file.fd(), mode) != 0) {
            HF_LOG_ERROR("Failed to keep the owner of [%s]: %s", place.path.c_str(),
                         strerror(errno));
            return kWriteError;
        }
    }
    if ((!data.empty() && !file.write(data.data(), data.size())) || !file.commit()) {
        return kWriteError;
    }
    return nullptr;
}

// Holds the whole-file lock of "<list>.hflock" in the list's directory for the life of the
// object. In a hosting user's tree the user may hold it for ever: it is waited for a bounded time.
class list_lock {
public:
    explicit list_lock(const list_place &place) {
        if (!place.dir) {
            HF_LOG_ERROR("Failed to open the directory of [%s]: %s", place.path.c_str(),
                         strerror(place.error));
            return;
        }
        hf_lock_budget budget(QV_USER_EDIT_LOCK_WAIT_MS);
        fd_ = hf_file_lock_at(place.dir.get(), place.name.c_str(), true, place.owner,
                              place.user ? &budget : nullptr);
        timed_out_ = fd_ < 0 && errno == EWOULDBLOCK;
    }
    ~list_lock() {
        if (fd_ >= 0) hf_file_unlock(fd_);
    }
    list_lock(const list_lock &) = delete;
    list_lock &operator=(const list_lock &) = delete;
    // NULL when held, else the editor's error text.
    const char *failure() const {
        if (fd_ >= 0) return nullptr;
        return timed_out_ ? QV_EDIT_LOCKED : kOpenError;
    }

private:
    int fd_ = -1;
    bool timed_out_ = false;
};

bool entry_matches(const std::string &line, const char *entry, hf_entry_cmp cmp) {
    return !line.empty() && cmp(line.c_str(), entry) == 0;
}

bool begins_with_tab(const std::string &line) { return !line.empty() && line[0] == '\t'; }

// The checks of hf_add_entry_ex that come before any file is touched; the error text or NULL.
const char *add_arguments(const char *function, const char *entry, const char *comment,
                          hf_entry_cmp cmp, bool ok) {
    // A line break inside an entry or a comment would add lines of its own to the list.
    if (!ok || empty(entry) || cmp == nullptr || strpbrk(entry, "\r\n") != nullptr) {
        log_einval(function);
        return kInvalidAdd;
    }
    if (comment != nullptr &&
        (*comment == '\0' || strlen(comment) > 255 || strpbrk(comment, "\r\n") != nullptr)) {
        return kInvalidComment;
    }
    return nullptr;
}

const char *add_entry(const list_place &place, const char *entry, const char *comment,
                      hf_entry_cmp cmp, bool check_opposite_list) {
    if (check_opposite_list && check_opposite(place, entry, cmp) == 0) return kInOpposite;
    list_lock lock(place);
    if (const char *failure = lock.failure()) return failure;
    list_content old;
    if (const char *failure = read_list(place, old)) return failure;

    std::vector<std::string> lines;
    bool found = false;
    bool after_match = false;
    for (const std::string &line : old.lines) {
        if (comment != nullptr && after_match && begins_with_tab(line)) {
            after_match = false;
            continue;
        }
        after_match = false;
        if (!entry_matches(line, entry, cmp)) {
            lines.push_back(line);
            continue;
        }
        found = true;
        after_match = true;
        lines.emplace_back(entry);
        if (comment != nullptr) lines.push_back(std::string("\t") + comment);
    }
    if (found && comment == nullptr) return kExists;
    if (!found && comment != nullptr) return kNotFound;
    if (!found) lines.emplace_back(entry);
    return write_list(place, old, lines);
}

const char *del_entry(const list_place &place, const char *entry, bool comment_only,
                      hf_entry_cmp cmp) {
    // Only a missing list has nothing to delete; one that cannot be used is an error.
    if (!open_list(place)) {
        if (errno == ENOENT) return nullptr;
        HF_LOG_ERROR("Failed to open [%s]: %s", place.path.c_str(), strerror(errno));
        return kOpenError;
    }
    list_lock lock(place);
    if (const char *failure = lock.failure()) return failure;
    list_content old;
    if (const char *failure = read_list(place, old)) return failure;
    if (!old.exists) return nullptr;

    std::vector<std::string> lines;
    bool found = false;
    bool after_match = false;
    for (const std::string &line : old.lines) {
        if (after_match && begins_with_tab(line)) {
            after_match = false;
            continue;
        }
        after_match = false;
        if (!entry_matches(line, entry, cmp)) {
            lines.push_back(line);
            continue;
        }
        found = true;
        after_match = true;
        if (comment_only) lines.push_back(line);
    }
    if (!found) return kNotFound;
    return write_list(place, old, lines);
}

hf_list *to_list(const list_file &file, size_t limit) {
    // A hosting user's name list is read whole up to the limit; a larger one is not kept.
    qv_file_copy *copy = copy_of(file, {limit, false});
    hf_unique_fd fd;
    if (copy == nullptr) fd = open_list(file.place());
    if (copy != nullptr ? !copy->present : !fd) {
        HF_LOG_DEBUG("file %s does not exist. Aborting", file.path.c_str());
        return nullptr;
    }
    HF_LOG_DEBUG("loading contents of file %s", file.path.c_str());
    std::string read;
    std::string_view data;
    if (copy != nullptr && copy->bytes.size() > limit) errno = EFBIG;
    if (copy != nullptr ? copy->bytes.size() > limit : !read_all(fd.get(), read, limit)) {
        HF_LOG_ERROR("Failed to get file contents [%s]: %s", file.path.c_str(), strerror(errno));
        return nullptr;
    }
    data = copy != nullptr ? std::string_view(copy->bytes) : std::string_view(read);
    if (data.empty()) return nullptr;
    HF_LOG_DEBUG("loaded [%.*s]", static_cast<int>(data.size()), data.data());
    hf_list *list = nullptr;
    if (!hf_list_from_string_by_char(&list, data.data(), data.size(), '\n')) {
        if (list != nullptr) hf_destroy_list(&list, free);
        return nullptr;
    }
    HF_LOG_DEBUG("list loaded");
    return list;
}

int to_int(const list_file &file) {
    qv_file_copy *copy = copy_of(file, qv_admin_read_rule());
    hf_unique_fd fd;
    if (copy == nullptr) fd = open_list(file.place());
    if (copy != nullptr ? !copy->present : !fd) {
        if (copy != nullptr || errno == ENOENT) {
            HF_LOG_DEBUG("file %s does not exist", file.path.c_str());
        } else {
            HF_LOG_DEBUG("failed to retrieve contents of file %s", file.path.c_str());
        }
        return 0;
    }
    std::string read;
    if (copy == nullptr && !read_all(fd.get(), read)) {
        HF_LOG_DEBUG("failed to retrieve contents of file %s", file.path.c_str());
        return 0;
    }
    const std::string &data = copy != nullptr ? copy->bytes : read;
    // Decimal text as strtol reads it; a value that a 32-bit int cannot hold is as malformed as
    // any other (narrowing it would turn 4294967297 into 1).
    errno = 0;
    const long value = strtol(data.c_str(), nullptr, 10);
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX) {
        HF_LOG_DEBUG("value of file %s is out of range", file.path.c_str());
        return 0;
    }
    return static_cast<int>(value);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Levels

namespace {

hf_unique_fd open_tree_dir(const qv_tree *tree, const char *relpath, std::string *reason) {
    if (tree == nullptr || (tree->home != nullptr && *tree->home != '/')) {
        if (reason != nullptr) {
            *reason = strerror(EINVAL);
        } else {
            HF_LOG_ERRNO(EINVAL);
        }
        errno = EINVAL;
        return {};
    }
    const bool below = relpath != nullptr && *relpath != '\0';
    if (tree->home != nullptr) {
        const std::string rel = below ? std::string("quorvane/") + relpath : "quorvane";
        return hf_open_below(tree->home, rel.c_str(), O_PATH | O_DIRECTORY, 0, tree->owner, true,
                             reason);
    }
    const std::string admin = hf_root_path("/etc/quorvane");
    hf_unique_fd dir(open(admin.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) {
            errno = ENOENT;
            return {};
        }
        if (reason != nullptr) {
            *reason = "Failed to open directory [" + admin + "]: " + strerror(err);
        } else {
            HF_LOG_ERROR("Failed to open directory [%s]: %s", admin.c_str(), strerror(err));
        }
        errno = err;
        return {};
    }
    if (!below) return dir;
    return hf_open_below_at(dir.get(), relpath, O_PATH | O_DIRECTORY, 0, 0, true, reason);
}

}  // namespace

hf_unique_fd qv_tree_open_dir(const qv_tree *tree, const char *relpath, std::string *reason) {
    // Inside a request, each directory of a level is opened once (a failure that is reported is
    // not kept: it is met and reported again at each use).
    if (reason == nullptr && qv_cache_active() && tree != nullptr &&
        (tree->home == nullptr || *tree->home == '/')) {
        const std::string key = "dir:" + std::to_string(qv_tree_owner(tree)) + ":" +
                                qv_tree_path(tree, relpath != nullptr ? relpath : "");
        bool missing = false;
        const int dir = qv_cache_directory(
            key, [tree, relpath] { return open_tree_dir(tree, relpath, nullptr); }, &missing);
        if (missing) {
            errno = ENOENT;
            return {};
        }
        if (dir >= 0) {
            hf_unique_fd copy(fcntl(dir, F_DUPFD_CLOEXEC, 0));
            if (copy) return copy;
        }
    }
    return open_tree_dir(tree, relpath, reason);
}

bool qv_tree_reachable(const qv_tree *tree, const char *relpath, std::string *reason) {
    std::string why;
    if (qv_tree_open_dir(tree, relpath, &why) || errno == ENOENT) return true;
    if (reason != nullptr) *reason = why;
    return false;
}

uid_t qv_tree_owner(const qv_tree *tree) {
    return tree != nullptr && tree->home != nullptr ? tree->owner : 0;
}

std::string qv_tree_path(const qv_tree *tree, const char *name) {
    std::string path;
    if (tree != nullptr && tree->home != nullptr) {
        path = tree->home;
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        path += "/quorvane/";
    } else {
        path = hf_root_path("/etc/quorvane/");
    }
    if (name != nullptr) path += name;
    return path;
}

// ---------------------------------------------------------------------------------------------
// Paths and comparators

char *__build_path(const char *dir, const char *name) {
    if (empty(dir) || empty(name)) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    const size_t dir_length = strlen(dir);
    const bool slash = dir[dir_length - 1] == '/';
    const size_t size = dir_length + (slash ? 0 : 1) + strlen(name) + 1;
    char *path = static_cast<char *>(malloc(size));
    if (path == nullptr) {
        HF_LOG_ERRNO(ENOMEM);
        return nullptr;
    }
    snprintf(path, size, "%s%s%s", dir, slash ? "" : "/", name);
    return path;
}

int __wildcardmatch(const char *entry, const char *value) {
    if (empty(entry) || empty(value)) {
        HF_LOG_ERRNO(EINVAL);
        return 1;
    }
    switch (qv_wildcard_shape(entry)) {
    case qv_entry_shape::plain: return strcasecmp(entry, value);
    case qv_entry_shape::glob: return qv_glob_compare(entry, value);
    case qv_entry_shape::expression: break;
    }
    // With the matching budget spent (qv_file_cache.h) a wildcard entry matches nothing.
    if (trex_budget_spent()) return 1;
    return __regexmatch(qv_wildcard_pattern(entry).c_str(), value);
}

int __regexmatch(const char *pattern, const char *text) {
    if (pattern == nullptr || text == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return 1;
    }
    TRex *rex = trex_compile_ex(pattern, 0);
    const int answer = qv_expression_answer(rex, pattern, text);
    trex_destroy(rex);
    return answer;
}

int __startswith(const char *text, const char *prefix) {
    if (empty(text) || empty(prefix)) {
        HF_LOG_ERRNO(EINVAL);
        return 1;
    }
    return strncmp(text, prefix, strlen(prefix)) == 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------
// Trusted directories

bool __file_contains_line(const char *dir, const char *name, const char *value, hf_entry_cmp cmp) {
    if (empty(dir) || empty(name) || empty(value) || cmp == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    hf_unique_malloc<char> path(__build_path(dir, name));
    if (path == nullptr) return false;
    return scan_file(file_in_dir(dir, name, path.get()), kFirstScanner, value, cmp, true);
}

bool list_file_contains_line(const char *dir, const char *name, const char *value,
                             hf_entry_cmp cmp) {
    if (empty(dir) || empty(name) || empty(value) || cmp == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    hf_unique_malloc<char> path(__build_path(dir, name));
    if (path == nullptr) {
        HF_LOG_ERROR("Failed to build path to list file");
        return false;
    }
    return scan_file(file_in_dir(dir, name, path.get()), kSecondScanner, value, cmp, false);
}

bool hf_iterate_file(const char *dir, const char *name, hf_line_callback callback) {
    if (empty(dir) || empty(name) || callback == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    hf_unique_malloc<char> path(__build_path(dir, name));
    if (path == nullptr) return false;
    return iterate(place_in_dir(dir, name, path.get()), callback);
}

int __check_opposite_list(const char *dir, const char *name, const char *entry,
                          hf_entry_cmp cmp) {
    if (empty(name)) return 1;
    const char *opposite = opposite_of(name);
    if (opposite == nullptr) return 1;
    hf_unique_malloc<char> path(__build_path(dir, opposite));
    if (path == nullptr) return -1;
    return scan(place_in_dir(dir, opposite, path.get()), kFirstScanner, entry, cmp, true) ? 0 : 1;
}

const char *hf_add_entry_ex(const char *dir, const char *name, const char *entry,
                            const char *comment, hf_entry_cmp cmp, bool check_opposite) {
    if (const char *refused =
            add_arguments(__func__, entry, comment, cmp, !empty(dir) && !empty(name))) {
        return refused;
    }
    if (check_opposite) {
        const int opposite = __check_opposite_list(dir, name, entry, cmp);
        if (opposite < 0) return kOutOfMemory;
        if (opposite == 0) return kInOpposite;
    }
    hf_unique_malloc<char> path(__build_path(dir, name));
    if (path == nullptr) return kOutOfMemory;
    return add_entry(place_in_dir(dir, name, path.get()), entry, comment, cmp, false);
}

const char *hf_del_entry(const char *dir, const char *name, const char *entry, bool comment_only,
                         hf_entry_cmp cmp) {
    if (empty(dir) || empty(name) || empty(entry) || cmp == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return kInvalidDel;
    }
    hf_unique_malloc<char> path(__build_path(dir, name));
    if (path == nullptr) return kOutOfMemory;
    return del_entry(place_in_dir(dir, name, path.get()), entry, comment_only, cmp);
}

hf_list *hf_file_to_list(const char *dir, const char *name) {
    if (empty(dir) || empty(name)) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    hf_unique_malloc<char> path(__build_path(dir, name));
    if (path == nullptr) {
        HF_LOG_ERROR("%s attempting to assemble name %s %s", strerror(ENOMEM), dir, name);
        return nullptr;
    }
    return to_list(file_in_dir(dir, name, path.get()), static_cast<size_t>(HF_MAX_FILE_CONTENTS));
}

int hf_file_to_int(const char *dir, const char *name) {
    if (empty(dir) || empty(name)) return 0;
    hf_unique_malloc<char> path(__build_path(dir, name));
    if (path == nullptr) return 0;
    return to_int(file_in_dir(dir, name, path.get()));
}

// ---------------------------------------------------------------------------------------------
// Levels: the tree forms

bool __file_contains_line_in(const qv_tree *tree, const char *name, const char *value,
                             hf_entry_cmp cmp) {
    if (tree == nullptr || empty(name) || empty(value) || cmp == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    return scan_file(file_in_tree(tree, name), kFirstScanner, value, cmp, true);
}

bool list_file_contains_line_in(const qv_tree *tree, const char *name, const char *value,
                                hf_entry_cmp cmp) {
    if (tree == nullptr || empty(name) || empty(value) || cmp == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    return scan_file(file_in_tree(tree, name), kSecondScanner, value, cmp, false);
}

bool qv_file_contains_line_in(const qv_tree *tree, const char *name, const char *text,
                              qv_line_matcher matcher) {
    if (tree == nullptr || empty(name) || empty(text) || matcher == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    const list_file file = file_in_tree(tree, name);
    const qv_level_budget budget(file.user, file.owner);
    if (qv_file_copy *copy = copy_of(file, kUserListRule)) {
        return scan_copy(*copy, file.path, kSubjectScanner, text, matcher, &kSubjectHit,
                         QV_USER_LIST_CAP);
    }
    const list_place place = file.place();
    if (!place.dir) return false;
    return qv_file_contains_line_at(place.dir.get(), place.name.c_str(), place.owner, text,
                                    matcher, place.path.c_str(), cap_of(place));
}

bool hf_iterate_file_in(const qv_tree *tree, const char *name, hf_line_callback callback) {
    if (tree == nullptr || empty(name) || callback == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    return iterate(place_in_tree(tree, name), callback);
}

int __check_opposite_list_in(const qv_tree *tree, const char *name, const char *entry,
                             hf_entry_cmp cmp) {
    if (tree == nullptr || empty(name) || empty(entry) || cmp == nullptr) return 1;
    return check_opposite(place_in_tree(tree, name), entry, cmp);
}

const char *hf_add_entry_in(const qv_tree *tree, const char *name, const char *entry,
                            const char *comment, hf_entry_cmp cmp, bool check_opposite) {
    if (const char *refused =
            add_arguments(__func__, entry, comment, cmp, tree != nullptr && !empty(name))) {
        return refused;
    }
    return add_entry(place_in_tree(tree, name), entry, comment, cmp, check_opposite);
}

const char *hf_del_entry_in(const qv_tree *tree, const char *name, const char *entry,
                            bool comment_only, hf_entry_cmp cmp) {
    if (tree == nullptr || empty(name) || empty(entry) || cmp == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return kInvalidDel;
    }
    return del_entry(place_in_tree(tree, name), entry, comment_only, cmp);
}

hf_list *hf_file_to_list_in(const qv_tree *tree, const char *name) {
    if (tree == nullptr || empty(name)) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    return to_list(file_in_tree(tree, name), QV_NAME_LIST_MAX);
}

int hf_file_to_int_in(const qv_tree *tree, const char *name) {
    if (tree == nullptr || empty(name)) return 0;
    return to_int(file_in_tree(tree, name));
}

bool qv_admin_file_exists(const char *name) {
    if (empty(name)) return false;
    const list_file file = file_in_tree(&QV_ADMIN_TREE, name);
    if (qv_cache_active()) {
        const qv_file_copy *copy = qv_cache_file(file.path, 0, qv_admin_read_rule(),
                                                 [&file] { return open_list(file.place()); });
        if (copy != nullptr) return copy->present;
    }
    return hf_file_exists_ex(file.path.c_str(), HF_FTYPE_REG);
}

void qv_prepare_admin_copy(const char *name, qv_file_copy *copy) {
    // Each list as the hooks and runners scan it: its scanner, and the comparator they give.
    struct admin_list {
        const char *name;
        unsigned rules;
        hf_entry_cmp cmp;  // NULL: a comparator of its own, called entry by entry
    };
    static constexpr admin_list kLists[] = {
        {"from_whitelist.lst", kFirstScanner, __wildcardmatch},
        {"from_blacklist.lst", kFirstScanner, __wildcardmatch},
        {"to_whitelist.lst", kFirstScanner, __wildcardmatch},
        {"user_auth_whitelist.lst", kFirstScanner, __wildcardmatch},
        {"ra_whitelist.lst", kFirstScanner, __wildcardmatch},
        {"helo_blacklist.lst", kSecondScanner, __wildcardmatch},
        {"hostname_blacklist.lst", kSecondScanner, __wildcardmatch},
        {"ip_whitelist.lst", kFirstScanner, qv_equal_nocase},
        {"ip_blacklist.lst", kFirstScanner, qv_equal_nocase},
        {"ip_auth_whitelist.lst", kFirstScanner, qv_equal_nocase},
        {"country_blacklist.lst", kFirstScanner, qv_equal_nocase},
        {"rl_whitelist.lst", kFirstScanner, strcmp},
        {"attachment_extensions_blacklist.lst", kFirstScanner, nullptr},
        {"subject_header_blacklist.lst", kSubjectScanner, nullptr},
    };
    if (name == nullptr || copy == nullptr || !copy->present) return;
    for (const admin_list &list : kLists) {
        if (strcmp(name, list.name) != 0) continue;
        qv_prepared_list &prepared = prepared_of(*copy, list.rules);
        if (list.cmp != nullptr) prepared.prepare(copy->bytes, list.cmp);
        return;
    }
}

qv_file_copy *qv_level_file_copy(const qv_tree *tree, const char *name, qv_read_rule user_rule,
                                 qv_level_opener opener) {
    if (tree == nullptr || empty(name)) return nullptr;
    list_file file = file_in_tree(tree, name);
    return copy_of(file, user_rule, opener);
}
