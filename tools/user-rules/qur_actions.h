// The edits of quorvane-user-rules in one hosting user's control directory
// (~/quorvane/control/): the name lists rules.enabled and rules.flagonly (for a rule) or
// qbl.enabled and qbl.flagonly (for a block-map list). A name in both lists of a pair means flag
// only, in the enabled list alone enabled, in neither disabled.
//
// The directory is the user's and untrusted. The caller opens it without following links and
// runs these edits with the user's identity (qv_home_owner.h); every file is still opened below
// the open directory without following a link and used only as a regular file with one link and
// an accepted owner (hf_open_below_at), never waiting on a named pipe, and a file lock the user
// holds is waited for at most ten seconds. A list larger than a name list may be (64 KiB) is
// refused and left whole. Only a file this run created is given the owner and group of the
// directory. Names are compared whole.
//
// An add appends the name (after a line feed when the file does not end with one) and writes no
// line end after it; a removal writes every other line, each with a line feed, to "<list>.tmp"
// and renames that over the list. Each operation returns true on success; failures are logged.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "tools/user-rules/qur_options.h"

// A user's control directory, opened.
struct qur_dir {
    int fd;            // the open directory
    const char *path;  // its path with a trailing '/', for messages
    uid_t owner;       // the owner its files must have
};

inline constexpr int QUR_KIND_ENABLED = 1;
inline constexpr int QUR_KIND_FLAGONLY = 3;

// The file name of a (type, kind) pair, or NULL for another pair.
const char *__build_file(int32_t type, int kind);

// Adds the target to the enabled list, then removes it from the flag-only list (a failure of the
// removal is only logged).
bool enable_setting(const qur_dir *dir, const rule_setting *setting);
// Removes the target from the flag-only list, then from the enabled list.
bool disable_setting(const qur_dir *dir, const rule_setting *setting);
// Adds the target to the flag-only list, then to the enabled list.
bool flagonly_setting(const qur_dir *dir, const rule_setting *setting);
