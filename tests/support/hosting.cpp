/*
 * Builds hosting users' homes and the processes around them below a test root. The shell script
 * creates the installed tree, and make_hosting_user then adds a home whose owner and modes are set
 * explicitly; its HostingUser result is what the log and account helpers take. Lock holding needs
 * a second process, because fcntl locks belong to a process, so UserLockHolder forks a child and
 * talks to it over two pipes. The pause counters at the end are shared by the whole process, and a
 * new CountedLockPauses starts them from zero.
 */
#include "tests/support/hosting.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "library/hf_lock.h"
#include "tests/support/program.h"

namespace qvtest {

namespace {

// The calls run in order and the second is skipped when the first fails, so errno in the message
// belongs to the call that failed.
void set(const std::string &path, mode_t mode, uid_t uid, gid_t gid) {
    if (chmod(path.c_str(), mode) != 0 || lchown(path.c_str(), uid, gid) != 0) {
        throw std::runtime_error("cannot set up " + path + ": " + strerror(errno));
    }
}

}  // namespace

// Each slash in the name ends one directory to create: "control/lists/a" makes control, then
// control/lists, and leaves "a" for the file. The quorvane directory itself must exist already, as
// make_hosting_user leaves it.
std::string HostingUser::write(const std::string &name, const std::string &content) const {
    std::string dir = home + "/quorvane";
    for (size_t start = 0, slash; (slash = name.find('/', start)) != std::string::npos;
         start = slash + 1) {
        dir += "/" + name.substr(start, slash - start);
        // mkdir applies the umask, so the mode is set again explicitly. A directory that exists
        // makes mkdir fail and keeps its owner and mode, which is how logs/ stays 0770.
        if (mkdir(dir.c_str(), 0755) == 0) set(dir, 0755, uid, gid);
    }
    const std::string full = path(name);
    write_file(full, content, 0644);
    set(full, 0644, uid, gid);
    return full;
}

// A failing script is reported through the returned status, not thrown; lay_out_installed_tree
// turns that status into an exception.
ProgramRun run_layout(const TempRoot &root, bool programs) {
    std::vector<std::string> args{QV_SOURCE_DIR "/scripts/layout"};
    if (programs) {
        args.emplace_back("--programs");
        args.emplace_back(QV_PROGRAM_DIR);
    }
    ProgramOptions options;
    options.env = {"QUORVANE_ROOT=" + root.dir()};
    return run_program("/bin/bash", args, options);
}

void lay_out_installed_tree(const TempRoot &root, bool programs) {
    root.open_up();
    const ProgramRun run = run_layout(root, programs);
    if (run.status != 0) throw std::runtime_error("scripts/layout failed: " + run.err);
}

HostingUser make_hosting_user(const TempRoot &root, const std::string &name, uid_t uid,
                              mode_t home_mode) {
    root.open_up();
    HostingUser user;
    user.uid = uid;
    const struct passwd *account = getpwuid(uid);
    // An account the machine does not know gets a group numbered like itself: uid 4321 gives gid
    // 4321.
    user.gid = account != nullptr ? account->pw_gid : static_cast<gid_t>(uid);
    user.home = root.mkdirs("/home/" + name);
    root.mkdirs("/home/" + name + "/quorvane/control");
    root.mkdirs("/home/" + name + "/quorvane/logs");
    set(user.home, home_mode, uid, user.gid);
    set(user.path(""), 0755, uid, user.gid);
    set(user.path("control"), 0755, uid, user.gid);
    // On a machine without the service account, logs/ falls back to the user's own group.
    const struct passwd *service = getpwnam("quorvane");
    set(user.path("logs"), 0770, uid, service != nullptr ? service->pw_gid : user.gid);
    return user;
}

void keep_a_year_of_logs(const TempRoot &root, const HostingUser &user) {
    root.write("/etc/quorvane/control/logdays", "366\n");
    const std::string logs = user.path("logs/");
    // Two children write the files so that each gets its owner from the account that made it. The
    // second child runs after the first has succeeded, and one failure is enough to throw below.
    const bool written =
        run_in_child([&] { write_file(logs + "qvlog", "a day of mail\n", 0640); }, "quorvane") ==
            0 &&
        run_in_child_as(
            [&] {
                for (int day = 1; day < 300; ++day) {
                    write_file(logs + "qvlog." + std::to_string(day), "old\n");
                }
            },
            user.uid, user.gid) == 0;
    if (!written) throw std::runtime_error("cannot write the logs of " + user.home);
}

namespace {

// True when a line of the account file `text` has `id` as its third field.
bool has_id(const std::string &text, unsigned id) {
    // The colons on both sides make the match exact: in "mail:x:8:" the second colon is at 6,
    // where ":8:" matches id 8, but ":80:" for id 80 does not.
    const std::string field = ":" + std::to_string(id) + ":";
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const size_t first = line.find(':');
        const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second != std::string::npos && line.compare(second, field.size(), field) == 0) {
            return true;
        }
    }
    return false;
}

