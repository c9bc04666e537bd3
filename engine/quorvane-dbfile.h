// The common way to open a Berkeley DB file of the product's database directory
// "/etc/quorvane/db/" (below the installation root), such as the domain protection database.
//
// The directory is the product's own and trusted; `name` is the caller's fixed file name.
// The handle returned belongs to the caller, who closes and frees it with hf_dbf_destroy.
// Failures are logged once (a missing name with the text for EINVAL, an open failure with the
// database library's text) and give NULL; a missing file opened without DB_CREATE gives NULL
// without a message.
#pragma once

#include <cstdint>

#include "library/hf_dbfile.h"

// The database directory, as it stands before the installation root is put in front of it.
inline constexpr const char QV_DB_DIR[] = "/etc/quorvane/db/";

// Opens the B-tree database "/etc/quorvane/db/<name>" with the Berkeley DB open `flags`
// (DB_CREATE, DB_RDONLY ...). A database it creates gets the mode 0644 (before the file mode
// mask). Without DB_CREATE only an existing regular file is opened.
hf_dbf *hf_get_db_handle(const char *name, uint32_t flags);
