#include "library/hf_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "library/hf_fd.h"
#include "library/hf_file.h"
#include "library/hf_root.h"
#include "tests/support/hosting.h"
#include "tests/support/qv_test.h"

namespace {

using qvtest::LogCapture;
using qvtest::TempRoot;
using qvtest::now_ms;
using qvtest::sleep_ms;

int wait_child(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The lock another process sees on `path`: F_UNLCK when it could take the whole-file write lock
// now, otherwise the holder's type (and pid in *holder).
short lock_seen_by_other_process(const std::string &path, pid_t *holder) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        struct flock query {};
        query.l_type = F_WRLCK;
        query.l_whence = SEEK_SET;
        const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0 || fcntl(fd, F_GETLK, &query) != 0) _exit(1);
        const bool ok = write(fds[1], &query, sizeof query) == static_cast<ssize_t>(sizeof query);
        _exit(ok ? 0 : 1);
    }
    close(fds[1]);
    struct flock seen {};
    const bool got = read(fds[0], &seen, sizeof seen) == static_cast<ssize_t>(sizeof seen);
    close(fds[0]);
    if (wait_child(child) != 0 || !got) return -1;
    if (holder != nullptr) *holder = seen.l_pid;
    return seen.l_type;
}

// Appends `text` to `path` in one write.
bool append(const std::string &path, const std::string &text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

class LockTest : public testing::Test {
protected:
    TempRoot root;
    LogCapture log;
};

TEST_F(LockTest, SuffixLocksALockFileBesideThePathThatStaysBehind) {
    root.mkdirs("/var/log/quorvane");
    const std::string stats = hf_root_path("/var/log/quorvane/sahits.stats");
    const std::string lock_file = stats + ".hflock";

    const int fd = hf_file_lock(stats.c_str(), true);
    ASSERT_GE(fd, 0) << log.dump();
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_TRUE(hf_file_exists_ex(lock_file.c_str(), HF_FTYPE_REG));
    EXPECT_FALSE(hf_file_exists_ex(stats.c_str(), 0xff));  // the data file is never opened
    pid_t holder = 0;
    EXPECT_EQ(lock_seen_by_other_process(lock_file, &holder), F_WRLCK);
    EXPECT_EQ(holder, getpid());
    EXPECT_TRUE(log.contains("opening and locking file (linux")) << log.dump();

    EXPECT_TRUE(hf_file_unlock(fd));
    EXPECT_EQ(lock_seen_by_other_process(lock_file, nullptr), F_UNLCK);
    EXPECT_TRUE(hf_file_exists_ex(lock_file.c_str(), HF_FTYPE_REG));
}

TEST_F(LockTest, WithoutSuffixThePathItselfIsLocked) {
    const std::string path = root.mkdirs("/etc/quorvane/db") + "/.domain_list.lock";
    const mode_t old = umask(022);
    const int fd = hf_file_lock(path.c_str(), false);
    umask(old);
    ASSERT_GE(fd, 0) << log.dump();
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(lock_seen_by_other_process(path, nullptr), F_WRLCK);
    EXPECT_FALSE(hf_file_exists_ex((path + ".hflock").c_str(), 0xff));
    EXPECT_TRUE(hf_file_unlock(fd));
}

TEST_F(LockTest, ASecondTakerWaitsUntilTheHolderLetsGo) {
    const std::string path = root.mkdirs("/var/log/quorvane") + "/counter";
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        const int fd = hf_file_lock(path.c_str(), true);
        if (fd < 0 || write(ready[1], "x", 1) != 1) _exit(1);
        sleep_ms(300);
        if (!append(path, "child\n")) _exit(1);
        _exit(hf_file_unlock(fd) ? 0 : 1);
    }
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);

    // The holder appends only after its pause: the order of the lines shows that this taker
    // waited for it, whatever the machine's load.
    const int fd = hf_file_lock(path.c_str(), true);
    ASSERT_GE(fd, 0) << log.dump();
    ASSERT_TRUE(append(path, "parent\n"));
    EXPECT_TRUE(hf_file_unlock(fd));
    EXPECT_EQ(wait_child(child), 0);
    EXPECT_EQ(qvtest::read_file(path), "child\nparent\n");
}

