/*
 * Reads and rewrites the "use=" setting of a SpamAssassin channel file and carries out what a
 * switch entails. Enabling writes the setting and then runs the update script; disabling writes
 * it, removes the channel's installed rules and then restarts the daemon. The steps run in that
 * order and the first failure ends them, with the earlier ones left in place. A rewrite holds a
 * lock on the channel file while a replacement is written and moved over it. Commands run in a
 * forked child that the caller waits for.
 */
#include "tools/sa-manager/qvm_actions.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "library/hf_clibs.h"
#include "library/hf_fd.h"
#include "library/hf_file.h"
#include "library/hf_safe.h"
#include "library/hf_stringutils.h"
#include "tools/sa-manager/qvm_utils.h"

namespace {

// The closing slash is needed, as the channel name is appended directly.
constexpr const char *kChannelDirectory = "/etc/mail/spamassassin/channels.d/";
constexpr const char *kRuleRoot = "/var/lib/spamassassin/";
constexpr const char *kUpdateScript = "/usr/share/quorvane/bin/sa-update-cron";
constexpr const char *kRestartScript = "/usr/local/cpanel/scripts/restartsrv_spamd";
constexpr const char *kSystemctl = "/bin/systemctl";
constexpr const char *kDevNull = "/dev/null";
// Both lengths leave out the terminating NUL, so buffers are declared one byte larger.
constexpr size_t kLineLength = 1023;
constexpr size_t kPathLength = 1023;
// How often a rewrite takes the lock again after another run replaced the channel file meanwhile.
constexpr int kLockAttempts = 16;

// The channel file of `channel`, or NULL.
char *channel_path(const char *channel) {
    // The directory is freed on return; the joined path is a heap string that the caller frees.
    hf_unique_malloc<char> directory(build_spamassassin_resource_path(kChannelDirectory));
    char *path = nullptr;
    if (!directory || hf_asprintf(&path, "%s%s", directory.get(), channel) < 0) {
        HF_LOG_ERROR("Failed to build path to spamassassin channel directory");
        return nullptr;
    }
    return path;
}

// The file type of `path` itself (a link is a link), or 0 when it does not exist.
mode_t type_of(const char *path) {
    struct stat st {};
    // Masking keeps the type bits alone: mode 040755 gives 040000, which is S_IFDIR. Any failure
    // of lstat gives 0, which equals no file type.
    return lstat(path, &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

// Removes `name` in the directory `parent` (shown as `path` in messages) with everything below
// it. The directory is opened without following a link and its entries are judged by their own
// type, so nothing outside it is ever reached.
bool remove_tree_at(int parent, const char *name, const std::string &path) {
    const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR *dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (dir == nullptr) {
        HF_LOG_ERROR("Failed to open directory [%s]: %s", path.c_str(), strerror(errno));
        // After a failed fdopendir the descriptor is still this function's to close; after a
        // successful one closedir closes it.
        if (fd >= 0) close(fd);
        return false;
    }
    bool removed = true;
    // The first failure ends the loop, and the directory then stays with whatever entries are
    // left.
    while (removed) {
        // readdir returns NULL both at the end and on an error; only errno, cleared beforehand,
        // tells them apart.
        errno = 0;
        const dirent *entry = readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) {
                HF_LOG_ERROR("Failed to read directory [%s]: %s", path.c_str(), strerror(errno));
                removed = false;
            }
            break;
        }
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        char child[kPathLength + 1];
        // snprintf returns the full length it needed: 1023 characters just fit, 1024 would be cut
        // and are refused. The joined path serves messages and the recursion's own messages; the
        // removal itself goes by descriptor and entry name.
        if (snprintf(child, sizeof child, "%s/%s", path.c_str(), entry->d_name) >
            static_cast<int>(kPathLength)) {
            HF_LOG_ERROR("Failed to build [%s/%s]", path.c_str(), entry->d_name);
            removed = false;
            break;
        }
        bool directory = entry->d_type == DT_DIR;
        // Some filesystems do not report an entry's type, so it is looked up without following a
        // link. A link to a directory therefore counts as a file, and only the link is unlinked.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st {};
            if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                HF_LOG_ERROR("Failed to stat [%s]: %s", child, strerror(errno));
                removed = false;
                break;
            }
            directory = S_ISDIR(st.st_mode);
        }
        if (directory) {
            // The open directory is the parent for the next level, so each level holds one
            // descriptor until its subtree is done.
            if (!remove_tree_at(dirfd(dir), entry->d_name, child)) {
                HF_LOG_ERROR("Recursive directory removal failed on [%s]", child);
                removed = false;
            }
        } else if (unlinkat(dirfd(dir), entry->d_name, 0) != 0) {
            HF_LOG_ERROR("Failed to remove file [%s]: %s", child, strerror(errno));
            removed = false;
        }
    }
    closedir(dir);
    // The directory can go only once it is empty, hence after the loop and only if every entry was
    // removed.
    if (removed && unlinkat(parent, name, AT_REMOVEDIR) != 0) {
        HF_LOG_ERROR("Failed to remove directory [%s]: %s", path.c_str(), strerror(errno));
        removed = false;
    }
    return removed;
}

