/*
 * Opens, replaces and deletes files relative to directory descriptors, so that later steps act on
 * the directory already reached and not on a path looked up again. Opening below a base walks the
 * components one by one and checks each descriptor it obtains. Replacing fills a temporary file in
 * the target's directory and renames it over the target, so open, write and commit must come in
 * that order. Tree removal climbs down and up with a stack of levels. Failures reach the caller
 * through errno, which is therefore saved around logging and cleanup calls.
 */
#include "library/hf_safe.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "library/hf_clibs.h"

namespace {

// Splits "a/b/c" into its components; false for an absolute path or an empty, "." or ".." part.
bool valid_components(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    size_t start = 0;
    // The bound is <= so that a trailing slash is caught: for "a/" the second round starts at 2,
    // the size, finds an empty part and returns false. For "a/b" start ends at 4, past the size of
    // 3, and the loop stops.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

bool owner_allowed(uid_t file_owner, uid_t owner) {
    // Three owners pass: the one the caller names, the effective user and the service account. The
    // test against -1 keeps a missing service account from matching a file whose owner reads as
    // -1.
    return file_owner == owner || file_owner == geteuid() ||
           (hf_service_uid() != static_cast<uid_t>(-1) && file_owner == hf_service_uid());
}

// Where the failures of an open go: the error log, or the caller's text when it asked for one
// (it then reports the failure itself, once).
class reporter {
public:
    explicit reporter(std::string *reason) : reason_(reason) {}

    // The implicit object counts as argument 1, so the format is argument 4 and its values start
    // at 5. Text beyond 511 characters is cut off.
    [[gnu::format(printf, 4, 5)]] void operator()(const char *function, int line,
                                                  const char *format, ...) const {
        char text[512];
        va_list args;
        va_start(args, format);
        vsnprintf(text, sizeof text, format, args);
        va_end(args);
        if (reason_ != nullptr) {
            *reason_ = text;
        } else {
            hf_log_error(function, __FILE_NAME__, line, "%s", text);
        }
    }

private:
    // Borrowed, may be null; the string must outlive the reporter.
    std::string *reason_;
};

// A macro, so that __func__ and __LINE__ name the place of the failure and not the reporter.
#define REPORT(report, ...) (report)(__func__, __LINE__, __VA_ARGS__)

// Checks an opened component: a directory when `want_directory`, else a regular file with one
// link; either with an accepted owner. A directory must also be one this process may search: an
// O_PATH open does not ask for it, and nothing below the directory could be opened. With
// `quiet_absent`, one of another type fails silently with ENOENT.
bool check_opened(int fd, const char *shown, bool want_directory, uid_t owner, bool quiet_absent,
                  const reporter &report) {
    // The checks use fstat on the open descriptor, so they describe the very object the caller
    // will go on using, even if its name is given to another file meanwhile.
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        const int err = errno;
        REPORT(report, "Failed to stat [%s]: %s", shown, strerror(err));
        errno = err;
        return false;
    }
    if (want_directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
        // Only a wrong type counts as absent here. Extra links and a foreign owner are reported
        // with EPERM even when quiet_absent is set.
        if (quiet_absent) {
            errno = ENOENT;
            return false;
        }
        REPORT(report, "[%s] is not a %s", shown, want_directory ? "directory" : "regular file");
        errno = EPERM;
        return false;
    }
    // A count of 0 is no hard link: a rename replaced the file just after it was opened.
    if (!want_directory && st.st_nlink > 1) {
        REPORT(report, "[%s] has %lu links", shown, static_cast<unsigned long>(st.st_nlink));
        errno = EPERM;
        return false;
    }
    // Tested for directories as well, since the owner of a directory on the way can exchange
    // whatever lies below it.
    if (!owner_allowed(st.st_uid, owner)) {
        REPORT(report, "[%s] belongs to UID %d", shown, static_cast<int>(st.st_uid));
        errno = EPERM;
        return false;
    }
    if (want_directory) {
        // A lookup of "." in the directory asks the kernel what every open below it will ask.
        const hf_unique_fd searched(openat(fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!searched) {
            const int err = errno;
            REPORT(report, "[%s] cannot be searched: %s", shown, strerror(err));
            errno = err;
            return false;
        }
    }
    return true;
}

std::string random_suffix() {
    static constexpr char kAlphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[8];
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        // The name only has to be unused; O_EXCL makes sure it is.
        const unsigned long mix = static_cast<unsigned long>(getpid()) ^
                                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&bytes));
        memcpy(bytes, &mix, sizeof bytes);
    }
    std::string suffix;
    // sizeof counts the terminating NUL, so the divisor is 62 and the NUL is never picked. A byte
    // of 200 gives index 200 % 62 = 14, the letter 'o'.
    for (unsigned char b : bytes) suffix.push_back(kAlphabet[b % (sizeof kAlphabet - 1)]);
    return suffix;
}