// A lock someone else holds for ever is asked for again after pauses that draw on one budget:
// the waits end when it is spent, however many locks share it, and a spent budget still asks
// once; a free lock costs no pause.
TEST_F(LockTest, BoundedWaitsShareOneBudget) {
    const std::string held = root.write("/home/alice/held", "");
    const std::string free_file = root.write("/home/alice/free", "");
    const std::string dir = root.path("/home/alice");
    // The list's lock file, as an earlier edit left it.
    const std::string lock_file = root.write("/home/alice/list.hflock", "");
    qvtest::CountedLockPauses pauses;
    qvtest::UserLockHolder holder(getuid(), getgid(), {held, lock_file});
    ASSERT_TRUE(holder.holding());

    hf_lock_budget budget(1000);
    struct flock request {};
    request.l_type = F_WRLCK;
    request.l_whence = SEEK_SET;
    const hf_unique_fd fd(open(held.c_str(), O_RDWR | O_CLOEXEC));
    EXPECT_FALSE(hf_lock_within(fd.get(), F_SETLK, &request, &budget));
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_EQ(pauses.total_ms(), 1000);
    EXPECT_EQ(budget.left(), 0);
    // 1, 2, 4, ... 64 ms, then 64 ms each: the number of requests follows from the budget.
    EXPECT_EQ(pauses.count(), 7 + (1000 - 127 + 63) / 64);

    pauses.reset();
    const hf_unique_fd other(open(held.c_str(), O_RDWR | O_CLOEXEC));
    EXPECT_FALSE(hf_lock_within(other.get(), F_OFD_SETLK, &request, &budget));
    EXPECT_EQ(pauses.count(), 0);
    const hf_unique_fd free_fd(open(free_file.c_str(), O_RDWR | O_CLOEXEC));
    EXPECT_TRUE(hf_lock_within(free_fd.get(), F_SETLK, &request, &budget));

    // The lock of a list in a user's tree, with a fresh budget.
    const hf_unique_fd tree(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    hf_lock_budget edit(300);
    log.clear();
    EXPECT_EQ(hf_file_lock_at(tree.get(), "list", true, getuid(), &edit), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_EQ(edit.left(), 0);
    EXPECT_EQ(log.messages(3), std::vector<std::string>{"Lock could not be acquired."});
}

TEST_F(LockTest, AWaitEndedByASignalIsTriedAgain) {
    const std::string path = root.mkdirs("/var/log/quorvane") + "/sahits.stats";
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        const int fd = hf_file_lock(path.c_str(), true);
        if (fd < 0 || write(ready[1], "x", 1) != 1) _exit(1);
        sleep_ms(600);
        _exit(hf_file_unlock(fd) ? 0 : 1);
    }
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);

    // One SIGALRM, without SA_RESTART, ends the first wait for the lock.
    struct sigaction sa {}, old {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, &old);
    struct itimerval once {};
    once.it_value.tv_usec = 150000;
    setitimer(ITIMER_REAL, &once, nullptr);
    const int fd = hf_file_lock(path.c_str(), true);
    sigaction(SIGALRM, &old, nullptr);

    ASSERT_GE(fd, 0) << log.dump();
    EXPECT_TRUE(log.contains("request for lock " + std::string(strerror(EINTR)))) << log.dump();
    EXPECT_TRUE(log.contains("trying to acquire lock (attempt 0)")) << log.dump();
    EXPECT_FALSE(log.contains("attempt 1"));
    EXPECT_FALSE(log.contains("Lock could not be acquired."));
    EXPECT_TRUE(hf_file_unlock(fd));
    EXPECT_EQ(wait_child(child), 0);
}