// Opens the channel file and takes the whole-file write lock on it. Concurrent rewrites are
// serialised on the channel file itself rather than on a lock file beside it, since the scanner
// reads every file of its channel directory as a channel of its own. A run that waited while
// another replaced the file holds the lock of the file that was replaced; it then opens and locks
// the file now at the path. The open file and its status through `fd` and `st`; false (errno set)
// when it cannot be opened or locked, or is replaced again and again.
bool lock_channel_file(const char *path, hf_unique_fd *fd, struct stat *st) {
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        fd->reset();  // the lock of a file that was replaced is let go first
        // The second argument asks for the lock; a fresh open by path is what leads to the file
        // that is there now.
        fd->reset(hf_open_ex(path, true, O_RDWR, 0));
        if (!*fd || fstat(fd->get(), st) != 0) return false;
        struct stat now {};
        // Device and inode together identify a file. If they differ from those of the locked file,
        // the path was replaced during the wait, and writing on would drop the other run's change.
        if (stat(path, &now) == 0 && now.st_dev == st->st_dev && now.st_ino == st->st_ino) {
            return true;
        }
    }
    fd->reset();
    // Set after the reset so that closing cannot overwrite the errno the caller logs.
    errno = EAGAIN;
    return false;
}

// Writes `line` and a line feed to the replacement.
bool write_line(hf_atomic_file &out, std::string_view line, const char *path) {
    // Line and line feed are joined first, so that they go out in a single write call.
    std::string text(line);
    text.push_back('\n');
    if (out.write(text.data(), text.size())) return true;
    HF_LOG_ERROR("Failed to write to [%s]: %s", path, strerror(errno));
    return false;
}

}  // namespace

// Returns 1 for enabled, 0 for disabled and -1 when that cannot be told: no channel, no readable
// file, no setting, or an unknown value. The first line that begins with "use=" decides, and no
// lock is taken.
int status_custom_spamassassin_channel(const char *channel) {
    if (channel == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return -1;
    }
    hf_unique_malloc<char> path(channel_path(channel));
    if (!path) return -1;
    HF_LOG_DEBUG("Checking the status of [%s]", path.get());
    if (!hf_file_exists_ex(path.get(), HF_FTYPE_REG)) {
        HF_LOG_ERROR("The channel file [%s] does not exist", path.get());
        return -1;
    }
    hf_unique_fd fd(hf_open_ex(path.get(), false, O_RDONLY, 0));
    if (!fd) {
        HF_LOG_ERROR("Failed to open [%s]: %s", path.get(), strerror(errno));
        return -1;
    }
    char line[kLineLength + 1];
    for (;;) {
        // Clears the previous line, so that a bare "use=" leaves a NUL at line[4] and falls to the
        // default case instead of showing an older character.
        memset(line, 0, sizeof line);
        if (!hf_readline(fd.get(), line, kLineLength)) {
            HF_LOG_DEBUG("Channel [%s] does not have the status setting", channel);
            return -1;
        }
        // The text must stand at the very start of the line; "#use=y" is passed over.
        if (strncmp(line, "use=", 4) == 0) break;
    }
    // Only the first character of the value counts, so "use=yes" reads as enabled and "use=Y" as
    // invalid.
    switch (line[4]) {
    case 'y':
        HF_LOG_DEBUG("Channel [%s] is enabled", channel);
        return 1;
    case 'n':
        HF_LOG_DEBUG("Channel [%s] is disabled", channel);
        return 0;
    default:
        HF_LOG_DEBUG("The status setting in [%s] has the an invalid character, [%c]", path.get(),
                     line[4]);
        return -1;
    }
}