// The machine's own copy of an account file, kept in `dir` at the first call (a later one may
// run where the copies cover the real files).
std::string machines(const std::string &dir, const std::string &name) {
    const std::string kept = dir + "/" + name + ".machine";
    struct stat st {};
    // The kept copy is written once and then reused, so lines added for users cannot leak into the
    // base text of a later call.
    if (lstat(kept.c_str(), &st) != 0) write_file(kept, read_file("/etc/" + name));
    return read_file(kept);
}

}  // namespace

std::vector<SandboxMount> account_database(const std::string &dir,
                                           const std::vector<HostingUser> &users) {
    // Both texts start again from the machine's copies, so a later call must pass the earlier
    // users too or their lines disappear.
    std::string passwd = machines(dir, "passwd");
    std::string group = machines(dir, "group");
    for (const HostingUser &user : users) {
        const std::string name = user.home.substr(user.home.rfind('/') + 1);
        passwd += name + ":x:" + std::to_string(user.uid) + ":" + std::to_string(user.gid) +
                  "::" + user.home + ":/bin/sh\n";
        // The check reads the text as it grows, so two users sharing a new group add one line for
        // it, named after the first.
        if (!has_id(group, user.gid)) group += name + ":x:" + std::to_string(user.gid) + ":\n";
    }
    write_file(dir + "/passwd", passwd);
    write_file(dir + "/group", group);
    return {{dir + "/passwd", "/etc/passwd"}, {dir + "/group", "/etc/group"}};
}

UserLockHolder::UserLockHolder(uid_t uid, gid_t gid, const std::vector<std::string> &paths) {
    int ready[2];
    int release[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + strerror(errno));
    }
    // Empties the stdio buffers first, so the child does not start with a copy of pending output.
    fflush(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + strerror(errno));
    if (pid_ == 0) {
        close(ready[0]);
        close(release[1]);
        // Groups go first and the uid last: once root is given up, the process could no longer
        // change its groups.
        bool held = setgroups(1, &gid) == 0 && setresgid(gid, gid, gid) == 0 &&
                    setresuid(uid, uid, uid) == 0;
        std::vector<int> fds;
        for (const std::string &path : paths) {
            // After one failure the remaining paths are not opened, and the answer sent to the
            // parent is 'n'.
            const int fd = held ? open(path.c_str(), O_RDWR | O_CLOEXEC) : -1;
            // The zeroed start and length make the lock cover the whole file, however far it
            // grows. F_SETLK does not wait, so a lock held elsewhere counts as a failure.
            struct flock lock {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            held = fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0;
            // Nothing closes these descriptors before the child exits; closing one would drop the
            // process's locks on that file.
            fds.push_back(fd);
        }
        const char answer = held ? 'y' : 'n';
        if (write(ready[1], &answer, 1) != 1) _exit(1);
        char c;
        while (read(release[0], &c, 1) < 0 && errno == EINTR) {
        }
        // _exit skips the exit handlers and static destructors inherited from the test process.
        // The kernel releases the locks as the child ends.
        _exit(0);
    }
    // With the parent's copy of the writing end closed, a child that dies before answering gives
    // end of file instead of a hang, and the answer stays 'n'.
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char answer = 'n';
    while (read(ready[0], &answer, 1) < 0 && errno == EINTR) {
    }
    close(ready[0]);
    holding_ = answer == 'y';
}

UserLockHolder::~UserLockHolder() {
    // A byte, not the end of the pipe: later children may have inherited its writing end.
    while (write(release_, "x", 1) < 0 && errno == EINTR) {
    }
    close(release_);
    int status = 0;
    // Reaping the child means the locks are gone by the time the destructor returns.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

// Reading the counter is itself a read, so the next call's figure includes the bytes this one
// took.
unsigned long long bytes_read_so_far() {
    std::istringstream io(read_file("/proc/self/io"));
    std::string key;
    unsigned long long value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") return value;
    }
    throw std::runtime_error("no rchar in /proc/self/io");
}

namespace {

long pauses = 0;
long paused_ms = 0;

void count_pause(long milliseconds) {
    ++pauses;
    paused_ms += milliseconds;
}

}  // namespace

CountedLockPauses::CountedLockPauses() {
    // Cleared before the hook is installed, so pauses counted for an earlier object do not carry
    // over.
    reset();
    hf_lock_set_pause(count_pause);
}

CountedLockPauses::~CountedLockPauses() { hf_lock_set_pause(nullptr); }

long CountedLockPauses::count() const { return pauses; }

long CountedLockPauses::total_ms() const { return paused_ms; }

void CountedLockPauses::reset() {
    pauses = 0;
    paused_ms = 0;
}

}  // namespace qvtest