TEST_F(LockTest, FailuresAreReportedWithoutRetrying) {
    errno = 0;
    EXPECT_EQ(hf_file_lock(root.path("/missing/dir/file").c_str(), true), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(log.messages(3), (std::vector<std::string>{strerror(ENOENT),
                                                          "Lock could not be acquired."}));
    EXPECT_FALSE(log.contains("trying to acquire lock"));

    log.clear();
    EXPECT_EQ(hf_file_lock(nullptr, true), -1);
    EXPECT_EQ(hf_file_lock("", false), -1);
    EXPECT_FALSE(hf_file_unlock(-1));
    EXPECT_EQ(log.messages(3), std::vector<std::string>(3, strerror(EINVAL)));
}

// Readers share the lock with each other and exclude a writer; the lock file is never created,
// and a missing one leaves the reader without a lock rather than failing it.
TEST_F(LockTest, SharedLocksExcludeWritersButNotEachOther) {
    const std::string path = root.mkdirs("/etc/quorvane/db") + "/.domain_list.lock";
    EXPECT_EQ(hf_file_lock_shared(path.c_str()), -1);
    EXPECT_FALSE(hf_file_exists_ex(path.c_str(), 0xff));
    EXPECT_TRUE(log.at(3).empty()) << log.dump();

    const int writer = hf_file_lock(path.c_str(), false);
    ASSERT_GE(writer, 0);
    ASSERT_TRUE(hf_file_unlock(writer));
    const int first = hf_file_lock_shared(path.c_str());
    ASSERT_GE(first, 0) << log.dump();
    EXPECT_EQ(lock_seen_by_other_process(path, nullptr), F_RDLCK);
    const int status = qvtest::run_in_child([&] {
        alarm(10);
        const int second = hf_file_lock_shared(path.c_str());
        EXPECT_GE(second, 0);
        hf_file_unlock(second);
    });
    EXPECT_EQ(status, 0);

    // A writer waits until the last reader lets go.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(10);
        const int fd = hf_file_lock(path.c_str(), false);
        _exit(fd >= 0 && append(root.path("/order"), "writer\n") ? 0 : 1);
    }
    sleep_ms(200);
    ASSERT_TRUE(append(root.path("/order"), "reader\n"));
    EXPECT_TRUE(hf_file_unlock(first));
    EXPECT_EQ(wait_child(child), 0);
    EXPECT_EQ(qvtest::read_file(root.path("/order")), "reader\nwriter\n");

    // A planted link is refused and reported, and no lock is taken through it.
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(symlink(root.path("/order").c_str(), path.c_str()), 0);
    log.clear();
    EXPECT_EQ(hf_file_lock_shared(path.c_str()), -1);
    EXPECT_FALSE(log.at(3).empty());
    EXPECT_EQ(hf_file_lock_shared(""), -1);
}

// Two readers whose shared locks always overlap do not keep a writer out: once the writer
// waits, readers that come after it wait behind it.
TEST_F(LockTest, AWaitingWriterIsNotStarvedByOverlappingReaders) {
    const std::string path = root.mkdirs("/etc/quorvane/db") + "/.domain_list.lock";
    const std::string stopped = root.path("/readers-stopped");
    const std::string got_in = root.path("/writer-got-in");
    const int made = hf_file_lock(path.c_str(), false);
    ASSERT_GE(made, 0);
    ASSERT_TRUE(hf_file_unlock(made));
    std::vector<pid_t> readers;
    for (int r = 0; r < 2; ++r) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            alarm(30);
            sleep_ms(25 * r);  // staggered, so one of the two always holds its lock
            const long long until = now_ms() + 5000;
            while (!hf_file_exists_ex(got_in.c_str(), HF_FTYPE_REG) && now_ms() < until) {
                const int fd = hf_file_lock_shared(path.c_str());
                if (fd < 0) _exit(1);
                sleep_ms(50);
                hf_file_unlock(fd);
            }
            append(stopped, "x");
            _exit(0);
        }
        readers.push_back(pid);
    }
    sleep_ms(100);
    const int fd = hf_file_lock(path.c_str(), false);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(hf_file_exists_ex(stopped.c_str(), HF_FTYPE_REG));  // the readers still run
    ASSERT_TRUE(append(got_in, "x"));
    EXPECT_TRUE(hf_file_unlock(fd));
    for (pid_t pid : readers) EXPECT_EQ(wait_child(pid), 0);
}