// One directory of the tree hf_remove_tree_at is removing, from the top down to where it is.
struct tree_level {
    std::string name;  // in the level above (the tree's name for the top)
    // Device and inode together identify the directory; hf_remove_tree_at compares them when it
    // comes back up through "..".
    dev_t dev;
    ino_t ino;
    std::vector<std::string> subdirs;  // its directories still to be entered
};

// Lists the open directory `dir` once: unlinks every entry that is not a directory and keeps the
// names of the directories in *subdirs. On failure the entry it stopped at (none: the listing
// itself) goes to *entry, the step to *step and the system's error to *error.
bool clear_level(int dir, std::vector<std::string> *subdirs, std::string *entry,
                 hf_remove_step *step, int *error) {
    *step = hf_remove_step::open_dir;
    // closedir will close the descriptor it was given, so the listing works on a duplicate and
    // `dir` stays open for the unlinkat calls and for the caller. The duplicate shares its read
    // position with `dir`, which is why a descriptor is good for one listing.
    hf_unique_fd listing_fd(fcntl(dir, F_DUPFD_CLOEXEC, 0));
    std::unique_ptr<DIR, int (*)(DIR *)> listing(
        listing_fd ? fdopendir(listing_fd.get()) : nullptr, closedir);
    if (!listing) {
        *error = errno;
        return false;
    }
    // From here the DIR owns the descriptor. The release comes only after fdopendir succeeded;
    // before that, listing_fd still has to close it.
    listing_fd.release();
    for (;;) {
        // readdir returns null both at the end and on an error, and leaves errno alone at the end.
        // Clearing it before each call lets the test below tell the two apart.
        errno = 0;
        const struct dirent *e = readdir(listing.get());
        if (e == nullptr) {
            *error = errno;
            return errno == 0;
        }
        const char *name = e->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        bool directory = e->d_type == DT_DIR;
        // Some file systems do not fill in d_type, so the type is looked up. AT_SYMLINK_NOFOLLOW
        // makes a link to a directory count as a plain entry: the link is unlinked and its target
        // is not entered.
        if (e->d_type == DT_UNKNOWN) {
            struct stat st {};
            if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                // An entry that vanished since it was listed needs no removal, so this is no
                // failure; the unlinkat below accepts ENOENT for the same reason.
                if (errno == ENOENT) continue;
                *error = errno;
                *entry = name;
                return false;
            }
            directory = S_ISDIR(st.st_mode);
        }
        if (directory) {
            subdirs->emplace_back(name);
        } else if (unlinkat(dir, name, 0) != 0 && errno != ENOENT) {
            *error = errno;
            *entry = name;
            *step = hf_remove_step::remove_file;
            return false;
        }
    }
}

}  // namespace

// Turns the error of an open with O_NOFOLLOW into ELOOP when `name` is a symbolic link. With
// O_DIRECTORY the kernel may answer ENOTDIR for a link, which callers would otherwise take for an
// ordinary file in the way, and with quiet_absent for an absent one. The error is passed in and
// returned, because fstatat can overwrite errno.
int hf_nofollow_error(int dir, const char *name, int err) {
    struct stat st {};
    if ((err == ENOTDIR || err == ELOOP) && fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
        return ELOOP;
    }
    return err;
}

