// The directory archive: a directory tree packed into one plain stream and unpacked again.
//
// Format: one text header line per directory and file, depth first, each file's bytes right
// after its header, followed by one LF:
//     "--" name TAB id TAB ('D' | 'F') TAB parent-id-or-"-" TAB size-in-decimal LF
// The first entry is the packed directory itself, named ".", with parent "-". An entry's id is
// the djb2 hash of its full path as the packer saw it, printed as 32 hexadecimal digits; an entry
// names its directory by that directory's id. There is no global header or trailer. Names that
// hold a TAB or a line end cannot be carried and make the pack fail.
//
// Untrusted input: the archive. Every header line is read with bounded fields and checked
// (lengths, characters, a known parent, a size that the archive really holds); entry names are
// single path components, so nothing lands outside the target directory. Unpacking never follows
// a symbolic link: it walks from the target directory with O_NOFOLLOW, removes whatever is in the
// way of an entry without following it, and creates every entry exclusively. A body cut short by
// the end of the archive is an error.
//
// Packing reads the tree through descriptors without following links; anything other than a
// directory or a regular file (a link, a pipe, a device) ends the pack, and so does a file that
// shrinks while it is copied.
//
// Results: true on success. The first failure ends the operation; it is logged once through the
// error log. What was written or created so far stays.
#pragma once

#include <cstdint>
#include <cstdio>

inline constexpr int32_t QVA_TYPE_DIR = 1;
inline constexpr int32_t QVA_TYPE_FILE = 2;

struct qva_inode {
    char name[256];   // within its parent; "." for the root
    char id[33];      // 32 lower-case hexadecimal digits
    int32_t type;     // QVA_TYPE_DIR or QVA_TYPE_FILE
    char parent[33];  // the parent's id; empty for the root
    uint64_t size;    // bytes of a file; 0 for a directory
};

// Writes the directory `path` as the entry `name` below the parent `parent_id` (NULL or "" for
// the root), with everything below it.
bool qva_pack(const char *path, const char *name, const char *parent_id, FILE *out);
// Recreates the tree of `archive` (read from its start) below the existing directory `target`.
bool qva_unpack(const char *target, FILE *archive);
// The directories that unpacking has opened so far in this process: a diagnostic figure with
// which tests show what an unpack costs, without a clock.
uint64_t qva_unpack_dir_opens();

// The id of `path` into `id`; false only without a path.
bool djb_generate_hash(const char *path, char id[33]);
// Writes one header line.
bool write_inode_header(const qva_inode *inode, FILE *out);
// Copies up to `count` bytes in blocks of at most 256 bytes, stopping early at the end of `in`.
// False on a read or write error; the number of bytes copied goes to *copied (may be NULL).
bool block_archive(FILE *in, FILE *out, uint64_t count, uint64_t *copied);