// Rewrites the channel file with each "use=" line set to y or n. The new content goes into a
// temporary file that replaces the old one at the commit, so a return before that leaves the
// channel file as it was.
bool __set_status(const char *path, bool on) {
    if (path == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (!hf_file_exists_ex(path, HF_FTYPE_REG)) {
        HF_LOG_ERROR("The channel file [%s] does not exist", path);
        return false;
    }
    const char *state = on ? "ON" : "OFF";
    HF_LOG_DEBUG("Setting [%s] status to [%s]", path, state);
    // Holds the lock until the function returns, thus past the commit. Letting it go earlier would
    // allow another run to read the old content and undo this change.
    hf_unique_fd in;
    struct stat st {};
    if (!lock_channel_file(path, &in, &st)) {
        HF_LOG_ERROR("Failed to open [%s]: %s", path, strerror(errno));
        return false;
    }
    size_t length = 0;
    hf_unique_malloc<char> content(hf_fd_get_contents_ex(in.get(), &length));
    if (!content) {
        HF_LOG_ERROR("Failed to open [%s]: %s", path, strerror(errno));
        return false;
    }
    hf_atomic_file out;
    // The new file takes over the permission bits: mode 0100644 gives 0644.
    if (!out.open(path, st.st_mode & 07777)) {
        HF_LOG_ERROR("Failed to open [%s]: %s", path, strerror(errno));
        return false;
    }
    // Keeps the owner where the process may; a caller that may not still gets the new content.
    if (st.st_uid != geteuid() || st.st_gid != getegid()) {
        // Done on the temporary file, before the commit, so the file never appears at its path
        // with an owner still to be changed.
        if (fchown(out.fd(), st.st_uid, st.st_gid) != 0) {
            HF_LOG_DEBUG("Failed to keep the owner of [%s]: %s", path, strerror(errno));
        }
    }

    // The views point into content, which must stay alive and unchanged through the loop.
    std::string_view rest(content.get(), length);
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // A last line without a line feed uses up the rest. Adding 1 to npos would wrap to 0, and
        // the loop would never advance.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Empty lines are dropped and a carriage return before the line feed is cut:
        // "a\r\n\nuse=n" is written for enabling as "a\nuse=y\n".
        if (line.empty()) continue;
        if (line.starts_with("use=")) line = on ? "use=y" : "use=n";
        if (!write_line(out, line, path)) return false;
    }
    // Copied before the commit, so the failure message can still name the temporary file.
    const std::string temporary = out.temp_name();
    if (!out.commit()) {
        HF_LOG_ERROR("Failed to move [%s] to [%s]: %s", temporary.c_str(), path, strerror(errno));
        return false;
    }
    HF_LOG_DEBUG("Set [%s] status to [%s]", path, state);
    return true;
}

