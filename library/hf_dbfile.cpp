/*
 * Keeps string-keyed records in a Berkeley DB file. A record starts closed; opening it creates a
 * library handle and stores it in db only once the open has succeeded. The data operations refuse
 * to run while db is NULL, and closing clears it again, so one record can be opened repeatedly.
 * Values read are copied out of the library's memory, except in a walk, which shows them in place.
 */
#include "library/hf_dbfile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "library/hf_clibs.h"

namespace {

// A DBT over a key string, its terminating NUL included.
DBT key_entry(const char *key) {
    // Berkeley DB expects unused DBT fields to be zero. The entry points into the caller's string,
    // which must outlive the database call; the key "ab" has size 3.
    DBT entry;
    memset(&entry, 0, sizeof entry);
    entry.data = const_cast<char *>(key);
    entry.size = static_cast<u_int32_t>(strlen(key) + 1);
    return entry;
}

bool valid_key(const char *key) { return key != nullptr && *key != '\0'; }

}  // namespace

hf_dbf *hf_dbf_init(const char *path) {
    if (path == nullptr || *path == '\0') {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    HF_LOG_DEBUG("argument %s", path);
    // The zeroed record already means closed, no flags, no duplicates and default mode, so only
    // path and type are set below. HF_CALLOC reports its own failure.
    auto *handle = static_cast<hf_dbf *>(HF_CALLOC(1, sizeof(hf_dbf)));
    if (handle == nullptr) return nullptr;
    handle->path = strdup(path);
    if (handle->path == nullptr) {
        HF_REPORT_ENOMEM();
        free(handle);
        return nullptr;
    }
    handle->type = DB_BTREE;
    return handle;
}

bool hf_dbf_is_open(const hf_dbf *handle) {
    return handle != nullptr && handle->db != nullptr && handle->path != nullptr &&
           handle->path[0] != '\0';
}

bool hf_dbf_close(hf_dbf *handle) {
    // A closed handle counts as success, so hf_dbf_destroy can call this without checking.
    if (handle == nullptr || handle->db == nullptr) return true;
    // The database handle is gone after close, whatever close answers.
    DB *db = handle->db;
    handle->db = nullptr;
    const int rc = db->close(db, 0);
    if (rc != 0) {
        HF_LOG_ERROR("%s", db_strerror(rc));
        return false;
    }
    HF_LOG_DEBUG("handle closed");
    return true;
}

void hf_dbf_destroy(hf_dbf **handle) {
    if (handle == nullptr || *handle == nullptr) return;
    hf_dbf_close(*handle);
    free((*handle)->path);
    free(*handle);
    *handle = nullptr;
}

bool hf_dbf_open(hf_dbf *handle) {
    if (handle == nullptr || handle->path == nullptr || handle->path[0] == '\0') {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (hf_dbf_is_open(handle)) {
        HF_LOG_DEBUG("closing already open connection");
        // A failed close stops the reopening, but db is NULL by then, so a further call goes
        // straight on to opening.
        if (!hf_dbf_close(handle)) {
            HF_LOG_ERRNO(EINPROGRESS);
            return false;
        }
    }
    DB *db = nullptr;
    if (db_create(&db, nullptr, 0) != 0 || db == nullptr) {
        HF_LOG_ERRNO(ENOMEM);
        return false;
    }
    // Berkeley DB accepts DB_DUP only before the database is opened.
    if (handle->dup) {
        const int rc = db->set_flags(db, DB_DUP);
        if (rc != 0) {
            HF_LOG_ERROR("%s", db_strerror(rc));
        } else {
            HF_LOG_DEBUG("duplicate keys flag set");
        }
    }
    HF_LOG_DEBUG("handle created");
    // The null arguments mean no transaction and no named database inside the file.
    const int rc = db->open(db, nullptr, handle->path, nullptr, static_cast<DBTYPE>(handle->type),
                            handle->flags, handle->mode);
    if (rc != 0) {
        HF_LOG_ERROR("%d %s", rc, db_strerror(rc));
        // A handle from db_create has to be closed even when its open failed. The record's db was
        // not set yet and stays NULL.
        db->close(db, 0);
        return false;
    }
    handle->db = db;
    HF_LOG_DEBUG("handle opened for %s", handle->path);
    return true;
}

bool hf_dbf_get(hf_dbf *handle, const char *key, char **value, int32_t *length) {
    if (!hf_dbf_is_open(handle) || !valid_key(key) || value == nullptr || length == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    DBT db_key = key_entry(key);
    // With a zeroed DBT the library returns its own memory, which the next call on the handle may
    // reuse; hence the copy below.
    DBT data;
    memset(&data, 0, sizeof data);
    const int rc = handle->db->get(handle->db, nullptr, &db_key, &data, 0);
    if (rc == DB_NOTFOUND) {
        HF_LOG_DEBUG("entry not found %s", key);
        return false;
    }
    if (rc != 0) {
        HF_LOG_ERROR("%s", db_strerror(rc));
        return false;
    }
    // The bound keeps the size within int32_t and leaves room for the extra NUL byte: at most
    // 2147483646 bytes stored, 2147483647 allocated.
    if (data.size > INT32_MAX - 1) {
        HF_LOG_ERRNO(EFBIG);
        return false;
    }
    // One byte more than stored, so a stored string without its NUL still ends in one.
    auto *copy = static_cast<char *>(HF_CALLOC(data.size + 1, 1));
    if (copy == nullptr) return false;
    // An empty value may come without a data pointer, which memcpy must not be given.
    if (data.size > 0) memcpy(copy, data.data, data.size);
    // The caller's variable must hold NULL or a malloc'd buffer on entry, since it is freed here.
    free(*value);
    *value = copy;
    *length = static_cast<int32_t>(data.size);
    return true;
}

bool hf_dbf_exists(hf_dbf *handle, const char *key) {
    HF_LOG_DEBUG("label argument [%s]", key != nullptr ? key : "(null)");
    char *value = nullptr;
    int32_t length = 0;
    // False also covers a failed lookup, not just an absent key. A found value is copied in full
    // and dropped again.
    const bool found = hf_dbf_get(handle, key, &value, &length);
    free(value);
    return found;
}

bool hf_dbf_put(hf_dbf *handle, const char *key, const void *value, int32_t length,
                bool must_exist) {
    // An empty value is refused here, although hf_dbf_get can return one that is already in the
    // file.
    if (!hf_dbf_is_open(handle) || !valid_key(key) || value == nullptr || length <= 0) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    HF_LOG_DEBUG("putting value for key %s", key);
    // The check and the store are separate database calls, so a writer's lock has to span both for
    // the answer to hold.
    if (must_exist && !hf_dbf_exists(handle, key)) {
        HF_LOG_DEBUG("must exist flag set and key does not exist");
        return false;
    }
    DBT db_key = key_entry(key);
    DBT data;
    memset(&data, 0, sizeof data);
    data.data = const_cast<void *>(value);
    data.size = static_cast<u_int32_t>(length);
    const int rc = handle->db->put(handle->db, nullptr, &db_key, &data, 0);
    if (rc != 0) {
        HF_LOG_ERROR("%s", db_strerror(rc));
        return false;
    }
    return true;
}

bool hf_dbf_remove(hf_dbf *handle, const char *key) {
    if (!hf_dbf_is_open(handle) || !valid_key(key)) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    HF_LOG_DEBUG("key argument [%s]", key);
    DBT db_key = key_entry(key);
    // With duplicate keys, this deletes all records stored under the key.
    const int rc = handle->db->del(handle->db, nullptr, &db_key, 0);
    if (rc == DB_NOTFOUND) {
        HF_LOG_DEBUG("key doesn't exist - returning true");
        return true;
    }
    if (rc != 0) {
        HF_LOG_ERROR("%s", db_strerror(rc));
        return false;
    }
    HF_LOG_DEBUG("entry removed");
    return true;
}

bool hf_dbf_walk(hf_dbf *handle, const hf_dbf_visitor &visit) {
    if (!hf_dbf_is_open(handle) || !visit) {
        HF_LOG_ERRNO(EINVAL);
        // errno is set after the log call, which could otherwise change it.
        errno = EINVAL;
        return false;
    }
    DBC *cursor = nullptr;
    const int rc = handle->db->cursor(handle->db, nullptr, &cursor, 0);
    if (rc != 0 || cursor == nullptr) {
        HF_LOG_ERROR("%s", db_strerror(rc));
        // Berkeley DB returns system errors as positive numbers and its own codes as negative
        // ones. Negative codes, and a missing cursor with rc 0, become EIO.
        errno = rc > 0 ? rc : EIO;
        return false;
    }
    DBT key;
    DBT data;
    memset(&key, 0, sizeof key);
    memset(&data, 0, sizeof data);
    int answer;
    // On a new cursor DB_NEXT yields the first record. When the visitor stops the walk, answer is
    // still 0, so the check after the loop counts it as success, like DB_NOTFOUND at the end.
    while ((answer = cursor->get(cursor, &key, &data, DB_NEXT)) == 0) {
        if (!visit(std::string_view(static_cast<const char *>(key.data), key.size),
                   std::string_view(static_cast<const char *>(data.data), data.size))) {
            break;
        }
    }
    // The cursor has to be closed before its database, so this runs on each way out of the loop
    // and before the error is judged.
    cursor->close(cursor);
    // A record the cursor cannot read ends the walk short of the last record: a failure.
    if (answer != 0 && answer != DB_NOTFOUND) {
        HF_LOG_ERROR("%s", db_strerror(answer));
        errno = answer > 0 ? answer : EIO;
        return false;
    }
    return true;
}
