/*
 * Bounds a transfer, vets its source address and puts the finished file in place. A caller stages
 * its download in the directory made here and then installs from it. The staging object must
 * outlive the install, because its destructor deletes whatever is still inside.
 */
#include "common/qv_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "library/hf_clibs.h"
#include "library/hf_compat.h"
#include "library/hf_fd.h"

int qv_download_timeout(int seconds) {
    return static_cast<int>(hf_limit_lowered_by_env(QV_DOWNLOAD_TIMEOUT_ENV, seconds));
}

off_t qv_download_max_size(off_t bytes) {
    return static_cast<off_t>(hf_limit_lowered_by_env(QV_DOWNLOAD_SIZE_ENV, bytes));
}

qv_staging_dir::qv_staging_dir(const std::string &target) {
    std::string dir = std::filesystem::path(target).parent_path().string();
    // A bare name such as "list.dat" has no parent path; the pattern then becomes
    // "./.list.dat.XXXXXX".
    if (dir.empty()) dir = ".";
    std::string pattern = dir + "/." + std::filesystem::path(target).filename().string() +
                          ".XXXXXX";
    // mkdtemp writes the chosen name into pattern itself; on failure path_ stays empty and the
    // destructor removes nothing.
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

qv_staging_dir::~qv_staging_dir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

bool qv_valid_mirror(const char *url) {
    if (url == nullptr || *url == '\0') {
        HF_LOG_ERROR("Refusing an empty mirror address");
        return false;
    }
    if (*url == '-') {
        HF_LOG_ERROR("Refusing mirror [%s]: an address may not begin with '-'", url);
        return false;
    }
    return true;
}

bool qv_install_file(const char *temp, const char *target) {
    if (temp == nullptr || target == nullptr) {
        errno = EINVAL;
        return false;
    }
    hf_unique_fd fd(open(temp, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return false;
    struct stat old {};
    // With no regular file at target, temp keeps its own mode and owner.
    if (stat(target, &old) == 0 && S_ISREG(old.st_mode)) {
        if (fchmod(fd.get(), old.st_mode & 07777) != 0) return false;
        // Only root may give a file away; another account keeps the file as its own.
        if (fchown(fd.get(), old.st_uid, old.st_gid) != 0 && errno != EPERM) return false;
    }
    // Flushing must precede the rename, or a crash could leave target naming unwritten data.
    if (fsync(fd.get()) != 0) return false;
    return rename(temp, target) == 0;
}