bool __set_channel_status(const char *channel, bool on) {
    if (channel == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    hf_unique_malloc<char> path(channel_path(channel));
    // channel_path has already logged a failure when the path is NULL.
    return path && __set_status(path.get(), on);
}

bool enable_custom_spamassassin_channel(const char *channel) {
    HF_LOG_DEBUG("Enabling [%s]", channel != nullptr ? channel : "");
    if (!__set_channel_status(channel, true)) {
        HF_LOG_ERROR("Failed to set [%s] status setting to enabled", channel != nullptr ? channel : "");
        return false;
    }
    // Runs after the setting is written, so the update script finds the channel switched on.
    if (!__restart_spamassassin(true)) {
        HF_LOG_ERROR("Failed to restart the SpamAssassin service after enabling");
        return false;
    }
    HF_LOG_DEBUG("Successfully enabled channel [%s]", channel);
    return true;
}

// A channel that has no installed rules is no failure: missing directories and files are passed
// over, so disabling twice works.
bool disable_custom_spamassassin_channel(const char *channel) {
    if (!__set_channel_status(channel, false)) {
        HF_LOG_ERROR("Failed to set [%s] status setting to disabled", channel != nullptr ? channel : "");
        return false;
    }
    // A NULL channel cannot get here, as setting the status refuses it above.
    char *name = strdup(channel);
    // The rules are looked up under the channel name with underscores for dots, as "a.b" gives
    // "a_b". The string is passed by address, so the owning pointer takes it only after the call.
    if (name == nullptr || !hf_str_replace(&name, ".", "_")) {
        HF_LOG_ERROR("Failed to replace '.' with '_' in [%s]", channel);
        free(name);
        return false;
    }
    hf_unique_malloc<char> rule_directory(name);
    hf_unique_malloc<char> version_directory(__get_spamassassin_version_directory());
    if (!version_directory) {
        HF_LOG_ERROR("Failed to retrieve spamassassin version directory");
        return false;
    }
    hf_unique_malloc<char> rule_root(build_spamassassin_resource_path(kRuleRoot));
    if (!rule_root) {
        HF_LOG_ERROR("Failed to build path to spamassassin distro directory");
        return false;
    }
    char *joined = nullptr;
    // The parts are joined without a separator, so the first two must each end in a slash of their
    // own.
    if (hf_asprintf(&joined, "%s%s%s", rule_root.get(), version_directory.get(),
                    rule_directory.get()) < 0) {
        HF_LOG_ERROR("Failed to build [%s%s%s]", rule_root.get(), version_directory.get(),
                     rule_directory.get());
        return false;
    }
    hf_unique_malloc<char> rules(joined);
    // Only a real directory is removed as a tree; a link or a missing path is left alone.
    if (type_of(rules.get()) == S_IFDIR && !__remove_directory_recursively(rules.get())) {
        HF_LOG_ERROR("Failed to remove the distro directory [%s]", rules.get());
        return false;
    }
    // Beside a directory "a_b" these are "a_b.pre" and "a_b.cf".
    for (const char *suffix : {".pre", ".cf"}) {
        const std::string file = std::string(rules.get()) + suffix;
        if (hf_file_exists_ex(file.c_str(), HF_FTYPE_REG) && unlink(file.c_str()) != 0) {
            HF_LOG_ERROR("Failed to remove distro file [%s]: %s", file.c_str(), strerror(errno));
            return false;
        }
    }
    // Comes last, so the daemon starts again without the removed rules.
    if (!__restart_spamassassin(false)) {
        HF_LOG_ERROR("Failed to restart the SpamAssassin service after disabling");
        return false;
    }
    HF_LOG_DEBUG("Successfully disabled channel [%s]", channel);
    return true;
}

// Runs the update script after enabling, or a restart command after disabling, and waits for it to
// end. False means that a path could not be built or that the child could not be started, waited
// for, or ended by a signal.
bool __restart_spamassassin(bool after_enable) {
    std::vector<std::string> command;
    if (after_enable) {
        hf_unique_malloc<char> script(build_spamassassin_resource_path(kUpdateScript));
        if (!script) return false;
        if (!hf_file_exists_ex(script.get(), HF_FTYPE_REG)) {
            HF_LOG_ERROR("Cannot find update script [%s]", script.get());
            // A missing command is logged but still gives true, so the switch made in the channel
            // file counts as done.
            return true;
        }
        command = {script.get()};
    } else {
        hf_unique_malloc<char> script(build_spamassassin_resource_path(kRestartScript));
        hf_unique_malloc<char> systemctl(build_spamassassin_resource_path(kSystemctl));
        if (!script || !systemctl) return false;
        // The restart script is preferred; systemctl is the fallback where the script does not
        // exist.
        if (hf_file_exists_ex(script.get(), HF_FTYPE_REG)) {
            command = {script.get(), "restart"};
        } else if (hf_file_exists_ex(systemctl.get(), HF_FTYPE_REG)) {
            command = {systemctl.get(), "restart", "spamassassin"};
        } else {
            HF_LOG_ERROR("Cannot find restart script");
            return true;
        }
    }
    std::vector<char *> argv;
    // By reference, because argv keeps pointers into the strings of command, which must not change
    // before execv.
    for (std::string &word : command) argv.push_back(word.data());
    argv.push_back(nullptr);
    const char *program = argv[0];

    // Empties the output streams first, so no buffered text exists in both processes after the
    // fork.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        HF_LOG_ERROR("Failed to fork to restart SpamAssassin: %s", strerror(errno));
        return false;
    }
    if (pid == 0) {
        // The output of the command is not wanted. Failures before the start end the child
        // quietly; a command that cannot be started is a failure the log shows.
        const int null = open(kDevNull, O_WRONLY | O_CLOEXEC);
        if (null < 0) {
            HF_LOG_ERROR("Failed to open [%s]: %s", kDevNull, strerror(errno));
            _exit(0);
        }
        // A copy made by dup2 does not inherit close-on-exec, so the command keeps its output on
        // the null device.
        if (dup2(null, STDOUT_FILENO) < 0) {
            HF_LOG_ERROR("Failed to dup STDOUT onto [%s]: %s", kDevNull, strerror(errno));
            _exit(0);
        }
        if (dup2(null, STDERR_FILENO) < 0) {
            HF_LOG_ERROR("Failed to dup STDERR onto [%s]: %s", kDevNull, strerror(errno));
            _exit(0);
        }
        // An ignored signal stays ignored across execv, and this program ignores SIGPIPE; the
        // command gets the default back.
        signal(SIGPIPE, SIG_DFL);
        execv(program, argv.data());
        // Reached only if execv fails. _exit skips the exit handlers and stream buffers inherited
        // from the parent.
        HF_LOG_ERROR("Failed to exec [%s]: %s", program, strerror(errno));
        _exit(1);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        // A signal may interrupt the wait; giving up then would leave the child unreaped.
        if (errno != EINTR) {
            HF_LOG_ERROR("Failed to wait for [%s]: %s", program, strerror(errno));
            return false;
        }
    }
    // Any exit code is accepted and merely logged, including the child's own 0 or 1 from before
    // the command ran; an end by a signal gives false.
    if (!WIFEXITED(status)) {
        HF_LOG_ERROR("[%s] did not exit successfully", program);
        return false;
    }
    HF_LOG_DEBUG("[%s] exited successfully with code [%d]", program, WEXITSTATUS(status));
    return true;
}

