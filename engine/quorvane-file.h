// List files, name lists and control files: the engine's configuration on disk.
//
// A list file holds one entry per line, each line ended by LF; an entry's optional comment is the
// next line, a TAB and the text. Two scanners read list files: `__file_contains_line` skips empty
// lines, lines whose first non-blank character is '#' and comment lines (lines that begin with a
// TAB); `list_file_contains_line` (HELO and host-name lists) skips empty lines and comment lines
// and gives '#' no meaning. Both drop a CR before the LF and read a line in pieces of at most
// 1022 characters. Scanners take no lock and open the file anew at every call; a missing or
// unreadable file simply holds nothing.
//
// The editors replace a list file whole: the new content goes to an exclusive temporary file
// beside it, which is renamed over the old one (keeping its owner and mode), and writers of one
// list serialise on a whole-file lock of the separate lock file "<list>.hflock". A reader
// therefore sees the old or the new list, never a half-written one. The editors return NULL on
// success or a constant error text that the caller must not free.
//
// A name list is a control file of names, one per LF-separated piece, nothing trimmed or
// skipped. An integer control file holds decimal text.
//
// Entries, values and file contents are untrusted; paths are built from the caller's directory
// and a fixed file name. Returned strings and lists belong to the caller (`free`, and
// `hf_destroy_list` with `free`).
#pragma once

#include "library/hf_list.h"

// A comparator of list entries: the entry from the file first, the caller's value second;
// 0 on a match.
using hf_entry_cmp = int (*)(const char *entry, const char *value);
// Receives each line of a file.
using hf_line_callback = void (*)(const char *line);

// "dir/name" (one '/' between them) as a new heap string; NULL on a bad argument.
char *__build_path(const char *dir, const char *name);

bool __file_contains_line(const char *dir, const char *name, const char *value, hf_entry_cmp cmp);
bool list_file_contains_line(const char *dir, const char *name, const char *value,
                             hf_entry_cmp cmp);

// The comparator of pattern lists: case-insensitive equality, or with '*' in the entry a
// wildcard match of the whole value.
int __wildcardmatch(const char *entry, const char *value);
// 0 when the case-insensitive pattern matches the text.
int __regexmatch(const char *pattern, const char *text);
// 0 when the text begins with the prefix (case-sensitive).
int __startswith(const char *text, const char *prefix);

// Calls the callback with every line of the file, trailing CR and LF removed, nothing skipped.
bool hf_iterate_file(const char *dir, const char *name, hf_line_callback callback);

// Without a comment adds the entry; with one sets the comment of an existing entry. Entries and
// comments holding a CR or LF are refused.
const char *hf_add_entry_ex(const char *dir, const char *name, const char *entry,
                            const char *comment, hf_entry_cmp cmp, bool check_opposite);
// Deletes the entry and its comment line, or with comment_only only the comment line.
const char *hf_del_entry(const char *dir, const char *name, const char *entry, bool comment_only,
                         hf_entry_cmp cmp);
// 0 when the opposite list of `name` in dir holds the entry; 1 when it does not or `name` has no
// opposite; -1 when the opposite's path cannot be built.
int __check_opposite_list(const char *dir, const char *name, const char *entry, hf_entry_cmp cmp);

// The file as a name list; NULL when missing, empty or unreadable.
hf_list *hf_file_to_list(const char *dir, const char *name);
// The file's decimal value; 0 when missing or unreadable.
int hf_file_to_int(const char *dir, const char *name);
