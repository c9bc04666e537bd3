// Ownership helpers: changes of owner, group and mode, and the creation of directories and files
// with a given owner, group and mode, for programs that run either as root or as the service
// account. Each change is attempted only when the system would allow it (below); otherwise a
// clear reason is logged.
//
// Permission rules, checked against the effective user:
//   - owner and group: root, or the target user itself when it belongs to the target group (an
//     account that cannot be looked up lets the change be tried);
//   - mode: root or the file's owner.
//
// Links: the paths may lie in directories that other accounts can write. A path's last component
// is never followed when it is a symbolic link (such a path is refused with the text for ELOOP),
// and every change is made on the descriptor of the file that was opened and checked, so a link
// swapped in between the check and the change cannot redirect it. Directories along the way are
// the caller's to trust. Files are created or truncated only when they are (or become) regular
// files; a named pipe in the way is refused at once instead of waiting for a reader.
//
// Results: true on success. Every failure is logged once through the error log with the reason
// (a missing argument with the text for EINVAL); errno is not meaningful afterwards.
#pragma once

#include <sys/types.h>

// 1 when `gid` is the primary or a supplementary group of `uid`, 0 when not, 255 when the user
// cannot be looked up or memory runs out.
int hf_uid_in_group(uid_t uid, gid_t gid);

bool hf_chown(const char *path, uid_t uid, gid_t gid);
bool hf_chmod(const char *path, mode_t mode);
// hf_chown, then hf_chmod (not tried when the first fails), on the same opened file.
bool hf_chownmod(const char *path, uid_t uid, gid_t gid, mode_t mode);

// The same on a descriptor the caller opened (O_PATH descriptors included); `path` only names
// the file in messages.
bool hf_fchown(int fd, const char *path, uid_t uid, gid_t gid);
bool hf_fchmod(int fd, const char *path, mode_t mode);
bool hf_fchownmod(int fd, const char *path, uid_t uid, gid_t gid, mode_t mode);

// Creates the directory when it does not exist (`mode` less the umask), then applies owner, group
// and the full `mode`, also to a directory that already existed. Anything else in the way (a
// file, a link) is refused.
bool hf_make_path(const char *path, uid_t uid, gid_t gid, mode_t mode);
// hf_make_path for every missing directory along `path`, then for `path` itself.
bool hf_make_full_path(const char *path, uid_t uid, gid_t gid, mode_t mode);

// Creates or truncates the regular file, then applies `mode` (hf_touch) or owner, group and
// `mode` (hf_make_file).
bool hf_touch(const char *path, mode_t mode);
bool hf_make_file(const char *path, uid_t uid, gid_t gid, mode_t mode);