bool __remove_directory_recursively(const char *path) {
    // An empty path is refused together with NULL before anything is opened.
    if (path == nullptr || *path == '\0') {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    // AT_FDCWD makes a relative path start at the working directory; an absolute one ignores it.
    return remove_tree_at(AT_FDCWD, path, path);
}

// Turns a root process into `user` for good. After a failure the process may already have changed
// its groups, so the caller must not carry on as if nothing had happened.
bool set_user_and_group(const char *user) {
    if (user == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (getuid() != 0) {
        HF_LOG_ERROR("Process is not running as root user");
        return false;
    }
    // getpwnam returns NULL for an unknown user as well as for an error; a cleared errno lets the
    // message tell which.
    errno = 0;
    const struct passwd *pw = getpwnam(user);
    if (pw == nullptr) {
        HF_LOG_ERROR("Error retrieving passwd for %s: %s", user,
                     errno != 0 ? strerror(errno) : "no such user");
        return false;
    }
    // The user's own groups replace root's before the group and user IDs change.
    if (initgroups(user, pw->pw_gid) != 0 || setgid(pw->pw_gid) != 0) {
        HF_LOG_ERROR("Error setting group identity %d: %s", static_cast<int>(pw->pw_gid),
                     strerror(errno));
        return false;
    }
    // Last of the three, since without root the process could no longer change its groups.
    if (setuid(pw->pw_uid) != 0) {
        HF_LOG_ERROR("Error setting user identity %d: %s", static_cast<int>(pw->pw_uid),
                     strerror(errno));
        return false;
    }
    return true;
}