// --- semaphores ------------------------------------------------------------------------------

class SemTest : public testing::Test {
protected:
    void SetUp() override {
        const int probe = semget(IPC_PRIVATE, 1, 0600);
        if (probe < 0) GTEST_SKIP() << "no System V semaphores: " << strerror(errno);
        semctl(probe, 0, IPC_RMID);
        hf_sem_destroy(name.c_str());
    }
    void TearDown() override { hf_sem_destroy(name.c_str()); }

    LogCapture log;
    std::string name = "qvtest-sem-" + std::to_string(getpid());
};

TEST_F(SemTest, OneHolderAtATime) {
    ASSERT_TRUE(hf_sem_lock(name.c_str())) << log.dump();
    const int set = semget(__hf_sem_hash(name.c_str()), 1, 0);
    ASSERT_GE(set, 0);
    struct semid_ds info {};
    ASSERT_EQ(semctl(set, 0, IPC_STAT, &info), 0);
    EXPECT_EQ(info.sem_perm.mode & 0777, 0600u);
    EXPECT_EQ(semctl(set, 0, GETVAL), 1);

    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    const long long start = now_ms();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        if (!hf_sem_lock(name.c_str())) _exit(1);  // waits for the parent's unlock
        const long long waited = now_ms() - start;
        if (write(ready[1], &waited, sizeof waited) != sizeof waited) _exit(1);
        _exit(hf_sem_unlock(name.c_str()) ? 0 : 1);
    }
    close(ready[1]);
    sleep_ms(200);
    EXPECT_TRUE(hf_sem_unlock(name.c_str()));
    long long waited = 0;
    EXPECT_EQ(read(ready[0], &waited, sizeof waited), static_cast<ssize_t>(sizeof waited));
    close(ready[0]);
    EXPECT_EQ(wait_child(child), 0);
    EXPECT_GE(waited, 180);
    EXPECT_EQ(semctl(set, 0, GETVAL), 0);
}

TEST_F(SemTest, UnlockAndDestroyEdges) {
    // Nothing to give back: fails at once instead of waiting forever.
    EXPECT_FALSE(hf_sem_unlock(name.c_str()));  // no set yet
    EXPECT_TRUE(log.contains(strerror(ENOENT))) << log.dump();
    ASSERT_TRUE(hf_sem_lock(name.c_str()));
    ASSERT_TRUE(hf_sem_unlock(name.c_str()));
    log.clear();
    EXPECT_FALSE(hf_sem_unlock(name.c_str()));
    EXPECT_TRUE(log.contains(strerror(EAGAIN))) << log.dump();

    EXPECT_TRUE(hf_sem_destroy(name.c_str()));
    EXPECT_LT(semget(__hf_sem_hash(name.c_str()), 1, 0), 0);
    EXPECT_TRUE(hf_sem_destroy(name.c_str()));
}

TEST_F(SemTest, KeysComeFromTheNameAndTheInstallationRoot) {
    const key_t key = __hf_sem_hash(name.c_str());
    EXPECT_NE(key, 0);
    EXPECT_EQ(__hf_sem_hash(std::string(name).c_str()), key);
    EXPECT_NE(__hf_sem_hash((name + "x").c_str()), key);
    {
        TempRoot first;
        const key_t in_first = __hf_sem_hash(name.c_str());
        EXPECT_NE(in_first, key);
        TempRoot second;
        EXPECT_NE(__hf_sem_hash(name.c_str()), in_first);
        EXPECT_NE(__hf_sem_hash(name.c_str()), key);
    }
    EXPECT_EQ(__hf_sem_hash(name.c_str()), key);
    log.clear();
    EXPECT_EQ(__hf_sem_hash(nullptr), 0);
    EXPECT_EQ(__hf_sem_hash(""), 0);
    EXPECT_FALSE(hf_sem_lock(""));
    EXPECT_EQ(log.messages(3), std::vector<std::string>(3, strerror(EINVAL)));
}

