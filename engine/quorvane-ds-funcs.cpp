#include "engine/quorvane-ds-funcs.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/quorvane-dbfile.h"
#include "engine/quorvane-file.h"
#include "library/hf_clibs.h"
#include "library/hf_file.h"
#include "library/hf_lock.h"
#include "library/hf_root.h"
#include "library/hf_stringutils.h"

namespace {

constexpr const char kDatabase[] = "domain_list.db";
constexpr const char kMirror[] = "domain_list";
constexpr const char kLockFile[] = ".domain_list.lock";

constexpr const char kSaveLocked[] =
    "Error saving protection status: database file is locked by another process. Please try "
    "again later";
constexpr const char kSaveFailed[] =
    "Error saving protection status: please check your mail log for further details";
constexpr const char kRemoveInvalid[] = "Invalid use of function unprotectDomain!";
constexpr const char kRemoveLocked[] =
    "Failed to remove domain protection: database file is locked by another process. Please "
    "try again later";
constexpr const char kRemoveFailed[] =
    "Failed to remove domain protection! Please check your mail log for further details";
constexpr const char kHomeInvalid[] = "Invalid use of function unprotectHome!";
constexpr const char kSaveUnopened[] =
    "Error saving protection status: the domain database could not be opened. Please check your "
    "mail log for further details";
constexpr const char kHomeUnread[] =
    "Failed to remove domain protection: the domain database could not be read. Please check "
    "your mail log for further details";
// What the mirror's deletion answers when the domain has no line: nothing to do.
constexpr const char kNoMirrorLine[] = "Entry not found";

bool empty(const char *text) { return text == nullptr || *text == '\0'; }

std::string lock_path() { return hf_root_path(QV_DB_DIR) + kLockFile; }
std::string database_path() { return hf_root_path(QV_DB_DIR) + kDatabase; }
// The mirror's directory, for the list functions.
std::string mirror_dir() { return hf_root_path(QV_DB_DIR); }

std::string lower_copy(const char *text) {
    std::string copy(text);
    hf_lower(copy.data());
    return copy;
}

// A stored key or value as the C string it holds: up to its first NUL.
std::string_view c_text(std::string_view bytes) { return bytes.substr(0, bytes.find('\0')); }

// Text that a mirror line "<domain>:<home>" can carry and give back unchanged.
bool fits_mirror(const char *text) { return strpbrk(text, ":\r\n") == nullptr; }

// The writers' lock, held for the life of the object.
class writer_lock {
public:
    writer_lock() {
        const std::string path = lock_path();
        HF_LOG_DEBUG("attempting to lock %s", path.c_str());
        fd_ = hf_file_lock(path.c_str(), false);
    }
    ~writer_lock() {
        if (fd_ >= 0) hf_file_unlock(fd_);
    }
    writer_lock(const writer_lock &) = delete;
    writer_lock &operator=(const writer_lock &) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_;
};

struct db_destroyer {
    void operator()(hf_dbf *handle) const { hf_dbf_destroy(&handle); }
};
using db_handle = std::unique_ptr<hf_dbf, db_destroyer>;

// Walks the database read-only under the readers' lock; a missing database has no entries.
// False (errno set) when it exists but cannot be opened or walked.
bool walk_database(const hf_dbf_visitor &visit) {
    qv_domain_read_lock lock;
    errno = 0;
    if (!hf_file_exists_ex(database_path().c_str(), HF_FTYPE_REG) && errno == ENOENT) return true;
    db_handle db(hf_get_db_handle(kDatabase, DB_RDONLY));
    if (!db) {
        if (errno == 0) errno = EIO;
        return false;
    }
    return hf_dbf_walk(db.get(), visit);
}

// Deletes the domain's mirror line; NULL when done or when it had none, else the failure's text.
const char *delete_mirror_line(const std::string &domain) {
    const char *result = hf_del_entry(mirror_dir().c_str(), kMirror, domain.c_str(), false,
                                      domainCmp);
    return result != nullptr && strcmp(result, kNoMirrorLine) == 0 ? nullptr : result;
}

}  // namespace

qv_domain_read_lock::qv_domain_read_lock() : fd_(hf_file_lock_shared(lock_path().c_str())) {}

qv_domain_read_lock::~qv_domain_read_lock() {
    if (fd_ >= 0) hf_file_unlock(fd_);
}

namespace {

// The answers of the request under way, or NULL.
qv_domain_answers *current_answers = nullptr;

// The value stored for the lower-case domain, into *value; false when there is none or the
// database cannot be read.
bool stored_home(const std::string &key, std::string *value) {
    qv_domain_read_lock lock;
    // Read, not mapped: unmapping the file at every close would cost more than the reads.
    db_handle db(hf_get_db_handle(kDatabase, DB_RDONLY | DB_NOMMAP));
    if (!db) return false;
    char *bytes = nullptr;
    int32_t length = 0;
    if (!hf_dbf_get(db.get(), key.c_str(), &bytes, &length)) return false;
    // The stored string, up to its NUL.
    value->assign(bytes);
    free(bytes);
    return true;
}

}  // namespace

qv_domain_answers::qv_domain_answers() : outer_(current_answers) { current_answers = this; }

qv_domain_answers::~qv_domain_answers() { current_answers = outer_; }

bool qv_domain_answers::find(const std::string &domain, std::string *home) const {
    const auto kept = homes_.find(domain);
    if (kept == homes_.end()) return false;
    *home = kept->second;
    return true;
}

