/*
 * Builds the full path, rules out a missing file early, and hands over a handle only once its open
 * has succeeded.
 */
#include "engine/quorvane-dbfile.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "library/hf_clibs.h"
#include "library/hf_file.h"
#include "library/hf_root.h"

hf_dbf *hf_get_db_handle(const char *name, uint32_t flags) {
    if (name == nullptr || *name == '\0') {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    const std::string path = hf_root_path(QV_DB_DIR) + name;
    HF_LOG_DEBUG("preparing to open %s", path.c_str());
    if ((flags & DB_CREATE) == 0 && !hf_file_exists_ex(path.c_str(), HF_FTYPE_REG)) return nullptr;
    hf_dbf *handle = hf_dbf_init(path.c_str());
    if (handle == nullptr) return nullptr;
    // The open call receives nothing but the handle, so flags and mode must be stored in it first.
    handle->flags = flags;
    handle->mode = 0644;
    if (!hf_dbf_open(handle)) {
        // The caller gets NULL and could not free this handle.
        hf_dbf_destroy(&handle);
        return nullptr;
    }
    HF_LOG_DEBUG("dbfile open");
    return handle;
}
