/*
 * Edits line-based name lists inside a directory that the caller has already opened. The public
 * operations turn a setting's type into file names with __build_file, then run the add or the
 * remove helper on one list after the other. Adding scans the list first and appends in place,
 * while removing copies the surviving lines to a temporary file and renames it over the list. No
 * state is kept between calls, and the two lists are not changed as one unit: when the second step
 * fails, the first one stays done.
 */
#include "tools/user-rules/qur_actions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/qv_list_reader.h"
#include "engine/quorvane-file.h"
#include "library/hf_clibs.h"
#include "library/hf_fd.h"
#include "library/hf_file.h"
#include "library/hf_lock.h"
#include "library/hf_safe.h"

namespace {


// Line buffer of the removal: lines of up to 1023 characters.
constexpr size_t kLineLength = 1023;

// Three values, so that a list that could not be read is not taken for one without the name;
// __add_to_file would otherwise append to it blindly.
enum class presence { found, absent, failed };

// Plain joining, which relies on the trailing '/' of dir.path. The result goes into log messages;
// the files themselves are reached through dir.fd.
std::string path_of(const qur_dir &dir, const std::string &name) { return dir.path + name; }

// Opens the file `name` of the directory with `flags`; a missing one is created (mode 0666 less
// the file mode mask), and *created says so.
hf_unique_fd open_or_create(const qur_dir &dir, const std::string &name, int flags,
                            bool *created) {
    *created = false;
    // The first try leaves out O_CREAT so that an existing file can be told from a new one.
    hf_unique_fd fd = hf_open_below_at(dir.fd, name.c_str(), flags, 0, dir.owner, true);
    if (fd || errno != ENOENT) return fd;
    // O_EXCL makes this fail if the name appeared since the first try, so *created is true only
    // for a file made here. With a mask of 022 the mode becomes 0644.
    fd = hf_open_below_at(dir.fd, name.c_str(), flags | O_CREAT | O_EXCL,
                          0666 & ~hf_current_umask(), dir.owner);
    *created = static_cast<bool>(fd);
    return fd;
}

// The whole-file write lock, waited for a bounded time: the lists are the user's, and so is any
// lock on them.
bool lock_within_bounds(int fd) {
    // The zeroed l_start and l_len, counted from SEEK_SET, cover the file from its first byte to
    // its end, however far it grows.
    struct flock request {};
    request.l_type = F_WRLCK;
    request.l_whence = SEEK_SET;
    hf_lock_budget budget(QV_USER_EDIT_LOCK_WAIT_MS);
    // F_SETLK returns at once on a conflict, which leaves the waiting to the helper and its
    // budget. Such a lock belongs to the process and is dropped when any descriptor of the file is
    // closed, so do not call code that opens and closes the same file while the lock is needed.
    return hf_lock_within(fd, F_SETLK, &request, &budget);
}

// False (logged) when the list behind `fd` is larger than a name list may be: an edit would have
// to read all of it, and a cut one would lose its tail.
bool within_cap(int fd, const std::string &path) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        HF_LOG_ERROR("Failed to stat [%s]: %s", path.c_str(), strerror(errno));
        return false;
    }
    // A list of exactly the maximum size still passes; one byte more is refused.
    if (st.st_size > static_cast<off_t>(QV_NAME_LIST_MAX)) {
        HF_LOG_ERROR("[%s] is larger than %zu bytes: %s", path.c_str(), QV_NAME_LIST_MAX,
                     QV_EDIT_TOO_LARGE);
        return false;
    }
    return true;
}

// Gives a file this run created the owner and group of its directory.
bool __set_file_ownership(const qur_dir &dir, int fd, bool created) {
    // A file that was already there keeps its owner and group, whatever they are.
    if (!created) return true;
    struct stat dir_st {};
    struct stat file_st {};
    if (fstat(dir.fd, &dir_st) != 0 || fstat(fd, &file_st) != 0) {
        HF_LOG_ERROR("Failed to stat [%s]: %s", dir.path, strerror(errno));
        return false;
    }
    // The call is skipped when both ids already match, so the common case does not depend on being
    // allowed to change ownership.
    if ((file_st.st_uid != dir_st.st_uid || file_st.st_gid != dir_st.st_gid) &&
        fchown(fd, dir_st.st_uid, dir_st.st_gid) != 0) {
        HF_LOG_ERROR("Failed to change ownership of file: %s", strerror(errno));
        return false;
    }
    return true;
}

