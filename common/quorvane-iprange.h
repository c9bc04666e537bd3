// IP range files: the binary white and black lists of IPv4 address ranges ("ip_whitelist.range",
// "ip_blacklist.range", "ip_auth_whitelist.range"), at the administrator level in
// "/etc/quorvane/" and at a hosting user's level in the user's `quorvane/` directory.
//
// Format (little-endian integers, no padding): the 16-byte `ipr_file_header` (u64 signature
// 0x66D76C80A937D3EA, u8 version 1 or 2, 3 reserved zero bytes, u32 count), then `count`
// records. A version-2 record (`ipr_record`) is 264 bytes: u32 low, u32 high, a 256-byte
// NUL-terminated comment; a version-1 record is the 8 bytes of the two ends. Addresses are in
// network byte order. A valid range has high >= low within one /16; 0.0.0.0 and 255.255.255.255
// are never range ends nor addresses to test. Writers produce version 2 only; version-1 files are
// read, and must be converted before they can be changed.
//
// The files are untrusted input (a user writes their own level): every record is bounded by the
// file, a damaged header or record never lists an address, comments are cut at 255 characters.
// Lookups read the file anew at every call, without a lock; the records in one read (a file over
// the designed whole-file limit of 100 MiB in reads of that size), never more than the file holds.
//
// Writers hold an open-file-description write lock on the range file itself, do every read and
// write of the edit through that one descriptor, and, once they hold it, make sure the file they
// locked is still the one at the path (another writer may have replaced it meanwhile) or start
// again on the new one. In a hosting user's tree (the _at forms) the user may hold that lock for
// ever and make the file as large as they like: an edit waits for the lock at most
// QV_USER_EDIT_LOCK_WAIT_MS and refuses a file over QV_USER_RANGE_CAP (qv_list_reader.h), with the
// texts QV_EDIT_LOCKED and QV_EDIT_TOO_LARGE, changing nothing; a lookup or a print there reads
// no more records than fit the cap, and logs once that the rest was ignored. Additions change the
// file in place (records go at 16 + count x 264); deletion and conversion write a new file under
// a unique temporary name beside it and exchange it with the old one, so a reader finds the old
// or the new file at every moment, never none.
//
// Every operation exists in two forms. The path forms take the level's directory as a prefix
// (the administrator's tree, trusted). The forms ending in _at work in a hosting user's tree:
// `dirfd` is the level's directory opened through the no-symlink helper (library/hf_safe.h), the
// file is a plain name, and every open, create, link and rename happens relative to that
// descriptor; existing files are accepted only as regular files with one link and the expected
// owner, so a link planted by the user can neither redirect a write nor a read.
//
// Writers report through a constant text in their out message (never freed by the caller):
// "Invalid arguments to add", "Error opening file", "Legacy format detected, abort", "Invalid ip
// range to add", "Entry already exists", "Error writing file", "Error traversing file", "Error
// reading file", "Out of memory error", "Error removing old backup file", "Error creating backup
// file". Other failures are error lines and false or NULL.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>

#include "library/hf_fd.h"

inline constexpr uint64_t IPR_SIGNATURE = 0x66D76C80A937D3EAull;
inline constexpr uint8_t IPR_VERSION_1 = 1;
inline constexpr uint8_t IPR_VERSION = 2;

struct ipr_file_header {
    uint64_t signature;
    uint8_t version;
    uint8_t reserved[3];
    uint32_t count;
};
static_assert(sizeof(ipr_file_header) == 16, "the header is stored as 16 bytes");

struct ipr_record {
    uint32_t low;   // network byte order
    uint32_t high;  // network byte order
    char comment[256];
};
static_assert(sizeof(ipr_record) == 264, "version-2 records are stored as 264 bytes");

struct ipr_record_v1 {
    uint32_t low;
    uint32_t high;
};
static_assert(sizeof(ipr_record_v1) == 8, "version-1 records are stored as 8 bytes");

