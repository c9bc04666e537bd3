// The two helpers every write into a hosting user's tree and every replacement of a shared file
// goes through, and the one remover of trees that came from outside; nobody re-implements them
// inline.
//
// hf_open_below: hosting users own their ~/quorvane/ trees, so a process running as root or as
// the service account opens nothing there through a path that may hold a symbolic link. It walks
// from a trusted directory (the user's home, as the account database gives it) one component at a
// time with O_NOFOLLOW, creates a missing file with O_EXCL, and accepts an existing file only when
// it is a regular file with no second link (a count of 0 is accepted: the file was replaced by a
// rename after it was opened), owned by the expected user, the service account or the calling
// process itself. Every directory on the way, and a directory asked for, must be a directory with
// such an owner as well, which the process may search. The base and the directories on the way
// are opened as paths (O_PATH), which needs only search permission: on hosting servers homes are
// mode 0711, which others may pass through but not list, so the service account reaches a user's
// tree without being able to read the home.
//
// hf_atomic_file: a file that others read without a lock is replaced whole. The new content goes
// into an exclusive temporary file in the same directory; every write is checked; commit()
// fsyncs and renames it over the old file. An uncommitted temporary file is removed.
//
// hf_remove_tree_at: a directory tree that came from outside (unpacked from an archive) may be of
// any depth and hold anything: it is removed one level at a time with a bounded number of
// descriptors, entering directories without following links and unlinking everything else.
//
// The first two log the reason of a failure once and leave errno set; the remover logs nothing
// and says where it stopped, for its caller to report. The system has no threads: the
// service account's user ID is looked up once and kept for the life of the process.
#pragma once

#include <sys/types.h>

#include <string>

#include "library/hf_fd.h"

// Opens `relpath` (relative, '/'-separated, without empty, "." or ".." components) below the
// directory `base`. `flags` are open(2) flags; O_CREAT creates a missing final file exclusively
// with exactly `mode`; O_DIRECTORY asks for a directory, which with O_PATH is opened as a path
// for *_at calls only (fstat, openat, renameat, unlinkat: not for reading its entries, locking or
// changing its owner), and needs only search permission. An existing file is opened without
// waiting for the writer of a named pipe. An empty owner on failure. With `quiet_absent` (for
// readers to whom a missing file holds nothing), a path that does not exist, or whose final
// component is of another type, fails without a log line and with errno ENOENT; a link, a hard
// link, a wrong owner or a directory that cannot be searched is still reported. With `reason`,
// nothing is logged: the text of what would have been reported goes there, for a caller that
// reports the failure once in its own words.
hf_unique_fd hf_open_below(const char *base, const char *relpath, int flags, mode_t mode,
                           uid_t owner, bool quiet_absent = false,
                           std::string *reason = nullptr);
// The same below an open directory descriptor (which may itself be an O_PATH descriptor).
hf_unique_fd hf_open_below_at(int dirfd, const char *relpath, int flags, mode_t mode, uid_t owner,
                              bool quiet_absent = false, std::string *reason = nullptr);

// Walks to the directory that holds the last component of `path` (absolute, or relative to the
// working directory), for a path that anyone may have named (a home from the domain database, an
// upload), whose last component the caller then opens or inspects itself, without following a
// link. Each directory is opened as a path (O_PATH: search permission is enough). A symbolic link
// on the way is followed only where it lies in a directory that root alone can change (root's,
// writable by nobody else), so that a server's own links (a /home that links elsewhere) work and
// nobody else's do. Empty and "." components are passed over. *name receives the last component
// ("." when there is none). Nothing is logged: an empty descriptor with errno set (ELOOP for a
// link that is not followed), for the caller to report.
hf_unique_fd hf_walk_to_parent(const char *path, std::string *name);
// Why an openat of `name` below `dir` with O_NOFOLLOW failed: ELOOP for a symbolic link (also
// where O_DIRECTORY made the kernel report ENOTDIR), else `err`.
int hf_nofollow_error(int dir, const char *name, int err);

// The user ID of the service account "quorvane", or (uid_t)-1 when it does not exist.
uid_t hf_service_uid();

// Creates a new, empty temporary file for `name` (one path component) in the open directory
// `dirfd`: "." + name + "." + a random suffix, made exclusively without following links, with
// exactly `mode`. Its name goes to *temp_name. The caller renames or removes it.
hf_unique_fd hf_create_temp_at(int dirfd, const char *name, mode_t mode, std::string *temp_name);

class hf_atomic_file {
public:
    hf_atomic_file() = default;
    hf_atomic_file(const hf_atomic_file &) = delete;
    hf_atomic_file &operator=(const hf_atomic_file &) = delete;
    ~hf_atomic_file();

    // Starts the replacement of `path`: a temporary file beside it, with exactly `mode`.
    bool open(const char *path, mode_t mode);
    // The same for `name` inside the open directory `dirfd` (which the object duplicates).
    bool open_at(int dirfd, const char *name, mode_t mode);

    int fd() const { return file_.get(); }
    // The temporary file's name in the target's directory ("" when none is open).
    const std::string &temp_name() const { return temp_name_; }
    // Writes all of `data`; false (and the replacement is spoiled) on any failure.
    bool write(const void *data, size_t length);
    // Flushes the temporary file to disk and renames it over the target.
    bool commit();
    // Drops the temporary file; the target stays as it was.
    void abandon();

private:
    hf_unique_fd dir_;
    hf_unique_fd file_;
    std::string temp_name_;
    std::string name_;
    bool failed_ = false;
};

// Replaces `path` whole with `length` bytes of `data`, with exactly `mode`.
bool hf_replace_file(const char *path, const void *data, size_t length, mode_t mode);

// The step at which hf_remove_tree_at stopped.
enum class hf_remove_step {
    open_dir,     // a directory could not be opened, listed or gone back up to
    remove_file,  // an entry that is not a directory could not be removed
    remove_dir,   // an emptied directory could not be removed
};

// Where and why hf_remove_tree_at stopped.
struct hf_remove_failure {
    hf_remove_step step = hf_remove_step::open_dir;
    std::string path;  // the entry, relative to the parent: the tree's name, then the names below
    int error = 0;     // the system's error
};

// Removes the directory `name` (one path component) of the open directory `parent` with
// everything in it, at any depth, holding at most three descriptors of its own at a time: each
// directory is listed once, whatever is not a directory unlinked, and the directories below are
// entered one after the other with O_NOFOLLOW. The walk goes back up through "..", which must be
// the directory it came down from (else ESTALE), and removes the emptied directory there. Nothing
// is followed, so nothing outside the tree is touched. The first failure ends the walk, and what
// was removed so far stays removed: false with errno set and, with `failure`, where and why.
// Nothing is logged.
bool hf_remove_tree_at(int parent, const char *name, hf_remove_failure *failure = nullptr);
