// A small handle on one Berkeley DB file whose keys are NUL-terminated strings.
//
// hf_dbf remembers the path and the open parameters (access method, open flags, duplicate keys,
// creation mode), which the caller may set in the record between hf_dbf_init and hf_dbf_open.
// Keys are always stored and looked up with their terminating NUL (length = strlen + 1); values
// are the caller's bytes with the caller's length. The handle takes no lock of its own: writers
// of a shared database serialise through a separate lock file.
//
// Ownership: the record owns its copy of the path and the database handle; hf_dbf_destroy frees
// both. hf_dbf_get hands out a new malloc'd buffer that the caller frees. The bytes that
// hf_dbf_walk shows are the database library's and valid only during the visit.
//
// Failures are logged once (bad arguments with the text for EINVAL, database failures with
// db_strerror's text) and reported as false or NULL; a handle stays usable after a failed data
// operation, and a failed open leaves it closed.
#pragma once

#include <db.h>

#include <cstdint>
#include <functional>
#include <string_view>

struct hf_dbf {
    DB *db;          // NULL while closed
    char *path;      // the handle's own copy
    int32_t type;    // access method for open; DB_BTREE after hf_dbf_init
    uint32_t flags;  // open flags (DB_CREATE, DB_RDONLY ...); 0 after hf_dbf_init
    bool dup;        // allow duplicate keys (DB_DUP)
    int32_t mode;    // file mode of a created database; 0 = the library's default
};

// A new closed handle for `path` (copied); NULL for a NULL or empty path or without memory.
hf_dbf *hf_dbf_init(const char *path);
// Opens the database, closing it first when it is open already.
bool hf_dbf_open(hf_dbf *handle);
// Closes the database when it is open. The handle is closed afterwards whatever the database
// library answers; false (and a logged reason) when its close reported a failure.
bool hf_dbf_close(hf_dbf *handle);
// Closes and frees the handle held by *handle and sets the variable to NULL.
void hf_dbf_destroy(hf_dbf **handle);
bool hf_dbf_is_open(const hf_dbf *handle);

// Looks `key` up. Found: *value receives a new buffer holding the stored bytes followed by one
// NUL byte (not counted in *length), the buffer it held before is freed, *length is the stored
// length; true. Not found or on error: false and both outputs unchanged.
bool hf_dbf_get(hf_dbf *handle, const char *key, char **value, int32_t *length);
bool hf_dbf_exists(hf_dbf *handle, const char *key);
// Stores key -> `length` bytes of `value`, replacing an existing value (or adding a duplicate
// when dup is set). With `must_exist`, a key that is not present yet is not stored (false).
bool hf_dbf_put(hf_dbf *handle, const char *key, const void *value, int32_t length,
                bool must_exist);
// Deletes the key; a key that is not present counts as removed.
bool hf_dbf_remove(hf_dbf *handle, const char *key);

// Receives one record of a walk: the stored key and value bytes as they are (a key with its NUL).
// Returns false to end the walk.
using hf_dbf_visitor = std::function<bool(std::string_view key, std::string_view value)>;
// Walks the records with a cursor, in the database's key order, from the first to the last or
// until the visitor ends the walk. False (logged, errno set) when the handle is not open, no
// cursor can be made, or the cursor fails to read a record (a damaged file), which ends the walk
// after the records visited so far.
bool hf_dbf_walk(hf_dbf *handle, const hf_dbf_visitor &visit);