presence __check_file(const qur_dir &dir, const std::string &name, const char *target) {
    const std::string path = path_of(dir, name);
    hf_unique_fd fd = hf_open_below_at(dir.fd, name.c_str(), O_RDONLY, 0, dir.owner, true);
    // A missing list is an ordinary answer. Any other open failure falls through with no data and
    // is reported as failed below.
    if (!fd && errno == ENOENT) {
        HF_LOG_DEBUG("[%s] does not exist, hence [%s] is not inside it", path.c_str(), target);
        return presence::absent;
    }
    if (fd && !within_cap(fd.get(), path)) return presence::failed;
    size_t length = 0;
    hf_unique_malloc<char> data(fd ? hf_fd_get_contents_ex(fd.get(), &length) : nullptr);
    if (!data) {
        HF_LOG_ERROR("Failed to get the contents of [%s]", path.c_str());
        return presence::failed;
    }
    std::string_view rest(data.get(), length);
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        // For a last line without a line feed, `end` is npos and substr takes all that is left.
        // This matters because __add_to_file leaves its entry unterminated: in "a\nb" the first
        // pass compares "a", the second compares "b" and finds it.
        if (rest.substr(0, end) == target) {
            HF_LOG_DEBUG("Found [%s] in [%s]", target, path.c_str());
            return presence::found;
        }
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return presence::absent;
}

// Adding a name that is already listed succeeds without touching the file, so repeating an
// operation does not pile up duplicates.
bool __add_to_file(const qur_dir &dir, const std::string &name, const char *target) {
    switch (__check_file(dir, name, target)) {
    case presence::found: return true;
    case presence::failed: return false;
    case presence::absent: break;
    }
    const std::string path = path_of(dir, name);
    bool created = false;
    // Read access is needed as well as write access, because the last byte is read back below.
    hf_unique_fd fd = open_or_create(dir, name, O_RDWR, &created);
    if (!fd || !lock_within_bounds(fd.get())) {
        HF_LOG_ERROR("Failed to open [%s]: %s", path.c_str(), strerror(errno));
        return false;
    }
    // Done before anything is written, so a failure here adds no entry.
    if (!__set_file_ownership(dir, fd.get(), created)) {
        HF_LOG_ERROR("Failed to set [%s] ownership", path.c_str());
        return false;
    }
    const off_t size = hf_filesize(fd.get());
    if (size < 0 || !hf_seek(fd.get(), 0, SEEK_END)) {
        HF_LOG_ERROR("Failed to seek to the end of [%s]", path.c_str());
        return false;
    }
    // An empty file has no last character, and seeking to one byte before its end would fail.
    if (size > 0) {
        char last = '\0';
        if (!hf_seek(fd.get(), -1, SEEK_END)) {
            HF_LOG_ERROR("Failed to seek to the last character of [%s]", path.c_str());
            return false;
        }
        if (!hf_read(fd.get(), &last, 1)) {
            HF_LOG_ERROR("Failed to read the last character of [%s]", path.c_str());
            return false;
        }
        // Reading that one byte moved the offset back to the end, so this write and the next one
        // append. Adding "b" to "a" or to "a\n" gives "a\nb" in both cases; without the check the
        // first would become "ab".
        if (last != '\n' && !hf_write(fd.get(), "\n", 1)) {
            HF_LOG_ERROR("Failed to append newline to [%s]: %s", path.c_str(), strerror(errno));
            return false;
        }
    }
    if (!hf_write(fd.get(), target, strlen(target))) {
        HF_LOG_ERROR("Failed to write to [%s]: %s", path.c_str(), strerror(errno));
        return false;
    }
    return true;
}

// Rewrites the list without the target. A list that does not exist yet is no error: it is opened
// as a new empty file, the target is not found, and the call succeeds.
bool __remove_from_file(const qur_dir &dir, const std::string &name, const char *target) {
    const std::string path = path_of(dir, name);
    bool created = false;
    hf_unique_fd list = open_or_create(dir, name, O_RDONLY, &created);
    if (!list) {
        HF_LOG_ERROR("Failed to open [%s]: %s", path.c_str(), strerror(errno));
        return false;
    }
    if (!within_cap(list.get(), path)) return false;
    const std::string temp_name = name + ".tmp";
    const std::string temp_path = path_of(dir, temp_name);
    hf_unique_fd temp = open_or_create(dir, temp_name, O_WRONLY, &created);
    // Truncation waits for the lock, since another run may still be filling the same temporary
    // file; O_TRUNC in the open would cut that short. For the same reason this exit does not
    // unlink the file.
    if (!temp || !lock_within_bounds(temp.get()) || ftruncate(temp.get(), 0) != 0) {
        HF_LOG_ERROR("Failed to open [%s]: %s", temp_path.c_str(), strerror(errno));
        return false;
    }
    // Needed on every later exit except the one after a successful rename. Call it after logging,
    // because unlinkat may change errno.
    auto drop_temp = [&] { unlinkat(dir.fd, temp_name.c_str(), 0); };
    if (!__set_file_ownership(dir, temp.get(), created)) {
        HF_LOG_ERROR("Failed to set [%s] ownership", temp_path.c_str());
        drop_temp();
        return false;
    }
    bool found = false;
    char line[kLineLength + 1];
    for (;;) {
        // Clearing the whole buffer keeps remains of a longer earlier line out of the comparison.
        // The reader is given one byte less than the buffer holds, which leaves room for the final
        // NUL.
        memset(line, 0, sizeof line);
        if (!hf_readline(list.get(), line, kLineLength)) break;
        if (strcmp(line, target) == 0) {
            HF_LOG_DEBUG("Found [%s] in [%s]", target, path.c_str());
            found = true;
            // The loop goes on after a match, so every occurrence is dropped: removing "a" from
            // "a\nb\na" leaves "b\n".
            continue;
        }
        const std::string kept = std::string(line) + "\n";
        if (!hf_write(temp.get(), kept.data(), kept.size())) {
            HF_LOG_ERROR("Failed to write to [%s]: %s", temp_path.c_str(), strerror(errno));
            drop_temp();
            return false;
        }
    }
    // With nothing to remove, the original list stays in place untouched, and the call still
    // counts as a success.
    if (!found) {
        drop_temp();
        return true;
    }
    // The data is flushed before the rename so that a crash cannot leave the list's name on
    // unwritten contents. The rename replaces the list in one step: a reader opening it gets
    // either the old or the new list, not a partial one.
    if (fsync(temp.get()) != 0 ||
        renameat(dir.fd, temp_name.c_str(), dir.fd, name.c_str()) != 0) {
        HF_LOG_ERROR("Failed to move [%s] to [%s]: %s", temp_path.c_str(), path.c_str(),
                     strerror(errno));
        drop_temp();
        return false;
    }
    return true;
}

}  // namespace

