// List files, name lists and control files: the engine's configuration on disk.
//
// Levels ("trees"). The configuration lives at two levels. The administrator level is the
// directory "/etc/quorvane" below the installation root, which belongs to root and the service
// account and is trusted. A user level is the directory "quorvane" in the home of the hosting
// user who owns the recipient's domain: that user owns it and may put anything there (links,
// hard links, named pipes, files of others), while the processes that read and edit it run as
// the service account, or as that user when root's tools work there (they become the user for
// good first). A `qv_tree` names a level: the user's home, as the account database gives it, with
// the user's ID; or no home for the administrator level.
//
// Every open of a list, of its lock file and of its temporary file goes from the level's
// directory through the no-symlink helper (hf_safe.h). A user level's directory is reached from
// the home one component at a time without following a link, and a file in a level is used only
// when it is a regular file with one link that belongs to the level's owner (the user; root at
// the administrator level), to the service account or to this process. A link, a hard link or a
// file of another owner is reported and treated as a file that cannot be opened; a missing file,
// or one of another type (a named pipe is never waited on), holds nothing. A file the editors
// create in a user's tree as root is given to that user.
//
// Every function comes in two forms:
// - The forms the design names take a directory and a file name. The directory is the caller's
//   and trusted ("/etc/quorvane/", its "control" directory, "/etc/quorvane/db"): it is opened as
//   given, the file below it as above with root as the expected owner. They serve the
//   administrator level and other trusted directories, as they always have.
// - The tree forms (suffix _in) take a `qv_tree` and a name relative to the level's directory,
//   which may pass through its subdirectories ("from_whitelist.lst", "control/rules.enabled").
//   Whatever reads or edits a hosting user's tree uses them: the rule hooks, the check runners,
//   the daemon and the tools. For the administrator level they behave as the first forms with
//   the directory "/etc/quorvane".
// Other modules that keep files of their own in a tree (IP range files, access lists) get the
// level's directory as an open descriptor from qv_tree_open_dir and the owner to expect from
// qv_tree_owner, and work relative to them (hf_open_below_at, hf_file_lock_at,
// hf_atomic_file::open_at).
//
// A list file holds one entry per line, each line ended by LF; an entry's optional comment is the
// next line, a TAB and the text. All lists are read by the one list reader
// (common/qv_list_reader.h), which drops a CR before the LF and reads a line in pieces of at most
// 1022 characters. `__file_contains_line` skips empty lines, lines whose first non-blank
// character is '#' and comment lines (lines that begin with a TAB); `list_file_contains_line`
// (HELO and host-name lists) skips empty lines and comment lines, trims blanks on both sides and
// gives '#' no meaning; `qv_file_contains_line` (subject list, common_libs.h) skips empty and '#'
// lines. Scanners take no lock and open the file anew at every call; inside a request scope
// (engine/qv_file_cache.h) the scanners and the readers of name lists and integers read each file
// once and keep what they read for the request: a list's entries are prepared once for lookups
// (engine/qv_list_index.h; the administrator's by the listener, which keeps them), and a scan's
// answer for a value is worked out once per request. In a hosting user's tree they read a list up
// to QV_USER_LIST_CAP bytes (a build setting): the rest, and a line the cap cuts, are ignored, and
// that is logged at every scan that finds no match. Inside a request the lookups in a list draw
// on its level's matching budget; once that is spent its wildcard entries, and the lines of the
// subject and attachment lists other than "matches:", count as no match, and the scan that spent
// it logs it once (qv_file_cache.h).
//
// The editors replace a list file whole: the new content goes to an exclusive temporary file
// beside it, which is renamed over the old one with the old one's owner and mode (when the owner
// cannot be kept the edit fails and the old list stays), and writers of one list serialise on a
// whole-file lock of the separate lock file "<list>.hflock". A reader therefore sees the old or
// the new list, never a half-written one. In a hosting user's tree, where the user may hold that
// lock for ever and make the list as large as they like, an editor waits for the lock at most
// QV_USER_EDIT_LOCK_WAIT_MS and refuses a list over the cap (an edit of a cut list would lose its
// tail); it then changes nothing and answers QV_EDIT_LOCKED or QV_EDIT_TOO_LARGE
// (qv_list_reader.h). The editors return NULL on success or a constant error text that the caller
// must not free.
//
// A name list is a control file of names, one per LF-separated piece, nothing trimmed or
// skipped. An integer control file holds decimal text; a value outside the range of a 32-bit int
// is refused like any other malformed value and reads as 0.
//
// Entries, values and file contents are untrusted; names are the caller's fixed file names.
// Returned strings and lists belong to the caller (`free`, and `hf_destroy_list` with `free`).
// Failures are logged once where they happen.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "common/common_libs.h"
#include "library/hf_fd.h"
#include "library/hf_list.h"