void qv_domain_answers::keep(const std::string &domain, const std::string &home) {
    homes_.emplace(domain, home);
}

char *isDomainProtected(const char *domain) {
    if (empty(domain)) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    const std::string key = lower_copy(domain);
    // The home that protects the domain, "" for none.
    std::string home;
    if (current_answers != nullptr && current_answers->find(key, &home)) {
        if (!home.empty()) HF_LOG_DEBUG("fetched databuffer value of [%s]", home.c_str());
    } else {
        std::string stored;
        if (stored_home(key, &stored)) {
            HF_LOG_DEBUG("fetched databuffer value of [%s]", stored.c_str());
            if (!stored.empty() && hf_file_exists_ex(stored.c_str(), HF_FTYPE_DIR)) {
                home = std::move(stored);
            }
        }
        if (current_answers != nullptr) current_answers->keep(key, home);
    }
    if (home.empty()) return nullptr;
    char *copy = strdup(home.c_str());
    if (copy == nullptr) HF_LOG_ERRNO(ENOMEM);
    return copy;
}

const char *protectDomain(const char *domain, const char *home, bool update_list) {
    if (empty(domain) || empty(home) || !fits_mirror(domain) || !fits_mirror(home) ||
        strlen(home) >= INT32_MAX) {
        HF_LOG_ERRNO(EINVAL);
        return strerror(EINVAL);
    }
    const std::string key = lower_copy(domain);
    writer_lock lock;
    if (!lock.held()) return kSaveLocked;
    HF_LOG_DEBUG("lock acquired");
    {
        db_handle db(hf_get_db_handle(kDatabase, DB_CREATE));
        if (!db) return kSaveUnopened;
        // Closing writes the database out; a failed close is a failed write.
        if (!hf_dbf_put(db.get(), key.c_str(), home, static_cast<int32_t>(strlen(home) + 1),
                        false) ||
            !hf_dbf_close(db.get())) {
            return kSaveFailed;
        }
    }
    if (!update_list) return nullptr;
    // One line per domain: the old line goes before the new one is appended (the comparator
    // never takes a whole new line for a domain, so the add always appends).
    if (const char *failure = delete_mirror_line(key)) return failure;
    const std::string line = key + ":" + home;
    return hf_add_entry_ex(mirror_dir().c_str(), kMirror, line.c_str(), nullptr, domainCmp, true);
}

const char *unprotectDomain(const char *domain) {
    if (empty(domain)) {
        HF_LOG_ERRNO(EINVAL);
        return kRemoveInvalid;
    }
    const std::string key = lower_copy(domain);
    writer_lock lock;
    if (!lock.held()) return kRemoveLocked;
    HF_LOG_DEBUG("lock acquired");
    // A missing database holds no domain; its mirror line, if any, still goes.
    errno = 0;
    if (hf_file_exists_ex(database_path().c_str(), HF_FTYPE_REG) || errno != ENOENT) {
        db_handle db(hf_get_db_handle(kDatabase, 0));
        if (!db || !hf_dbf_remove(db.get(), key.c_str()) || !hf_dbf_close(db.get())) {
            return kRemoveFailed;
        }
    }
    return delete_mirror_line(key);
}

char *unprotectHome(const char *home) {
    if (empty(home)) {
        HF_LOG_ERRNO(EINVAL);
        return strdup(kHomeInvalid);
    }
    std::vector<std::string> domains;
    const bool walked = walk_database([&](std::string_view key, std::string_view value) {
        if (c_text(value) == home) domains.emplace_back(c_text(key));
        return true;
    });
    if (!walked) return strdup(kHomeUnread);
    std::string failures;
    for (const std::string &domain : domains) {
        if (const char *failure = unprotectDomain(domain.c_str())) {
            failures += failure;
            failures += '\n';
        }
    }
    return failures.empty() ? nullptr : strdup(failures.c_str());
}

bool dumpStatus() {
    // Printed after the walk, so a slow reader of the output never holds the writers up.
    std::vector<std::pair<std::string, std::string>> entries;
    const bool walked = walk_database([&](std::string_view key, std::string_view value) {
        const std::string_view domain = c_text(key);
        const std::string_view home = c_text(value);
        if (!domain.empty() && !home.empty()) entries.emplace_back(domain, home);
        return true;
    });
    if (!walked) return false;
    // The service account writes the database: no control character of it reaches the terminal.
    for (auto &[domain, home] : entries) {
        hf_mask_controls(domain.data());
        hf_mask_controls(home.data());
        printf("%s: %s\n", domain.c_str(), home.c_str());
    }
    return fflush(stdout) == 0 && ferror(stdout) == 0;
}

bool loadDomainList() {
    return hf_iterate_file(mirror_dir().c_str(), kMirror, domainListLineToDb);
}

void domainListLineToDb(const char *line) {
    if (line == nullptr) return;
    const std::string_view text(line);
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
        return;
    }
    const std::string domain(text.substr(0, colon));
    const std::string home(text.substr(colon + 1));
    protectDomain(domain.c_str(), home.c_str(), false);
}

int domainCmp(const char *line, const char *domain) {
    if (empty(line) || empty(domain)) return -1;
    const std::string_view text(line);
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) return -1;
    return text.substr(0, colon).compare(domain) == 0 ? 0 : 1;
}
