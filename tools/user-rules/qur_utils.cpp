/*
 * Gathers the distinct home directories stored as values in a database and joins a home with a
 * suffix to form a path. The walk hands each value to a callback, which checks it against the list
 * built so far before appending a copy.
 */
#include "tools/user-rules/qur_utils.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "engine/quorvane-ds-funcs.h"
#include "library/hf_clibs.h"
#include "library/hf_dbfile.h"
#include "library/hf_list.h"
#include "library/hf_stringutils.h"

namespace {

struct db_destroyer {
    void operator()(hf_dbf *handle) const { hf_dbf_destroy(&handle); }
};

// Scans the whole list for each new home, so the total work grows with the square of the number of
// homes.
bool listed(const hf_list *list, std::string_view home) {
    for (; list != nullptr; list = list->next) {
        if (static_cast<const char *>(list->data) == home) return true;
    }
    return false;
}

}  // namespace

bool load_home_directories(const char *path, hf_list **list) {
    if (path == nullptr || list == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    // Must stay declared before `db`: locals are destroyed in reverse order, so the database
    // closes first and the lock goes last.
    qv_domain_read_lock lock;  // held until the database is closed again
    std::unique_ptr<hf_dbf, db_destroyer> db(hf_dbf_init(path));
    if (!db) {
        HF_LOG_ERROR("Failed to initialize dbfile");
        return false;
    }
    db->flags = DB_RDONLY;
    if (!hf_dbf_open(db.get())) {
        HF_LOG_ERROR("Failed to open dbfile [%s]", path);
        return false;
    }
    bool appended = true;
    const bool walked = hf_dbf_walk(db.get(), [&](std::string_view, std::string_view value) {
        // Cuts the value at its first NUL, or takes all of it when there is none.
        const std::string home(value.substr(0, value.find('\0')));
        if (listed(*list, home)) {
            HF_LOG_DEBUG("Found a duplicate home directory: [%s]", home.c_str());
            return true;
        }
        // The extra byte copies the NUL, which `listed` needs to compare entries as strings.
        // Entries appended before a failure stay in *list for the caller to free.
        appended = hf_append_list_entry(list, home.c_str(), home.size() + 1, true) > 0;
        if (!appended) HF_LOG_ERROR("Failed to append [%s] to list", home.c_str());
        return appended;
    });
    if (!walked) {
        HF_LOG_ERROR("Failed to initialize cursor");
        return false;
    }
    return appended;
}

char *build_user_rules_dir_path(const char *home, const char *suffix) {
    if (home == nullptr || suffix == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    // No separator is inserted, so the suffix must bring its own leading '/' if the home lacks a
    // trailing one.
    char *path = nullptr;
    if (hf_asprintf(&path, "%s%s", home, suffix) < 0) return nullptr;
    return path;
}