// A level of the configuration: a hosting user's tree, or the administrator's. The record only
// borrows the home, which must outlive it.
struct qv_tree {
    const char *home;  // the user's home as the account database gives it; NULL: administrator
    uid_t owner;       // the user who owns it; not used at the administrator level
};

// The administrator level.
inline constexpr qv_tree QV_ADMIN_TREE = {nullptr, 0};

// The level's directory ("<home>/quorvane", or "/etc/quorvane" below the installation root), or
// with `relpath` a directory below it ("control"), opened as a path (O_PATH) for *_at calls: the
// process needs only search permission on the home and the directories of the level, never read
// permission. An empty owner when it cannot be opened: silently, with errno ENOENT, when it does
// not exist or is not a directory; a link on the way, a directory of another owner or one that
// cannot be searched is reported (with `reason`, into that text instead of the log).
hf_unique_fd qv_tree_open_dir(const qv_tree *tree, const char *relpath = nullptr,
                              std::string *reason = nullptr);
// Whether the level's directory (or `relpath` below it) can be reached: true when it opens or
// does not exist (a level without settings is an empty level); false, with what stands in the
// way in *reason, when it is there and cannot be used. Logs nothing: the caller reports.
bool qv_tree_reachable(const qv_tree *tree, const char *relpath, std::string *reason);
// The owner that the files of the level must have: the user, or root at the administrator level
// (the service account and the calling process are accepted besides, see hf_safe.h).
uid_t qv_tree_owner(const qv_tree *tree);
// The path of `name` in the level's directory, for messages.
std::string qv_tree_path(const qv_tree *tree, const char *name);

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
// wildcard match of the whole value (engine/qv_list_index.h; no match once the matching budget
// in use is spent).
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

// The largest name list the tree form hf_file_to_list_in reads. Name lists hold a few dozen short
// names, and every connection child reads a hosting user's lists anew: a larger file is refused
// with an error line and reads as no list, so it cannot cost every child its size in memory.
inline constexpr size_t QV_NAME_LIST_MAX = 65536;
// The file's decimal value; 0 when missing, unreadable or out of range.
int hf_file_to_int(const char *dir, const char *name);

// The tree forms: the same results and messages as the forms above, for `name` in the level
// `tree`. qv_file_contains_line_in is the subject list's scan of common_libs.h.
bool __file_contains_line_in(const qv_tree *tree, const char *name, const char *value,
                             hf_entry_cmp cmp);
bool list_file_contains_line_in(const qv_tree *tree, const char *name, const char *value,
                                hf_entry_cmp cmp);
bool qv_file_contains_line_in(const qv_tree *tree, const char *name, const char *text,
                              qv_line_matcher matcher);
bool hf_iterate_file_in(const qv_tree *tree, const char *name, hf_line_callback callback);
const char *hf_add_entry_in(const qv_tree *tree, const char *name, const char *entry,
                            const char *comment, hf_entry_cmp cmp, bool check_opposite);
const char *hf_del_entry_in(const qv_tree *tree, const char *name, const char *entry,
                            bool comment_only, hf_entry_cmp cmp);
int __check_opposite_list_in(const qv_tree *tree, const char *name, const char *entry,
                             hf_entry_cmp cmp);
hf_list *hf_file_to_list_in(const qv_tree *tree, const char *name);
int hf_file_to_int_in(const qv_tree *tree, const char *name);

struct qv_file_copy;
struct qv_read_rule;
// Inside a request scope, the request's copy of `name` in the level (engine/qv_file_cache.h),
// read as the list layer reads it (or opened by `opener`, given the open directory of the file,
// the level's owner and the file's name there): whole in the administrator's tree, by `user_rule`
// in a hosting user's. The lines its reading logged are written again, as a read of the file would
// write them. NULL outside a request, and for a file that is read anew at each use.
using qv_level_opener = hf_unique_fd (*)(int dir, uid_t owner, const char *name);
qv_file_copy *qv_level_file_copy(const qv_tree *tree, const char *name, qv_read_rule user_rule,
                                 qv_level_opener opener = nullptr);

// Prepares the listener's copy of the administrator's file `name` (relative to the
// administrator's tree) for the scans the checks make of it: a list's entries by its scanner's
// rules, indexed for its comparator (engine/qv_list_index.h). Nothing for a file that is no list.
void qv_prepare_admin_copy(const char *name, qv_file_copy *copy);

// Whether `name` in the administrator's tree is an existing regular file (hf_file_exists_ex);
// inside a request, as the request's copy of the file says.
bool qv_admin_file_exists(const char *name);