// Another account that makes the set first (or makes it alterable by everyone) cannot hold the
// lock against this process: such a set is refused at once instead of waited on.
TEST_F(SemTest, ASetMadeByAnotherAccountIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
    const key_t key = __hf_sem_hash(name.c_str());
    for (const char *user : {"nobody", static_cast<const char *>(nullptr)}) {
        SCOPED_TRACE(user != nullptr ? user : "this process, mode 0666");
        hf_sem_destroy(name.c_str());
        const int made = qvtest::run_in_child(
            [&] {
                // Made and taken, as an unprivileged account could do before the product starts.
                const int set = semget(key, 1, IPC_CREAT | IPC_EXCL | 0666);
                ASSERT_GE(set, 0) << strerror(errno);
                struct sembuf take = {0, 1, 0};
                ASSERT_EQ(semop(set, &take, 1), 0);
            },
            user);
        ASSERT_EQ(made, 0);
        log.clear();
        const int done = qvtest::run_in_child([&] {
            alarm(10);  // a lock that waits on the squatted set ends the child here
            EXPECT_FALSE(hf_sem_lock(name.c_str()));
            EXPECT_FALSE(hf_sem_unlock(name.c_str()));
        });
        EXPECT_EQ(done, 0);
    }
    EXPECT_TRUE(hf_sem_destroy(name.c_str()));
    EXPECT_LT(semget(key, 1, 0), 0);
}

// --- lock files in a directory others may write ------------------------------------------

// A hosting user may plant a link, a hard link, a named pipe or a directory where the lock file
// of a list is expected: no lock is taken through it, nothing outside the directory is created,
// and nothing waits on the pipe.
TEST_F(LockTest, PlantedLockFilesAreRefused) {
    const std::string dir = root.mkdirs("/home/alice/quorvane");
    const std::string outside = root.write("/etc/quorvane/secret", "root only\n", 0600);
    const std::string lock_file = dir + "/from_whitelist.lst.hflock";
    struct Case {
        const char *name;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"link to a file that does not exist yet",
         [&] { ASSERT_EQ(symlink(root.path("/etc/created-by-root").c_str(), lock_file.c_str()), 0); }},
        {"link to an existing file", [&] { ASSERT_EQ(symlink(outside.c_str(), lock_file.c_str()), 0); }},
        {"hard link", [&] { ASSERT_EQ(link(outside.c_str(), lock_file.c_str()), 0); }},
        {"named pipe", [&] { ASSERT_EQ(mkfifo(lock_file.c_str(), 0666), 0); }},
        {"directory", [&] { ASSERT_EQ(mkdir(lock_file.c_str(), 0755), 0); }},
    };
    hf_unique_fd dirfd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dirfd);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.plant();
        const int status = qvtest::run_in_child([&] {
            alarm(10);  // a lock stuck in the open of the pipe ends the child here
            LogCapture in_child;
            EXPECT_EQ(hf_file_lock((dir + "/from_whitelist.lst").c_str(), true), -1);
            EXPECT_EQ(hf_file_lock_at(dirfd.get(), "from_whitelist.lst", true, 1000), -1);
            EXPECT_TRUE(in_child.contains("Lock could not be acquired.")) << in_child.dump();
        });
        EXPECT_EQ(status, 0);
        EXPECT_FALSE(hf_file_exists_ex(root.path("/etc/created-by-root").c_str(), 0xff));
        EXPECT_EQ(qvtest::read_file(outside), "root only\n");
        if (unlink(lock_file.c_str()) != 0) rmdir(lock_file.c_str());
    }
    // With nothing planted, the lock file is made in the directory and, made by root, handed to
    // the directory's user.
    const int fd = hf_file_lock_at(dirfd.get(), "from_whitelist.lst", true, 1000);
    ASSERT_GE(fd, 0) << log.dump();
    struct stat st {};
    ASSERT_EQ(lstat(lock_file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    if (geteuid() == 0) {
        EXPECT_EQ(st.st_uid, 1000u);
    }
    EXPECT_EQ(lock_seen_by_other_process(lock_file, nullptr), F_WRLCK);
    EXPECT_TRUE(hf_file_unlock(fd));
}

}  // namespace