// Opens the directory that holds the last component of `path` and stores that component in *name
// without looking it up. For "/a//./b/c" the components are a, b and c: a and b are opened in turn
// and *name becomes "c". A path without components, such as "/", gives the starting directory and
// ".". Unlike hf_open_below_at it accepts ".." and absolute paths. On failure *name is left alone.
hf_unique_fd hf_walk_to_parent(const char *path, std::string *name) {
    if (path == nullptr || name == nullptr) {
        errno = EINVAL;
        return {};
    }
    std::vector<std::string> names;
    for (std::string_view rest(path); !rest.empty();) {
        const size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        if (!part.empty() && part != ".") names.emplace_back(part);
        rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    }
    hf_unique_fd dir(open(*path == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (size_t i = 0; dir && i + 1 < names.size(); ++i) {
        struct stat st {};
        if (fstat(dir.get(), &st) != 0) return {};
        // A link is followed only when the directory holding it belongs to root and is not
        // writable by group or others, since then no other user can have placed it there. In a
        // directory of mode 0775 or 1777 the next component is opened with O_NOFOLLOW, and a link
        // there fails with ELOOP.
        const bool roots_alone = st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
        hf_unique_fd next(openat(dir.get(), names[i].c_str(),
                                 O_PATH | O_DIRECTORY | O_CLOEXEC | (roots_alone ? 0 : O_NOFOLLOW)));
        if (!next) {
            errno = hf_nofollow_error(dir.get(), names[i].c_str(), errno);
            return {};
        }
        dir = std::move(next);
    }
    if (dir) *name = names.empty() ? "." : names.back();
    return dir;
}

uid_t hf_service_uid() {
    // The lookup is made once per process and its failure is kept too: without the account each
    // later call returns -1 without asking again.
    static bool looked_up = false;
    static uid_t uid = static_cast<uid_t>(-1);
    if (!looked_up) {
        looked_up = true;
        if (const struct passwd *pw = getpwnam("quorvane")) uid = pw->pw_uid;
    }
    return uid;
}

// Walks `relpath` from `dirfd` without following links, then opens or creates the last component.
// `dirfd` stays the caller's and is neither closed nor checked for its owner. An empty result
// always comes with errno set; with quiet_absent, absence yields ENOENT and no report.
hf_unique_fd hf_open_below_at(int dirfd, const char *relpath, int flags, mode_t mode,
                              uid_t owner, bool quiet_absent, std::string *reason) {
    const reporter report(reason);
    // O_PATH is accepted only together with O_DIRECTORY. The refusal comes before anything is
    // opened.
    if (dirfd < 0 || relpath == nullptr || !valid_components(relpath) ||
        ((flags & O_PATH) != 0 && (flags & O_DIRECTORY) == 0)) {
        REPORT(report, "%s", strerror(EINVAL));
        errno = EINVAL;
        return {};
    }
    std::string_view path(relpath);
    // The directory reached so far: the caller's, then each one walked into (owned). The walk
    // needs only search permission on each directory (a home of mode 0711 lets others pass
    // without listing it), so the directories on the way are opened as paths, never for reading.
    int dir = dirfd;
    hf_unique_fd walked;
    size_t start = 0;
    // For "a/b/c" the rounds open "a" and then "b", with `shown` being "a" and "a/b"; "c" is left
    // for the open after the loop. A name without a slash skips the loop and is opened in `dirfd`
    // itself.
    for (size_t slash; (slash = path.find('/', start)) != std::string_view::npos; start = slash + 1) {
        const std::string part(path.substr(start, slash - start));
        const std::string shown(path.substr(0, slash));
        hf_unique_fd next(
            openat(dir, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            const int err = hf_nofollow_error(dir, part.c_str(), errno);
            // ENOTDIR means an ordinary file stands where a directory was expected, so nothing can
            // exist below it and it counts as absent. A link arrives here as ELOOP and is still
            // reported.
            if (quiet_absent && (err == ENOENT || err == ENOTDIR)) {
                errno = ENOENT;
                return {};
            }
            REPORT(report, "Failed to open directory [%s] of [%s]: %s", part.c_str(), relpath,
                   strerror(err));
            errno = err;
            return {};
        }
        if (!check_opened(next.get(), shown.c_str(), true, owner, quiet_absent, report)) return {};
        // The assignment closes the previous directory, which is possible only now that `next` has
        // been opened from it. `dir` merely borrows the number that `walked` owns.
        walked = std::move(next);
        dir = walked.get();
    }
    const std::string last(path.substr(start));
    const bool want_directory = (flags & O_DIRECTORY) != 0;
    // Creation is tried separately with O_EXCL, so these flags alone can only open something that
    // exists.
    const int base_flags = (flags & ~(O_CREAT | O_EXCL)) | O_NOFOLLOW | O_CLOEXEC;

    hf_unique_fd fd;
    // With O_DIRECTORY the create flag is ignored; this function makes no directories.
    if ((flags & O_CREAT) != 0 && !want_directory) {
        fd.reset(openat(dir, last.c_str(), base_flags | O_CREAT | O_EXCL, mode));
        if (fd) {
            // The mode given to openat is reduced by the umask, so it is set again exactly. This
            // concerns new files only; one that already exists keeps its mode. A file made here
            // also needs no check of owner or links.
            if (fchmod(fd.get(), mode) != 0) {
                const int err = errno;
                REPORT(report, "Failed to set the mode of [%s]: %s", relpath, strerror(err));
                errno = err;
                return {};
            }
            return fd;
        }
        // EEXIST without O_EXCL in the caller's flags goes on to open the existing file. Any other
        // error, or an existing file the caller wanted to be new, ends here.
        if (errno != EEXIST || (flags & O_EXCL) != 0) {
            const int err = errno;
            REPORT(report, "Failed to create [%s]: %s", relpath, strerror(err));
            errno = err;
            return {};
        }
    }
    // An existing file is first opened without side effects, checked, and only then truncated.
    fd.reset(openat(dir, last.c_str(), (base_flags & ~O_TRUNC) | O_NONBLOCK));
    // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO, which
    // check_opened then refuses by its type.
    if (!fd) {
        const int err = hf_nofollow_error(dir, last.c_str(), errno);
        if (quiet_absent && (err == ENOENT || err == ENOTDIR)) {
            errno = ENOENT;
            return {};
        }
        REPORT(report, "Failed to open [%s]: %s", relpath, strerror(err));
        errno = err;
        return {};
    }
    // What passes the check is a regular file or a directory, for which O_NONBLOCK changes
    // nothing: it may stay set.
    if (!check_opened(fd.get(), relpath, want_directory, owner, quiet_absent, report)) return {};
    // Truncation waits until the checks have passed, so a file that is refused keeps its contents.
    if ((flags & O_TRUNC) != 0 && ftruncate(fd.get(), 0) != 0) {
        const int err = errno;
        REPORT(report, "Failed to truncate [%s]: %s", relpath, strerror(err));
        errno = err;
        return {};
    }
    return fd;
}

// Opens `base` itself with links followed and without an owner check, then leaves the rest to
// hf_open_below_at. The base descriptor is closed on return, the result being independent of it.
hf_unique_fd hf_open_below(const char *base, const char *relpath, int flags, mode_t mode,
                           uid_t owner, bool quiet_absent, std::string *reason) {
    const reporter report(reason);
    if (base == nullptr || *base != '/') {
        REPORT(report, "%s", strerror(EINVAL));
        errno = EINVAL;
        return {};
    }
    // The base is the caller's and trusted; like the directories below it, it only has to be
    // searched.
    hf_unique_fd dir(open(base, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        const int err = errno;
        if (quiet_absent && (err == ENOENT || err == ENOTDIR)) {
            errno = ENOENT;
            return {};
        }
        REPORT(report, "Failed to open directory [%s]: %s", base, strerror(err));
        errno = err;
        return {};
    }
    return hf_open_below_at(dir.get(), relpath, flags, mode, owner, quiet_absent, reason);
}

// Creates ".name.XXXXXXXX", for example ".enabled.k3TzQ0ab", and returns it open for writing. The
// leading dot and the suffix set it apart from the final name. *temp_name is set only on success,
// and from then on the caller has to rename or unlink the file.
hf_unique_fd hf_create_temp_at(int dirfd, const char *name, mode_t mode, std::string *temp_name) {
    if (dirfd < 0 || name == nullptr || *name == '\0' || strchr(name, '/') != nullptr ||
        temp_name == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        errno = EINVAL;
        return {};
    }
    hf_unique_fd file;
    std::string temp;
    for (int attempt = 0; attempt < 16 && !file; ++attempt) {
        temp = std::string(".") + name + "." + random_suffix();
        file.reset(openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          mode));
        // Only a name already taken is worth another suffix; other errors would recur. After 16
        // collisions the loop ends with errno still EEXIST.
        if (!file && errno != EEXIST) break;
    }
    if (!file) {
        const int err = errno;
        HF_LOG_ERROR("Failed to create a temporary file for [%s]: %s", name, strerror(err));
        errno = err;
        return {};
    }
    if (fchmod(file.get(), mode) != 0) {
        const int err = errno;
        HF_LOG_ERROR("Failed to set the mode of [%s]: %s", temp.c_str(), strerror(err));
        // The file was created by this call and the caller has not learned its name, so it must be
        // removed here.
        file.reset();
        unlinkat(dirfd, temp.c_str(), 0);
        errno = err;
        return {};
    }
    *temp_name = std::move(temp);
    return file;
}

// An object destroyed before a successful commit removes its temporary file and leaves the target
// as it was.
hf_atomic_file::~hf_atomic_file() { abandon(); }

bool hf_atomic_file::open(const char *path, mode_t mode) {
    if (path == nullptr || *path == '\0') {
        HF_LOG_ERRNO(EINVAL);
        errno = EINVAL;
        return false;
    }
    // Splits at the last slash: "/etc/x" gives "/etc" and "x", "/x" gives "/" and "x", and "x"
    // gives "." and "x". For "dir/" the name is empty and open_at refuses it with EINVAL.
    std::string_view full(path);
    const size_t slash = full.rfind('/');
    const std::string dir = slash == std::string_view::npos ? std::string(".")
                            : slash == 0                  ? std::string("/")
                                                          : std::string(full.substr(0, slash));
    const std::string name(slash == std::string_view::npos ? full : full.substr(slash + 1));
    hf_unique_fd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirfd) {
        const int err = errno;
        HF_LOG_ERROR("Failed to open directory [%s]: %s", dir.c_str(), strerror(err));
        errno = err;
        return false;
    }
    return open_at(dirfd.get(), name.c_str(), mode);
}

bool hf_atomic_file::open_at(int dirfd, const char *name, mode_t mode) {
    // An object may be opened again: whatever an earlier open left uncommitted is discarded first,
    // even if the new arguments are then refused.
    abandon();
    if (dirfd < 0 || name == nullptr || *name == '\0' || strchr(name, '/') != nullptr) {
        HF_LOG_ERRNO(EINVAL);
        errno = EINVAL;
        return false;
    }
    // A duplicate is kept, so the caller may close its descriptor at once, as open does, and
    // commit still renames in the same directory.
    dir_.reset(fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
    if (!dir_) {
        const int err = errno;
        HF_LOG_ERRNO(err);
        errno = err;
        return false;
    }
    name_ = name;
    file_ = hf_create_temp_at(dir_.get(), name, mode, &temp_name_);
    if (!file_) {
        const int err = errno;
        dir_.reset();
        errno = err;
        return false;
    }
    failed_ = false;
    return true;
}

bool hf_atomic_file::write(const void *data, size_t length) {
    // After one failed write the file has a gap or a cut end, so later writes are refused until
    // the next open, and commit will not rename it.
    if (!file_ || failed_) {
        errno = EBADF;
        return false;
    }
    const char *p = static_cast<const char *>(data);
    while (length > 0) {
        // write may take fewer bytes than asked. If 4096 of 10000 go out, the next round continues
        // at offset 4096 with 5904 left.
        const ssize_t n = ::write(file_.get(), p, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            HF_LOG_ERROR("Failed to write [%s]: %s", temp_name_.c_str(), strerror(err));
            failed_ = true;
            errno = err;
            return false;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool hf_atomic_file::commit() {
    if (!file_ || failed_) {
        abandon();
        errno = EIO;
        return false;
    }
    // The data is flushed before the rename, so that the target's name is not given to a file
    // whose contents are not yet on disk. close can also report a write error and is checked;
    // release comes first because the descriptor must not be closed a second time if close fails.
    if (fsync(file_.get()) != 0 || ::close(file_.release()) != 0) {
        const int err = errno;
        HF_LOG_ERROR("Failed to flush [%s]: %s", temp_name_.c_str(), strerror(err));
        abandon();
        errno = err;
        return false;
    }
    // The rename replaces an existing target in one step: readers find either the old file or the
    // complete new one. Both names lie in the same directory, hence on one file system, as rename
    // requires.
    if (renameat(dir_.get(), temp_name_.c_str(), dir_.get(), name_.c_str()) != 0) {
        const int err = errno;
        HF_LOG_ERROR("Failed to rename [%s] to [%s]: %s", temp_name_.c_str(), name_.c_str(),
                     strerror(err));
        abandon();
        errno = err;
        return false;
    }
    // The temporary name no longer exists. Clearing it keeps a later abandon, also the one in the
    // destructor, from unlinking anything.
    temp_name_.clear();
    dir_.reset();
    return true;
}

// May be called in any state and repeatedly; with no open directory or no temporary name nothing
// is unlinked. It can change errno, so callers set errno after it.
void hf_atomic_file::abandon() {
    file_.reset();
    if (dir_ && !temp_name_.empty()) unlinkat(dir_.get(), temp_name_.c_str(), 0);
    temp_name_.clear();
    dir_.reset();
}

// A length of 0 skips the write, so `data` may then be null and the target becomes an empty file.
// On an early return the destructor removes the temporary file.
bool hf_replace_file(const char *path, const void *data, size_t length, mode_t mode) {
    hf_atomic_file file;
    if (!file.open(path, mode)) return false;
    if (length > 0 && !file.write(data, length)) return false;
    return file.commit();
}

// Removes the directory `name` of `parent` with all it contains, without recursion. For a tree t
// with directories a and b, t is listed and its files unlinked, then b is entered, emptied and
// removed from t, then a, and at last t from `parent`. Since the way up goes through "..", the
// number of open descriptors does not grow with the depth. A failure stops the work, and what was
// removed until then stays removed.
bool hf_remove_tree_at(int parent, const char *name, hf_remove_failure *failure) {
    hf_remove_failure ignored;
    hf_remove_failure &out = failure != nullptr ? *failure : ignored;
    std::vector<tree_level> levels;
    // Records the failure at `entry` of the deepest level ("": that level itself).
    const auto fail = [&](hf_remove_step step, const std::string &entry, int err) {
        out.step = step;
        out.path.clear();
        for (const tree_level &level : levels) {
            if (!out.path.empty()) out.path += '/';
            out.path += level.name;
        }
        if (!entry.empty()) {
            if (!out.path.empty()) out.path += '/';
            out.path += entry;
        }
        out.error = err;
        errno = err;
        return false;
    };
    if (name == nullptr || *name == '\0' || strchr(name, '/') != nullptr ||
        strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
        return fail(hf_remove_step::open_dir, name != nullptr ? name : "", EINVAL);
    }
    // Opens the directory `entry` of `at` and lists it as the new deepest level.
    const auto enter = [&](int at, const std::string &entry, hf_unique_fd *dir) {
        dir->reset(openat(at, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!*dir || fstat(dir->get(), &st) != 0) {
            // The new level is not on the stack yet, so its name is passed as the entry: failing
            // at b inside t gives the path "t/b".
            const int err = hf_nofollow_error(at, entry.c_str(), errno);
            return fail(hf_remove_step::open_dir, entry, err);
        }
        levels.push_back({entry, st.st_dev, st.st_ino, {}});
        std::string stopped_at;
        hf_remove_step step;
        int err = 0;
        if (!clear_level(dir->get(), &levels.back().subdirs, &stopped_at, &step, &err)) {
            return fail(step, stopped_at, err);
        }
        return true;
    };

    hf_unique_fd current;
    if (!enter(parent, name, &current)) return false;
    while (!levels.empty()) {
        if (!levels.back().subdirs.empty()) {
            // The name is moved out before pop_back destroys the element, and as a separate string
            // it stays valid when enter adds a level and the vector reallocates.
            const std::string sub = std::move(levels.back().subdirs.back());
            levels.back().subdirs.pop_back();
            hf_unique_fd below;
            if (!enter(current.get(), sub, &below)) return false;
            current = std::move(below);
            continue;
        }
        // The deepest level is empty: go back up to the level above and remove it there.
        hf_unique_fd above;
        if (levels.size() > 1) {
            above.reset(openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            struct stat st {};
            if (!above || fstat(above.get(), &st) != 0) {
                return fail(hf_remove_step::open_dir, "..", errno);
            }
            const tree_level &up = levels[levels.size() - 2];
            // If the directory was moved elsewhere during the removal, ".." leads to a different
            // parent. Going on would delete entries there, so the work stops with ESTALE.
            if (st.st_dev != up.dev || st.st_ino != up.ino) {
                return fail(hf_remove_step::open_dir, "..", ESTALE);
            }
        }
        current.reset();
        const int at = levels.size() > 1 ? above.get() : parent;
        // Each directory is listed only once, so an entry added after the listing makes this fail
        // with ENOTEMPTY. A directory that is already gone is accepted.
        if (unlinkat(at, levels.back().name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
            return fail(hf_remove_step::remove_dir, "", errno);
        }
        levels.pop_back();
        // For the top level `above` is empty, and the loop ends because no level is left.
        current = std::move(above);
    }
    return true;
}
