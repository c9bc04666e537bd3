/*
 * Changes owner, group and mode of files and directories, and creates them with these set. The
 * path functions open the file once without following a final link and pass the descriptor to
 * hf_fchown and hf_fchmod, which compare the effective user with the rules before asking the
 * kernel. The creating functions first make the entry and then go through the same descriptor
 * functions, so the permission checks stand in one place. Where both change, the owner comes
 * before the mode.
 */
#include "library/hf_corewrappers.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "library/hf_clibs.h"
#include "library/hf_fd.h"
#include "library/hf_file.h"

namespace {

// `path` without trailing '/' (which would make the system follow a link in the last component).
std::string without_trailing_slashes(const char *path) {
    // "/srv/link//" becomes "/srv/link"; the size test keeps the root path "/" from becoming
    // empty.
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

// A descriptor of the file itself, never of what a link in the last component points to; -1
// with errno ELOOP for a link.
hf_unique_fd open_nofollow(const char *path) {
    // O_PATH needs no read permission on the file and does not wait on a pipe. Together with
    // O_NOFOLLOW it opens a link itself instead of failing, which is why the type is tested
    // afterwards.
    hf_unique_fd fd(open(without_trailing_slashes(path).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fd && fstat(fd.get(), &st) == 0 && S_ISLNK(st.st_mode)) {
        errno = ELOOP;
        return hf_unique_fd();
    }
    return fd;
}

// fchmod also for O_PATH descriptors, through the descriptor's own entry in /proc.
int chmod_fd(int fd, mode_t mode) {
    // An O_PATH descriptor makes fchmod fail with EBADF, and only that error leads on to /proc; a
    // refusal such as EPERM is final. The /proc entry leads to the opened file itself, whatever
    // its old name now points to.
    if (fchmod(fd, mode) == 0) return 0;
    if (errno != EBADF) return -1;
    char proc[64];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    return chmod(proc, mode);
}

// Creates or truncates the regular file `path` without following a link in its last component;
// a named pipe or device in the way is refused (without waiting for a reader).
hf_unique_fd create_file(const char *path, mode_t mode) {
    // O_NONBLOCK makes opening a pipe without a reader fail at once, and O_NOCTTY keeps a terminal
    // from becoming the controlling one. A pipe that has a reader does open, and the type test
    // below turns it away.
    hf_unique_fd fd(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY |
                                   O_CLOEXEC,
                         mode));
    struct stat st {};
    if (fd && fstat(fd.get(), &st) != 0) {
        fd.reset();
    } else if (fd && !S_ISREG(st.st_mode)) {
        // The descriptor is closed before errno is set, because closing could overwrite the value
        // that the log line reads.
        fd.reset();
        errno = EINVAL;
    }
    if (!fd) HF_LOG_ERROR("Failed to create file [%s]: %s", path, strerror(errno));
    return fd;
}

}  // namespace

int hf_uid_in_group(uid_t uid, gid_t gid) {
    const struct passwd *pw = getpwuid(uid);
    if (pw == nullptr) {
        HF_LOG_ERROR("Unable to lookup pw structure for uid [%u]", static_cast<unsigned>(uid));
        return 255;
    }
    if (pw->pw_gid == gid) return 1;
    // getpwuid returns storage that later account lookups may overwrite, so the name and primary
    // group are copied before getgrouplist runs.
    const std::string name = pw->pw_name;
    const gid_t primary = pw->pw_gid;
    std::vector<gid_t> groups;
    int room = 4;
    for (;;) {
        try {
            groups.resize(static_cast<size_t>(room));
        } catch (const std::bad_alloc &) {
            HF_REPORT_ENOMEM();
            return 255;
        }
        // getgrouplist takes the room in count and overwrites it, so it is set anew each round.
        // For an account with 10 groups, room 4 and 8 are too small; 16 succeeds, and the list is
        // then cut to 10.
        int count = room;
        if (getgrouplist(name.c_str(), primary, groups.data(), &count) >= 0) {
            groups.resize(static_cast<size_t>(count));
            break;
        }
        room *= 2;
    }
    for (gid_t g : groups) {
        if (g == gid) return 1;
    }
    return 0;
}

bool hf_fchown(int fd, const char *path, uid_t uid, gid_t gid) {
    if (fd < 0 || path == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    const uid_t euid = geteuid();
    if (euid != 0 && euid != uid) {
        HF_LOG_ERROR("cannot chown [%s] to [%u:%u] because effective uid (%u) is not root (0) or %u",
                     path, uid, gid, euid, uid);
        return false;
    }
    // Only a definite 0 refuses. The answer 255 passes like 1, and the kernel then decides.
    if (euid != 0 && hf_uid_in_group(euid, gid) == 0) {
        HF_LOG_ERROR("cannot chown [%s] to [%u:%u] because effective uid (%u) is not apart of the "
                     "target gid %u",
                     path, uid, gid, euid, gid);
        return false;
    }
    // The empty name with AT_EMPTY_PATH addresses the descriptor itself; this also works for
    // O_PATH descriptors, on which fchown fails.
    if (fchownat(fd, "", uid, gid, AT_EMPTY_PATH) != 0) {
        HF_LOG_ERROR("chown failed on [%s] with error: [%s]", path, strerror(errno));
        return false;
    }
    return true;
}

bool hf_fchmod(int fd, const char *path, mode_t mode) {
    if (fd < 0 || path == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        HF_LOG_ERROR("Failed to stat [%s]: [%s]", path, strerror(errno));
        return false;
    }
    // After hf_fchown in the same sequence, the owner read here is already the new one. A user
    // other than root could only have set itself as owner, so it passes this test.
    const uid_t euid = geteuid();
    if (euid != 0 && euid != st.st_uid) {
        HF_LOG_ERROR("cannot chmod [%s] because current uid (%u) is not the owner (%u) or root (0)",
                     path, euid, st.st_uid);
        return false;
    }
    if (chmod_fd(fd, mode) != 0) {
        HF_LOG_ERROR("chmod failed on [%s] with error: [%s]", path, strerror(errno));
        return false;
    }
    return true;
}

bool hf_fchownmod(int fd, const char *path, uid_t uid, gid_t gid, mode_t mode) {
    // The mode has to come second, because a change of owner can clear the set-user-ID and
    // set-group-ID bits. If the mode change then fails, the new owner stays in place.
    if (!hf_fchown(fd, path, uid, gid)) {
        HF_LOG_ERROR("Failed to hf_chown [%s] to [%u:%u]", path != nullptr ? path : "", uid, gid);
        return false;
    }
    if (!hf_fchmod(fd, path, mode)) {
        HF_LOG_ERROR("Failed to hf_chmod [%s] to [%o]", path, mode);
        return false;
    }
    return true;
}

namespace {

// open_nofollow for the path operations; a failure is logged as the change it stops: the owner
// change, or with `for_mode` the status read before a mode change.
hf_unique_fd open_for_change(const char *path, bool for_mode) {
    // A null path gets its own error line and an empty descriptor, so the callers stop without
    // touching errno or the path.
    if (path == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return {};
    }
    hf_unique_fd fd = open_nofollow(path);
    if (!fd && for_mode) HF_LOG_ERROR("Failed to stat [%s]: [%s]", path, strerror(errno));
    if (!fd && !for_mode) HF_LOG_ERROR("chown failed on [%s] with error: [%s]", path, strerror(errno));
    return fd;
}

}  // namespace

bool hf_chown(const char *path, uid_t uid, gid_t gid) {
    const hf_unique_fd fd = open_for_change(path, false);
    return fd && hf_fchown(fd.get(), path, uid, gid);
}

bool hf_chmod(const char *path, mode_t mode) {
    const hf_unique_fd fd = open_for_change(path, true);
    return fd && hf_fchmod(fd.get(), path, mode);
}

bool hf_chownmod(const char *path, uid_t uid, gid_t gid, mode_t mode) {
    const hf_unique_fd fd = open_for_change(path, false);
    if (!fd) {
        // A null path was already logged in open_for_change and has no name to print.
        if (path != nullptr) HF_LOG_ERROR("Failed to hf_chown [%s] to [%u:%u]", path, uid, gid);
        return false;
    }
    return hf_fchownmod(fd.get(), path, uid, gid, mode);
}

bool hf_make_path(const char *path, uid_t uid, gid_t gid, mode_t mode) {
    if (path == nullptr || *path == '\0') {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    struct stat st {};
    // lstat reports a link as a link, so even one that points to a directory is refused below.
    if (lstat(path, &st) != 0) {
        if (errno != ENOENT) {
            HF_LOG_ERROR("stat failed on path [%s] with error: [%s]", path, strerror(errno));
            return false;
        }
        if (mkdir(path, mode) != 0) {
            HF_LOG_ERROR("mkdir failed on path [%s] with error: [%s]", path, strerror(errno));
            return false;
        }
    } else if (!S_ISDIR(st.st_mode)) {
        // A file or link in the way is no directory to hand over.
        errno = EEXIST;
        HF_LOG_ERROR("mkdir failed on path [%s] with error: [%s]", path, strerror(errno));
        return false;
    }
    // The path is opened anew with its trailing slashes removed. A link given as "link/", which
    // lstat follows because of the slash, is therefore still refused here.
    if (!hf_chownmod(path, uid, gid, mode)) {
        HF_LOG_ERROR("Failed to chownmod path [%s]", path);
        return false;
    }
    return true;
}

bool hf_make_full_path(const char *path, uid_t uid, gid_t gid, mode_t mode) {
    if (path == nullptr || *path == '\0') {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    const std::string full = path;
    // The search starts at 1 so that a leading '/' yields no empty part. "/a/b/c" gives "/a",
    // "/a/b" and, once no slash is left, the whole path.
    for (size_t slash = full.find('/', 1);; slash = full.find('/', slash + 1)) {
        const bool last = slash == std::string::npos;
        const std::string part = last ? full : full.substr(0, slash);
        // Parent directories that exist keep their owner and mode. The last part goes through
        // hf_make_path even when it exists, so the requested owner and mode are applied to it.
        if ((last || !hf_file_exists_ex(part.c_str(), HF_FTYPE_DIR)) &&
            !hf_make_path(part.c_str(), uid, gid, mode)) {
            HF_LOG_ERROR("hf_make_path() failed on path [%s] with error: [%s]", part.c_str(),
                         strerror(errno));
            return false;
        }
        // Returning here also keeps the loop from stepping on from npos.
        if (last) return true;
    }
}

namespace {

// Creates or truncates the file, then applies the mode, and the owner when one is given.
bool make_file(const char *path, mode_t mode, bool with_owner, uid_t uid, gid_t gid) {
    if (path == nullptr || *path == '\0') {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    const hf_unique_fd fd = create_file(path, mode);
    if (!fd) return false;
    // The mode given at creation is reduced by the umask and has no effect on a file that already
    // existed, so it is applied again explicitly. When this fails, the created or emptied file
    // remains.
    if (!with_owner && !hf_fchmod(fd.get(), path, mode)) {
        HF_LOG_ERROR("hf_chmod failed on file: [%s]", path);
        return false;
    }
    if (with_owner && !hf_fchownmod(fd.get(), path, uid, gid, mode)) {
        HF_LOG_ERROR("hf_chownmod failed on file: [%s]", path);
        return false;
    }
    return true;
}

}  // namespace

// The two zeros are placeholders that make_file ignores without an owner; they do not hand the
// file to root.
bool hf_touch(const char *path, mode_t mode) { return make_file(path, mode, false, 0, 0); }

bool hf_make_file(const char *path, uid_t uid, gid_t gid, mode_t mode) {
    return make_file(path, mode, true, uid, gid);
}
