/*
 * Forks a child that rearranges its own view of the file system, runs the test body there and
 * reports the outcome through its exit status. enter_sandbox has an order to keep: it detaches the
 * mounts from the rest of the system, overlays /dev, binds the sources over their targets, and
 * then opens the log socket that Syslog reads. The parent makes the work directory before the fork
 * and removes it once the child has ended.
 */
#include "tests/support/mount_sandbox.h"

#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace qvtest {

namespace {

std::string failure(const std::string &what) { return what + ": " + strerror(errno); }

// lstat, so a symbolic link counts as existing even when it leads nowhere.
bool exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string parent_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// The test for '/' keeps "/usr/share2" from counting as below "/usr/share".
bool below(const std::string &path, const std::string &dir) {
    return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                           path[dir.size()] == '/');
}

// Returning 0 keeps nftw walking even when an entry could not be removed.
int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    remove(path);
    return 0;
}

// Makes targets appear without writing the real tree: overlays whose changes land in `work_`.
class Overlays {
public:
    explicit Overlays(std::string work) : work_(std::move(work)) {}

    // Mounts an overlay of `dir` over itself: reads fall through to the real directory, writes
    // land in `upper`. The count of earlier overlays keeps the directory names apart, and
    // overlayfs needs `scratch` on the same file system as `upper`.
    void overlay(const std::string &dir) {
        const std::string n = std::to_string(overlaid_.size());
        const std::string upper = work_ + "/upper" + n;
        const std::string scratch = work_ + "/work" + n;
        if (mkdir(upper.c_str(), 0755) != 0 || mkdir(scratch.c_str(), 0755) != 0) {
            throw std::runtime_error(failure("mkdir " + upper));
        }
        const std::string options = "lowerdir=" + dir + ",upperdir=" + upper + ",workdir=" + scratch;
        if (mount("overlay", dir.c_str(), "overlay", 0, options.c_str()) != 0) {
            throw std::runtime_error(failure("overlay on " + dir));
        }
        overlaid_.push_back(dir);
    }

    // Makes `target` (a directory, or an empty file when `file`) with its missing parents.
    void make(const std::string &target, bool file) {
        if (exists(target)) return;
        std::string ancestor = parent_of(target);
        while (!exists(ancestor)) ancestor = parent_of(ancestor);
        // An ancestor below an earlier overlay already takes writes privately, so it gets no
        // second one.
        bool writable = false;
        for (const std::string &dir : overlaid_) writable = writable || below(ancestor, dir);
        if (!writable) {
            if (ancestor == "/") throw std::runtime_error("will not overlay / for " + target);
            overlay(ancestor);
        }
        // Makes each missing part in turn. For "/opt/a/b" with only "/opt" present, `pos` starts
        // at 5, stops at the slash at 6 to make "/opt/a", and at 8, the full length, makes the
        // target itself, the one part that can be a file.
        for (size_t pos = ancestor.size() + 1; pos <= target.size(); ++pos) {
            if (pos != target.size() && target[pos] != '/') continue;
            const std::string part = target.substr(0, pos);
            if (pos == target.size() && file) {
                const int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                if (fd < 0) throw std::runtime_error(failure("create " + part));
                close(fd);
            } else if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
                throw std::runtime_error(failure("mkdir " + part));
            }
        }
    }

private:
    std::string work_;
    std::vector<std::string> overlaid_;
};

// Enters the namespace and mounts; returns the syslog socket.
int enter_sandbox(const std::vector<SandboxMount> &mounts, const std::string &work) {
    if (geteuid() != 0) throw std::runtime_error("the mount sandbox needs root");
    if (unshare(CLONE_NEWNS) != 0) throw std::runtime_error(failure("unshare"));
    // A new namespace keeps the propagation type of its mounts; with shared ones, the mounts made
    // below would show up outside.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        throw std::runtime_error(failure("making mounts private"));
    }
    Overlays overlays(work);
    // Must come before the unlink and bind of /dev/log, which would otherwise replace the
    // machine's own socket.
    overlays.overlay("/dev");
    if (mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
        throw std::runtime_error(failure("tmpfs on /dev/shm"));
    }
    for (const SandboxMount &m : mounts) {
        // A bind mount needs a target of the source's kind: a directory for a directory, a file
        // for a file.
        overlays.make(m.target, !is_directory(m.source));
        if (mount(m.source.c_str(), m.target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            throw std::runtime_error(failure("bind " + m.source + " over " + m.target));
        }
    }
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, "/dev/log");
    unlink(address.sun_path);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        chmod(address.sun_path, 0666) != 0) {
        throw std::runtime_error(failure("syslog socket"));
    }
    return fd;
}

}  // namespace

std::vector<std::string> Syslog::take() {
    std::vector<std::string> taken;
    char buffer[8192];
    ssize_t n;
    // Each recv yields one datagram, thus one message, cut off at the buffer's size.
    while ((n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
        taken.emplace_back(buffer, static_cast<size_t>(n));
    }
    all_.insert(all_.end(), taken.begin(), taken.end());
    return taken;
}

// Searches the messages of earlier take() calls too. Those it collects itself are not returned by
// a later take().
bool Syslog::seen(const std::string &text) {
    take();
    for (const std::string &message : all_) {
        if (message.find(text) != std::string::npos) return true;
    }
    return false;
}

std::string Syslog::dump() const {
    std::string out;
    for (const std::string &message : all_) out += message + "\n";
    return out;
}

int run_in_mount_sandbox(const std::vector<SandboxMount> &mounts,
                         const std::function<void(Syslog &)> &body) {
    const char *tmp = getenv("TMPDIR");
    std::string work = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                       "/qvsandbox.XXXXXX";
    if (mkdtemp(work.data()) == nullptr) return -1;
    // Output still buffered at the fork would be written twice, once by each process.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int fd = -1;
        try {
            fd = enter_sandbox(mounts, work);
        } catch (const std::exception &e) {
            fprintf(stderr, "mount sandbox unavailable: %s\n", e.what());
            fflush(nullptr);
            _exit(kMountSandboxUnavailable);
        }
        int status = 0;
        try {
            Syslog syslog(fd);
            body(syslog);
        } catch (const std::exception &e) {
            fprintf(stderr, "exception in the mount sandbox: %s\n", e.what());
            status = 1;
        }
        fflush(nullptr);
        // The child's gtest failures exist only in its own memory, so the exit status has to carry
        // them. _exit keeps the child from running the parent's exit handlers.
        _exit(status != 0 || ::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) break;
    }
    // FTW_DEPTH visits a directory after its contents, so that it is empty when removed; FTW_PHYS
    // keeps the walk from following links out of the tree.
    nftw(work.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    if (!WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace qvtest