// An open range file. `fd` is -1 when closed; `path` is owned. `dir` (owned, -1 for a read-only
// handle of the path form) and `name` locate the file for its replacement; `below` marks a file
// of a hosting user's tree, opened through the no-symlink helper with `owner`.
struct ipr_file {
    int fd;
    ipr_file_header header;
    char *path;
    int dir;
    char *name;
    bool below;
    uid_t owner;
};

// prefix + "/" (unless the prefix ends with '/') + file, as a new heap string.
char *__gen_full_path(const char *prefix, const char *file);
// True for an IPv4 address other than 0.0.0.0 and 255.255.255.255.
bool __sane_ip(const char *ip);
bool ipr_valid_file_header(const ipr_file_header *header);

// Opens the file and checks its header: read-only without a lock, or with `write` read-write
// under the lock, created when `init` is set. With `init` an empty or damaged file is started
// afresh (its old content is lost). The handle is positioned at the first record; NULL on
// failure.
ipr_file *__open_range_file(const char *prefix, const char *file, bool write, bool init);
ipr_file *__open_range_file_at(int dirfd, uid_t owner, const char *file, bool write, bool init);
void __close_range_file(ipr_file *file);
// Closes, frees and deletes the file.
void __destroy_temp_range_file(ipr_file *file);

// a >= b, comparing octet by octet (the first most significant). Level 1, 2 or 3 also requires
// the first one, two or three octets to be equal, else false.
bool qv_ip_ge(uint32_t a, uint32_t b, int level);
bool qv_valid_ip_range(const ipr_record *range);
bool qv_ip_in_range(uint32_t address, const ipr_record *range);

// True when the IP lies in a range of the file; a damaged file lists nothing.
bool file_contains_ip_range_match(const char *file, const char *ip, const char *prefix);
bool file_contains_ip_range_match_at(int dirfd, uid_t owner, const char *file, const char *ip);
// For a reader that keeps a file it has read (engine/qv_file_cache.h): the open of the lookup of
// file_contains_ip_range_match_at (empty with errno ENOENT when the file is missing or not a
// regular file), and that lookup in the whole file's bytes, with the same answer and log lines.
hf_unique_fd ipr_open_for_lookup_at(int dirfd, uid_t owner, const char *file);
bool ipr_bytes_contain_ip(std::string_view bytes, const char *file, const char *ip);

// True when the file holds a record with exactly these ends; its byte offset goes to *offset
// (when not NULL).
bool ipr_file_contains_range(const char *path, const char *low, const char *high, off_t *offset);
bool ipr_file_contains_range_at(int dirfd, uid_t owner, const char *file, const char *low,
                                const char *high, off_t *offset);

// Adds a range; with a comment (which may be empty) sets the comment of the range, adding the
// range when absent. Comments are at most 255 characters without line breaks.
bool ipr_add_range_to_file(const char *prefix, const char *file, const char *low,
                           const char *high, const char *comment, const char **msg);
bool ipr_add_range_to_file_at(int dirfd, uid_t owner, const char *file, const char *low,
                              const char *high, const char *comment, const char **msg);

// Deletes every record with exactly these ends; true also when there is none.
bool ipr_del_range_from_file(const char *prefix, const char *file, const char *low,
                             const char *high, const char **msg);
bool ipr_del_range_from_file_at(int dirfd, uid_t owner, const char *file, const char *low,
                                const char *high, const char **msg);

// Prints "low - high" and, for a non-empty comment, a TAB and the comment on the next line, per
// range, on standard output (control characters of comments become '?').
void ipr_print_file(const char *prefix, const char *file);
void ipr_print_file_at(int dirfd, uid_t owner, const char *file);

// Converts a version-1 file to version 2; true also for a version-2 file and a missing one.
bool ipr_convert_file(const char *prefix, const char *file);
bool ipr_convert_file_at(int dirfd, uid_t owner, const char *file);

// True when the IP lies in the fixed exempt /24 network of the build (QV_EXEMPT_NETWORK).
bool is_builtin_exempt_ip(const char *ip);