// The results are string literals, so callers must not free them. A type of 1 with kind 3 gives
// "rules.flagonly"; kind 2 matches nothing and gives null.
const char *__build_file(int32_t type, int kind) {
    if (type == QUR_TYPE_SPAMRULE && kind == QUR_KIND_ENABLED) return "rules.enabled";
    if (type == QUR_TYPE_SPAMRULE && kind == QUR_KIND_FLAGONLY) return "rules.flagonly";
    if (type == QUR_TYPE_IP_REPUTATION_LIST && kind == QUR_KIND_ENABLED) return "qbl.enabled";
    if (type == QUR_TYPE_IP_REPUTATION_LIST && kind == QUR_KIND_FLAGONLY) return "qbl.flagonly";
    return nullptr;
}

// The add comes first, so if it fails the flag-only list is still as it was. For a target in both
// lists the add finds it and writes nothing, and the removal then leaves it in the enabled list
// alone.
bool enable_setting(const qur_dir *dir, const rule_setting *setting) {
    const char *enabled = __build_file(setting->type, QUR_KIND_ENABLED);
    if (enabled == nullptr || !__add_to_file(*dir, enabled, setting->target)) {
        HF_LOG_ERROR("Failed to add [%s] to [%s]", setting->target,
                     path_of(*dir, enabled != nullptr ? enabled : "").c_str());
        return false;
    }
    const char *flagonly = __build_file(setting->type, QUR_KIND_FLAGONLY);
    if (flagonly == nullptr) {
        HF_LOG_DEBUG("Failed to build path to flagonly file but that's OK");
    } else if (!__remove_from_file(*dir, flagonly, setting->target)) {
        HF_LOG_DEBUG("Failed to remove [%s] from [%s] but that's OK", setting->target,
                     path_of(*dir, flagonly).c_str());
    }
    return true;
}

namespace {

// The flag-only and the enabled list of the setting's type, in that order; false (logged) when
// the type has none.
bool both_lists(const rule_setting &setting, const char *lists[2]) {
    // The order of the two entries is the order in which the callers edit the lists. Both names
    // are settled before the first edit, so an unsupported type changes no file.
    lists[0] = __build_file(setting.type, QUR_KIND_FLAGONLY);
    lists[1] = __build_file(setting.type, QUR_KIND_ENABLED);
    if (lists[0] == nullptr) HF_LOG_ERROR("Failed to build path to flagonly file");
    else if (lists[1] == nullptr) HF_LOG_ERROR("Failed to build path to enabled file");
    return lists[0] != nullptr && lists[1] != nullptr;
}

}  // namespace

// A target in both lists goes from flag only to enabled to disabled. If the second removal fails,
// the first is not undone; running the operation again is harmless, because removing a name that
// is not listed succeeds.
bool disable_setting(const qur_dir *dir, const rule_setting *setting) {
    const char *lists[2];
    if (!both_lists(*setting, lists)) return false;
    for (const char *name : lists) {
        if (!__remove_from_file(*dir, name, setting->target)) {
            HF_LOG_ERROR("Failed to remove [%s] from [%s]", setting->target,
                         path_of(*dir, name).c_str());
            return false;
        }
    }
    return true;
}

// For an enabled target the first add already puts it in both lists, and the second finds it
// present and writes nothing. A retry after a partial failure likewise skips the list that already
// has it.
bool flagonly_setting(const qur_dir *dir, const rule_setting *setting) {
    const char *lists[2];
    if (!both_lists(*setting, lists)) return false;
    for (const char *name : lists) {
        if (!__add_to_file(*dir, name, setting->target)) {
            HF_LOG_ERROR("Failed to add [%s] to [%s]", setting->target, path_of(*dir, name).c_str());
            return false;
        }
    }
    return true;
}
