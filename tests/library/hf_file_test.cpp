/*
 * Exercises the file and descriptor helpers on real files, pipes and sockets, and checks return
 * values, errno, logged messages and what is left on disk. Most tests use the FileTest fixture,
 * which gives each of them its own work directory and log capture; log.clear() separates the
 * phases of a test, because later checks compare complete message lists. UmaskScope, TmpdirScope
 * and Interrupter change state of the whole process and put it back in their destructors, so their
 * blocks mark how long the change lasts. Forked children play the slow peer or the lock holder,
 * and they leave with _exit so that they never run the rest of the test.
 */
#include "library/hf_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "library/hf_fd.h"
#include "tests/support/qv_test.h"

namespace {

using qvtest::LogCapture;
using qvtest::TempRoot;
using qvtest::now_ms;
using qvtest::sleep_ms;

// Returns a copy, because a later strerror call may overwrite the buffer behind the pointer.
std::string text_of(int err) { return strerror(err); }

// The first term repeats after 256 bytes, so alone it would make chunks of 4096 look the same.
// Adding i / 251 shifts them: byte 0 is 0, byte 4096 is 16 and byte 8192 is 32, so swapped or
// repeated chunks show up in a comparison.
std::string pattern(size_t length) {
    std::string s(length, '\0');
    for (size_t i = 0; i < length; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return s;
}

// The copy tests compare this set to show that no working file stays behind. A directory that
// cannot be opened gives an empty set.
std::set<std::string> entries_of(const std::string &dir) {
    std::set<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (const struct dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") names.insert(name);
        }
        closedir(d);
    }
    return names;
}

// Sets the umask for the life of the object.
class UmaskScope {
public:
    // umask sets the new mask and returns the previous one in a single call, so the old value
    // needs no separate query.
    explicit UmaskScope(mode_t mask) : old_(umask(mask)) {}
    ~UmaskScope() { umask(old_); }

private:
    mode_t old_;
};

// Delivers SIGALRM every `interval_us` microseconds to a handler installed without SA_RESTART,
// so that blocking calls of this process end with EINTR.
class Interrupter {
public:
    // The empty handler is needed because the default action of SIGALRM ends the process. The
    // interval goes into the microseconds field alone, so it must stay below one million.
    explicit Interrupter(long interval_us) {
        struct sigaction sa {};
        sa.sa_handler = [](int) {};
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        sigaction(SIGALRM, &sa, &old_action_);
        struct itimerval timer {};
        timer.it_interval.tv_usec = interval_us;
        // A zero start value would leave the timer switched off, whatever the interval is.
        timer.it_value.tv_usec = interval_us;
        setitimer(ITIMER_REAL, &timer, nullptr);
    }
    ~Interrupter() {
        struct itimerval off {};
        // The timer stops before the old handler returns; in the other order a late signal could
        // meet the default action and end the test process.
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &old_action_, nullptr);
    }

private:
    struct sigaction old_action_ {};
};

// Repeats the wait after a signal, since the timer may interrupt it. A child that did not exit
// normally gives -1, which cannot be mistaken for an exit code of 0.
int wait_child(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Members are built in the order of their declaration: dir is made from root, so root has to stay
// in front of it.
class FileTest : public testing::Test {
protected:
    TempRoot root;
    LogCapture log;
    std::string dir = root.mkdirs("/work");

    std::string at(const std::string &name) const { return dir + "/" + name; }
    // Writes to the same place that at() names, but by a path relative to the root, and returns
    // the full path.
    std::string put(const std::string &name, const std::string &content, mode_t mode = 0644) const {
        return root.write("/work/" + name, content, mode);
    }
};

// --- open and close -------------------------------------------------------------------------

TEST_F(FileTest, OpenCreatesWithModeBeforeUmaskAndCloseOnExec) {
    struct Case {
        mode_t umask_value;
        mode_t mode;
        mode_t expected;
    };
    // A mode of 0 stands for 0666 before the umask: 0666 without 022 gives 0644, and without 027
    // gives 0640. An explicit 0600 is used as it is.
    const Case cases[] = {{022, 0, 0644}, {027, 0, 0640}, {0, 0, 0666}, {0, 0600, 0600}};
    int n = 0;
    for (const Case &c : cases) {
        UmaskScope scope(c.umask_value);
        // A new name for each case, because the mode only counts when the file is created.
        const std::string path = at("new" + std::to_string(n++));
        hf_unique_fd fd(hf_open_ex(path.c_str(), false, O_WRONLY | O_CREAT, c.mode));
        ASSERT_TRUE(fd) << log.dump();
        struct stat st {};
        ASSERT_EQ(fstat(fd.get(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.expected) << path;
        // The flags passed in do not ask for close-on-exec; the function adds it by itself.
        EXPECT_NE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    }
    EXPECT_TRUE(log.at(3).empty()) << log.dump();
}

TEST_F(FileTest, OpenAndCloseFailuresAreReported) {
    // Cleared first, so that the value checked below must come from this call.
    errno = 0;
    EXPECT_EQ(hf_open_ex(at("missing/file").c_str(), false, O_RDONLY, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(log.contains(text_of(ENOENT))) << log.dump();

    log.clear();
    EXPECT_EQ(hf_open_ex(nullptr, false, O_RDONLY, 0), -1);
    EXPECT_EQ(hf_open_ex("", true, O_RDONLY, 0), -1);
    EXPECT_EQ(log.messages(3), std::vector<std::string>(2, text_of(EINVAL)));

    // A write lock needs a descriptor open for writing; the failed request closes it.
    log.clear();
    const std::string path = put("ro", "x");
    EXPECT_EQ(hf_open_ex(path.c_str(), true, O_RDONLY, 0), -1);
    // The descriptor is closed after the lock has failed, and errno still has to hold the reason
    // of the lock request.
    EXPECT_EQ(errno, EBADF);
    EXPECT_TRUE(log.contains("request for lock " + text_of(EBADF))) << log.dump();

    EXPECT_FALSE(hf_close(-1));
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    close(fds[1]);
    EXPECT_TRUE(hf_close(fds[0]));
    log.clear();
    // The number is no longer open, so closing it again fails with EBADF. This depends on nothing
    // opening a descriptor between the two calls, which could be given the same number.
    EXPECT_FALSE(hf_close(fds[0]));
    EXPECT_TRUE(log.contains(text_of(EBADF))) << log.dump();
}

// --- chunked write and read ------------------------------------------------------------------

TEST_F(FileTest, WriteGoesOutInChunksOf4096) {
    // A packet socket keeps the boundaries of every write call.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    hf_unique_fd a(sv[0]), b(sv[1]);
    const std::string data = pattern(10000);
    ASSERT_TRUE(hf_write(a.get(), data.data(), data.size())) << log.dump();
    // Closing the sending end makes recv return 0 after the last packet, which ends the loop
    // below.
    a.reset();

    std::vector<size_t> sizes;
    std::string received;
    // Larger than the complete data, so even an unsplit write would arrive uncut and show its real
    // size.
    char packet[20000];
    for (ssize_t n; (n = recv(b.get(), packet, sizeof packet, 0)) > 0;) {
        sizes.push_back(static_cast<size_t>(n));
        received.append(packet, static_cast<size_t>(n));
    }
    // 10000 bytes are two full chunks of 4096 and a rest of 1808.
    EXPECT_EQ(sizes, (std::vector<size_t>{4096, 4096, 1808}));
    EXPECT_EQ(received, data);
}

TEST_F(FileTest, WriteRefusesBadArgumentsAndReportsErrors) {
    const std::string path = put("w", "");
    hf_unique_fd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
    EXPECT_FALSE(hf_write(-1, "x", 1));
    EXPECT_FALSE(hf_write(fd.get(), nullptr, 1));
    // A length of 0 is an error here and not an empty success; hf_fprintf depends on this when its
    // text is empty.
    EXPECT_FALSE(hf_write(fd.get(), "x", 0));
    EXPECT_EQ(log.messages(3), std::vector<std::string>(3, text_of(EINVAL)));

    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    hf_unique_fd r(fds[0]), w(fds[1]);
    // With no reader left, the write fails with EPIPE. The check can only be reached if SIGPIPE
    // does not end the process.
    r.reset();
    log.clear();
    EXPECT_FALSE(hf_write(w.get(), "x", 1));
    EXPECT_EQ(errno, EPIPE);
    EXPECT_TRUE(log.contains(text_of(EPIPE))) << log.dump();
}

TEST_F(FileTest, WriteRepeatsInterruptedWrites) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    hf_unique_fd r(fds[0]), w(fds[1]);
    // Fill the pipe so that the next write blocks until the reader drains it.
    fcntl(w.get(), F_SETFL, O_NONBLOCK);
    const std::string filler(4096, 'f');
    size_t queued = 0;
    // In non-blocking mode the loop ends when the pipe takes no more. The queued bytes are
    // counted, because the child will read them in front of the real data.
    for (ssize_t n; (n = write(w.get(), filler.data(), filler.size())) > 0;) {
        queued += static_cast<size_t>(n);
    }
    // Back to blocking mode, so that hf_write waits in the call and can be interrupted there.
    fcntl(w.get(), F_SETFL, 0);
    const std::string data = pattern(3 * 4096 + 5);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child must close its copy of the writing end, or its read would never see the end of
        // the stream.
        w.reset();
        // The pipe stays full for about 200 ms while the parent's timer fires each 20 ms, so the
        // blocked write meets several signals.
        sleep_ms(200);
        size_t total = 0;
        char buf[4096];
        for (ssize_t n; (n = read(r.get(), buf, sizeof buf)) != 0;) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) _exit(2);
            total += static_cast<size_t>(n);
        }
        // Compares the number of bytes only: filler and data together, with nothing lost or
        // written twice after an interruption.
        _exit(total == queued + data.size() ? 0 : 1);
    }
    r.reset();
    {
        // Started after the fork and limited to this block, so the later wait for the child runs
        // without the timer.
        Interrupter interrupter(20000);
        EXPECT_TRUE(hf_write(w.get(), data.data(), data.size())) << log.dump();
    }
    // The child keeps reading until this end is closed, so this has to happen before waiting for
    // it.
    w.reset();
    EXPECT_EQ(wait_child(child), 0);
    EXPECT_TRUE(log.contains("Write operation was interrupted... trying again...")) << log.dump();
}

TEST_F(FileTest, ReadTakesChunksAndStopsAtTheFirstShortOne) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    hf_unique_fd a(sv[0]), b(sv[1]);
    // Three packets that a single read call of 10000 bytes would not join.
    const std::string data = pattern(10000);
    // The packet sizes match the chunks of hf_read, so each of its read calls gets one full chunk
    // until the last, shorter one.
    for (const auto &[offset, size] : {std::pair{0, 4096}, {4096, 4096}, {8192, 1808}}) {
        ASSERT_EQ(send(a.get(), data.data() + offset, size, 0), size);
    }
    std::string buffer(10000, '\0');
    ASSERT_TRUE(hf_read(b.get(), buffer.data(), buffer.size())) << log.dump();
    EXPECT_EQ(buffer, data);

    // A short chunk ends the read: the second packet stays unread.
    ASSERT_EQ(send(a.get(), "0123456789", 10, 0), 10);
    ASSERT_EQ(send(a.get(), "abc", 3, 0), 3);
    // The buffer asks for 300 bytes and 10 arrive. The call still succeeds, and the zeros behind
    // them show that nothing more was stored.
    std::string small(300, '\0');
    ASSERT_TRUE(hf_read(b.get(), small.data(), small.size()));
    EXPECT_EQ(small, std::string("0123456789") + std::string(290, '\0'));
    char rest[10] = {};
    // MSG_DONTWAIT makes the check fail instead of hanging if the packet had already been taken.
    EXPECT_EQ(recv(b.get(), rest, sizeof rest, MSG_DONTWAIT), 3);
}

TEST_F(FileTest, ReadOfAShortFileSucceedsWithWhatThereIs) {
    const std::string path = put("ten", "0123456789");
    hf_unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    char buffer[100];
    // The filler makes untouched bytes visible. hf_read reports neither the count nor a shortfall,
    // so a caller that needs the exact length has to use hf_read_exact.
    memset(buffer, '#', sizeof buffer);
    ASSERT_TRUE(hf_read(fd.get(), buffer, sizeof buffer));
    EXPECT_EQ(std::string(buffer, 10), "0123456789");
    EXPECT_EQ(buffer[10], '#');  // not terminated
    EXPECT_TRUE(log.at(3).empty()) << log.dump();
}

TEST_F(FileTest, ReadRefusesBadArgumentsAndReportsErrors) {
    const std::string path = put("r", "abc");
    hf_unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    char buffer[8];
    EXPECT_FALSE(hf_read(-1, buffer, sizeof buffer));
    EXPECT_FALSE(hf_read(fd.get(), nullptr, sizeof buffer));
    EXPECT_FALSE(hf_read(fd.get(), buffer, 0));
    EXPECT_EQ(log.messages(3), (std::vector<std::string>{"Invalid file handler!",
                                                   "Invalid buffer parameter!",
                                                   "Invalid read size: 0"}));
    log.clear();
    // A directory can be opened for reading, but read fails on it, which gives a real read error
    // without special devices.
    hf_unique_fd dirfd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_FALSE(hf_read(dirfd.get(), buffer, sizeof buffer));
    EXPECT_TRUE(log.contains(text_of(EISDIR))) << log.dump();
}

// --- exact reads from streams ----------------------------------------------------------------

TEST_F(FileTest, ReadExactWaitsForEveryByteOfASlowPeer) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    hf_unique_fd a(sv[0]), b(sv[1]);
    // 64 bytes to be sent one by one and 5000 in one go, so the reader meets both tiny reads and a
    // large rest.
    const std::string data = pattern(64) + pattern(5000);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        b.reset();
        signal(SIGALRM, SIG_IGN);
        for (size_t i = 0; i < 64; ++i) {  // one byte at a time, then the rest at once
            if (write(a.get(), &data[i], 1) != 1) _exit(1);
            // 64 pauses of 2 ms against a timer of 1 ms, so the reader is interrupted many times
            // before the large rest arrives.
            sleep_ms(2);
        }
        if (write(a.get(), data.data() + 64, data.size() - 64) !=
            static_cast<ssize_t>(data.size() - 64)) {
            _exit(1);
        }
        _exit(0);
    }
    // With the parent's copy closed, the end of the child ends the stream. If the child died early
    // the read would fail rather than wait forever.
    a.reset();
    std::string buffer(data.size(), '\0');
    {
        Interrupter interrupter(1000);  // the waits for each byte end with EINTR again and again
        EXPECT_TRUE(hf_read_exact(b.get(), buffer.data(), buffer.size())) << log.dump();
    }
    EXPECT_EQ(buffer, data);
    EXPECT_EQ(wait_child(child), 0);
    // Interruptions are part of normal work here and must not appear as errors.
    EXPECT_TRUE(log.at(3).empty()) << log.dump();
}

TEST_F(FileTest, ReadExactFailsWhenTheStreamEndsEarly) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    hf_unique_fd r(fds[0]), w(fds[1]);
    ASSERT_EQ(write(w.get(), "0123456789", 10), 10);
    // The stream now ends after 10 of the 20 bytes wanted. hf_read would call that a success,
    // while hf_read_exact has to fail and sets ENODATA, as read itself reports no error at the end
    // of a stream.
    w.reset();
    char buffer[20];
    errno = 0;
    EXPECT_FALSE(hf_read_exact(r.get(), buffer, sizeof buffer));
    EXPECT_EQ(errno, ENODATA);
    EXPECT_TRUE(log.contains("stream ended after 10 of 20 bytes")) << log.dump();

    // Nothing asked, nothing read; bad arguments are refused.
    EXPECT_TRUE(hf_read_exact(r.get(), nullptr, 0));
    EXPECT_FALSE(hf_read_exact(-1, buffer, 1));
    EXPECT_FALSE(hf_read_exact(r.get(), nullptr, 1));
}

TEST_F(FileTest, ReadNonblockTimesOutOrReturnsWhatArrived) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    hf_unique_fd r(fds[0]), w(fds[1]);
    char buffer[32] = {};
    bool timed_out = false;
    // The odd start value shows that the 5 checked later was really stored by the call.
    size_t count = 99;
    const long long start = now_ms();
    EXPECT_FALSE(hf_read_nonblock(r.get(), buffer, sizeof buffer, 50000, &timed_out, &count));
    // The wait is 50 ms; the check allows 5 ms less for rounding between the two clock readings.
    EXPECT_GE(now_ms() - start, 45);
    EXPECT_TRUE(timed_out);
    EXPECT_TRUE(log.contains("no data ready to read within 50000 microseconds")) << log.dump();

    ASSERT_EQ(write(w.get(), "hello", 5), 5);
    // 5 of 32 bytes are enough: the call returns what has arrived and does not wait for a full
    // buffer.
    EXPECT_TRUE(hf_read_nonblock(r.get(), buffer, sizeof buffer, 50000, &timed_out, &count));
    EXPECT_FALSE(timed_out);
    EXPECT_EQ(count, 5u);
    // Reads as a string because the buffer was zeroed when it was declared.
    EXPECT_EQ(std::string(buffer), "hello");

    log.clear();
    EXPECT_FALSE(hf_read_nonblock(r.get(), buffer, 0, 50000, &timed_out, &count));
    EXPECT_FALSE(hf_read_nonblock(r.get(), buffer, sizeof buffer, 0, &timed_out, &count));
    EXPECT_EQ(log.messages(3), std::vector<std::string>(2, text_of(EINVAL)));
}

// --- positions and sizes ---------------------------------------------------------------------

TEST_F(FileTest, SeekTellSizeAndTruncate) {
    const std::string path = put("pos", pattern(100));
    hf_unique_fd fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(hf_seek(fd.get(), 40, SEEK_SET));
    EXPECT_EQ(hf_filesize(fd.get()), 100);
    EXPECT_EQ(hf_tell(fd.get()), 40);  // the size query moved nothing
    // Cuts the file at the current position, so the seek to 40 decides that 40 of the 100 bytes
    // remain.
    ASSERT_TRUE(hf_truncate(fd.get()));
    EXPECT_EQ(hf_filesize(fd.get()), 40);
    off_t size = 0;
    ASSERT_TRUE(hf_get_filesize(path.c_str(), &size));
    EXPECT_EQ(size, 40);
    EXPECT_TRUE(log.at(3).empty()) << log.dump();

    EXPECT_FALSE(hf_seek(fd.get(), -1, SEEK_SET));
    EXPECT_TRUE(log.contains(text_of(EINVAL)));
    // A bad descriptor gives -1, while a pipe, which has no position, gives -3.
    EXPECT_EQ(hf_tell(-1), -1);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    hf_unique_fd r(fds[0]), w(fds[1]);
    EXPECT_EQ(hf_tell(r.get()), -3);
    EXPECT_EQ(hf_filesize(r.get()), -1);
    EXPECT_FALSE(hf_get_filesize(at("missing").c_str(), &size));
    EXPECT_TRUE(log.contains("Failed to open file [" + at("missing") + "]: " + text_of(ENOENT)))
        << log.dump();
}

TEST_F(FileTest, TellReportsPositionsBeyond32BitsAsUnreadable) {
    const std::string path = put("far", "");
    hf_unique_fd fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
    // Seeking beyond the end is allowed and does not make the file grow, so this costs no disk
    // space.
    ASSERT_EQ(lseek(fd.get(), 4294967295LL, SEEK_SET), 4294967295LL);
    EXPECT_EQ(hf_tell(fd.get()), 4294967295LL);
    ASSERT_EQ(lseek(fd.get(), 4294967296LL, SEEK_SET), 4294967296LL);
    // 4294967295 is the greatest position that is reported. One more gives -3, the same value as
    // for a pipe, so a caller cannot tell the two apart by the result.
    EXPECT_EQ(hf_tell(fd.get()), -3);
}

// --- whole-file reads ------------------------------------------------------------------------

TEST_F(FileTest, GetContentsReturnsTheWholeFileTerminated) {
    // The explicit length of 3 keeps the null inside the text; built from the literal alone, the
    // string would end after "a". The other cases are an empty file, a single line and 9000 bytes.
    const std::string cases[] = {"", "one line\n", std::string("a\0b", 3), pattern(9000)};
    int n = 0;
    for (const std::string &content : cases) {
        const std::string path = put("c" + std::to_string(n++), content);
        // Must change for each file, also to 0 for the empty one, so it starts with a value that
        // no case has.
        size_t length = 12345;
        hf_unique_malloc<char> text(hf_file_get_contents_ex(path.c_str(), &length));
        ASSERT_TRUE(text) << log.dump();
        EXPECT_EQ(length, content.size());
        EXPECT_EQ(std::string(text.get(), length), content);
        // The terminator lies behind the counted bytes and is not part of the length.
        EXPECT_EQ(text.get()[length], '\0');
    }
    const std::string path = put("nolength", "abc");
    hf_unique_malloc<char> text(hf_file_get_contents_ex(path.c_str(), nullptr));
    ASSERT_TRUE(text);
    EXPECT_STREQ(text.get(), "abc");
    EXPECT_TRUE(log.at(3).empty()) << log.dump();
}

TEST_F(FileTest, GetContentsFromTheMiddleReportsTheBytesRead) {
    const std::string path = put("mid", "0123456789");
    hf_unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // Reading starts at the current position, so 6 of the 10 bytes are left, and the length must
    // count those and not the size of the file.
    ASSERT_EQ(lseek(fd.get(), 4, SEEK_SET), 4);
    size_t length = 0;
    hf_unique_malloc<char> text(hf_fd_get_contents_ex(fd.get(), &length));
    ASSERT_TRUE(text);
    EXPECT_EQ(length, 6u);
    EXPECT_STREQ(text.get(), "456789");
}

TEST_F(FileTest, GetContentsStopsAt100MiB) {
    const std::string path = put("big", "");
    {
        hf_unique_fd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
        // One byte more than 100 * 1024 * 1024 = 104857600. The file consists of a hole, so it
        // takes up almost no disk space.
        ASSERT_EQ(ftruncate(fd.get(), 104857601), 0);  // sparse
    }
    errno = 0;
    EXPECT_EQ(hf_file_get_contents_ex(path.c_str(), nullptr), nullptr);
    EXPECT_EQ(errno, EFBIG);
    // Two messages are expected, the bare reason first and then the one that names the path.
    EXPECT_EQ(log.messages(3), (std::vector<std::string>{text_of(EFBIG), "Failed to get file contents [" +
                                                                      path + "]: " +
                                                                      text_of(EFBIG)}));
    // Exactly the limit is still read.
    ASSERT_EQ(truncate(path.c_str(), 104857600), 0);
    size_t length = 0;
    hf_unique_malloc<char> text(hf_file_get_contents_ex(path.c_str(), &length));
    ASSERT_TRUE(text) << log.dump();
    EXPECT_EQ(length, 104857600u);
}

TEST_F(FileTest, GetContentsFailuresNameTheirReason) {
    errno = 0;
    EXPECT_EQ(hf_file_get_contents_ex(at("missing").c_str(), nullptr), nullptr);
    EXPECT_EQ(errno, ENOENT);
    // Opening fails with a single error; the note about giving up goes to level 7, so the failure
    // is not counted twice.
    EXPECT_EQ(log.messages(3), std::vector<std::string>{text_of(ENOENT)});
    EXPECT_EQ(log.messages(7), std::vector<std::string>{"couldn't open file so aborting"});

    log.clear();
    EXPECT_EQ(hf_fd_get_contents_ex(-1, nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    hf_unique_fd r(fds[0]), w(fds[1]);
    // A pipe cannot be positioned, so the function works on seekable files only and fails with
    // ESPIPE.
    EXPECT_EQ(hf_fd_get_contents_ex(r.get(), nullptr), nullptr);
    EXPECT_EQ(errno, ESPIPE);
}

// --- existence and type tests ----------------------------------------------------------------

TEST_F(FileTest, ExistsMatchesTheTypeMask) {
    const std::string reg = put("reg", "x");
    const std::string sub = root.mkdirs("/work/sub");
    const std::string fifo = at("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string sock = at("sock");
    hf_unique_fd sfd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // The path field of a socket address is short, and the name needs room for its terminating
    // null. A longer temporary path stops the test here and does not overrun the field.
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    // Binding is what creates the socket file; the descriptor alone leaves nothing on disk.
    ASSERT_EQ(bind(sfd.get(), reinterpret_cast<struct sockaddr *>(&addr), sizeof addr), 0);
    const std::string link_reg = at("link_reg");
    const std::string link_dir = at("link_dir");
    const std::string dangling = at("dangling");
    ASSERT_EQ(symlink(reg.c_str(), link_reg.c_str()), 0);
    ASSERT_EQ(symlink(sub.c_str(), link_dir.c_str()), 0);
    ASSERT_EQ(symlink(at("nowhere").c_str(), dangling.c_str()), 0);

    struct Case {
        std::string path;
        uint8_t mask;
        bool expected;
    };
    // The table gives the bits: 1 for a fifo, 2 for a character device, 4 for a directory, 16 for
    // a regular file, 32 for a symbolic link and 64 for a socket. Mask 32 alone looks at the link
    // itself, so even a dangling link matches. Joined with another bit the link is followed and
    // its target decides: a link to a regular file matches 32 | 16 but not 32 | 4.
    const Case cases[] = {
        {reg, 16, true},       {reg, 4, false},        {reg, 32, false},
        {sub, 4, true},        {sub, 16, false},       {sub, 16 | 4, true},
        {link_reg, 32, true},  {link_reg, 16, true},   {link_reg, 32 | 16, true},
        {link_reg, 32 | 4, false}, {link_dir, 4, true}, {link_dir, 32, true},
        {dangling, 32, true},  {dangling, 16, false},  {fifo, 1, true},
        {fifo, 16, false},     {sock, 64, true},       {"/dev/null", 2, true},
        {"/dev/null", 16, false}, {at("missing"), 255, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(hf_file_exists_ex(c.path.c_str(), c.mask), c.expected)
            << c.path << " mask " << int(c.mask);
    }
    EXPECT_TRUE(log.at(3).empty()) << log.dump();
    // The type is printed in octal, and 40000 is the one for a directory. The message is not an
    // error, as the check above shows.
    EXPECT_TRUE(log.contains("[" + sub + "] exists but is of unexpected type [40000]"))
        << log.dump();
}

TEST_F(FileTest, ExistsReportsWhatIsNotAMissingPath) {
    const std::string reg = put("reg", "x");
    // A path below a regular file fails with ENOTDIR, which is reported. A path that is merely
    // missing gives false without an error.
    EXPECT_FALSE(hf_file_exists_ex((reg + "/below").c_str(), 16));
    EXPECT_EQ(log.messages(3), std::vector<std::string>{"Failed to stat [" + reg + "/below]: " +
                                                  text_of(ENOTDIR)});
    log.clear();
    EXPECT_FALSE(hf_file_exists_ex(nullptr, 16));
    EXPECT_FALSE(hf_file_exists_ex("", 16));
    EXPECT_EQ(log.messages(3), std::vector<std::string>(2, text_of(EINVAL)));
}

TEST_F(FileTest, ExecutableMeansARegularFileThatMayRun) {
    const std::string tool = put("tool", "#!/bin/sh\n", 0755);
    const std::string data = put("data", "x", 0644);
    const std::string link = at("link");
    ASSERT_EQ(symlink(tool.c_str(), link.c_str()), 0);
    EXPECT_TRUE(hf_file_executable(tool.c_str()));
    EXPECT_TRUE(hf_file_executable(link.c_str()));
    EXPECT_FALSE(hf_file_executable(data.c_str()));
    // A directory usually has execute bits too, so the permission alone does not decide; the type
    // must be a regular file. For a link, its target counts.
    EXPECT_FALSE(hf_file_executable(dir.c_str()));
    EXPECT_FALSE(hf_file_executable(at("missing").c_str()));
}

// --- temporary files -------------------------------------------------------------------------

class TmpdirScope {
public:
    // Sets TMPDIR for the life of the object; a null value removes the variable. The old value is
    // copied before the change, since the pointer from getenv may not outlive it.
    explicit TmpdirScope(const char *value) {
        if (const char *old = getenv("TMPDIR")) {
            had_ = true;
            old_ = old;
        }
        if (value != nullptr) {
            setenv("TMPDIR", value, 1);
        } else {
            unsetenv("TMPDIR");
        }
    }
    ~TmpdirScope() {
        if (had_) {
            setenv("TMPDIR", old_.c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }

private:
    // Tells a variable that was not set from one that was set to an empty text, so that the
    // destructor restores the right one.
    bool had_ = false;
    std::string old_;
};

TEST_F(FileTest, TmpFileCreatesItsOwnFileWhereOthersPlantedTheOldName) {
    const std::string tmp = root.mkdirs("/tmp", 01777);
    TmpdirScope scope(tmp.c_str());
    // What another user could place at the name made from the process id alone.
    const std::string victim = put("victim", "keep");
    const std::string predictable = tmp + "/qvd." + std::to_string(getpid());
    // If the function opened this name and followed the link, it would end up in the victim file.
    ASSERT_EQ(symlink(victim.c_str(), predictable.c_str()), 0);

    hf_unique_malloc<char> first(hf_tmp_file("qvd"));
    hf_unique_malloc<char> second(hf_tmp_file("qvd"));
    ASSERT_TRUE(first && second) << log.dump();
    EXPECT_NE(std::string(first.get()), std::string(second.get()));
    for (const char *name : {first.get(), second.get()}) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The required dot after the process id rules out the planted name itself.
        EXPECT_EQ(std::string(name).rfind(predictable + ".", 0), 0u) << name;
        // The seven extra characters are the dot and six more, which differ between the two files.
        EXPECT_EQ(strlen(name), predictable.size() + 7) << name;
        struct stat st {};
        // lstat does not follow links, so a link in place of a file of its own would be noticed.
        ASSERT_EQ(lstat(name, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_size, 0);
        EXPECT_EQ(st.st_uid, geteuid());
    }
    EXPECT_EQ(qvtest::read_file(victim), "keep");
}

TEST_F(FileTest, TmpFileDirectoryAndRefusals) {
    {
        TmpdirScope scope(nullptr);
        hf_unique_malloc<char> name(hf_tmp_file("qvh"));
        ASSERT_TRUE(name) << log.dump();
        EXPECT_EQ(std::string(name.get()).rfind("/tmp/qvh." + std::to_string(getpid()) + ".", 0),
                  0u);
        // Without TMPDIR the file is created in the real /tmp and not under the test's root, so it
        // has to be removed here.
        EXPECT_EQ(unlink(name.get()), 0);
    }
    {
        TmpdirScope scope(at("missing").c_str());
        EXPECT_EQ(hf_tmp_file("qvd"), nullptr);
        EXPECT_TRUE(log.contains(text_of(ENOENT))) << log.dump();
    }
    EXPECT_EQ(hf_tmp_file(nullptr), nullptr);
    EXPECT_EQ(hf_tmp_file(""), nullptr);
}

// --- copies ----------------------------------------------------------------------------------

TEST_F(FileTest, CopyCreatesANewDestination) {
    UmaskScope scope(022);
    const std::string data = pattern(10000);
    const std::string src = put("src", data);
    const std::string dest = at("dest");
    ASSERT_TRUE(hf_copyfile(dest.c_str(), src.c_str())) << log.dump();
    EXPECT_EQ(qvtest::read_file(dest), data);
    struct stat st {};
    ASSERT_EQ(stat(dest.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // Only the two files may be left; a working file that the copy had forgotten would show up
    // here.
    EXPECT_EQ(entries_of(dir), (std::set<std::string>{"src", "dest"}));
    EXPECT_TRUE(log.contains("Copying file " + src + " => " + dest));
}

TEST_F(FileTest, CopyReplacesTheDestinationWhole) {
    const std::string src = put("src", "new content\n");
    const std::string dest = put("dest", "old content that is longer\n", 0640);
    // A reader that opened the old file keeps reading it whole, never a half-written copy.
    hf_unique_fd reader(open(dest.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(hf_copyfile(dest.c_str(), src.c_str())) << log.dump();
    EXPECT_EQ(qvtest::read_file(dest), "new content\n");
    char old[64] = {};
    // The open descriptor still sees all 27 bytes of the old text. That works only if the new
    // content is put under the name as a new file; writing into the old one would change what this
    // reader gets.
    EXPECT_EQ(read(reader.get(), old, sizeof old - 1), 27);
    EXPECT_STREQ(old, "old content that is longer\n");
    struct stat st {};
    ASSERT_EQ(stat(dest.c_str(), &st), 0);
    // The mode of the replaced file is kept, although its content now sits in a new one.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(entries_of(dir), (std::set<std::string>{"src", "dest"}));
}

TEST_F(FileTest, CopyKeepsTheOwnerOfTheReplacedFile) {
    // Only root may give a file to another user, so other accounts skip the test.
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    const std::string src = put("src", "new\n");
    const std::string dest = put("dest", "old\n", 0644);
    ASSERT_EQ(chown(dest.c_str(), 65534, 65534), 0);
    ASSERT_TRUE(hf_copyfile(dest.c_str(), src.c_str())) << log.dump();
    struct stat st {};
    ASSERT_EQ(stat(dest.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(qvtest::read_file(dest), "new\n");
}

TEST_F(FileTest, CopyRefusesToCopyAFileOntoItself) {
    const std::string src = put("src", "precious\n");
    const std::string hard = at("hard");
    const std::string soft = at("soft");
    ASSERT_EQ(link(src.c_str(), hard.c_str()), 0);
    ASSERT_EQ(symlink(src.c_str(), soft.c_str()), 0);
    // The same file under its own name, a hard link and a symbolic link. The three paths differ as
    // text, so comparing names would not be enough to notice it.
    for (const std::string &dest : {src, hard, soft}) {
        log.clear();
        EXPECT_FALSE(hf_copyfile(dest.c_str(), src.c_str())) << dest;
        EXPECT_TRUE(log.contains("Refusing to copy " + src + " onto itself")) << log.dump();
    }
    EXPECT_EQ(qvtest::read_file(src), "precious\n");
    EXPECT_EQ(entries_of(dir), (std::set<std::string>{"src", "hard", "soft"}));
}

TEST_F(FileTest, CopyFailuresLeaveTheDestinationAlone) {
    const std::string dest = put("dest", "old\n");
    EXPECT_FALSE(hf_copyfile(dest.c_str(), at("missing").c_str()));
    // The reason logged for a copy that was given up is ECANCELED, and the destination still has
    // its old content.
    EXPECT_TRUE(log.contains(text_of(ECANCELED))) << log.dump();
    EXPECT_EQ(qvtest::read_file(dest), "old\n");

    // A source that cannot be read part way: a directory opens but does not read.
    log.clear();
    EXPECT_FALSE(hf_copyfile(dest.c_str(), dir.c_str()));
    EXPECT_EQ(qvtest::read_file(dest), "old\n");
    // The copy had already begun when the read failed, and it must not leave a partial file next
    // to the destination.
    EXPECT_EQ(entries_of(dir), (std::set<std::string>{"dest"}));

    EXPECT_FALSE(hf_copyfile(nullptr, dest.c_str()));
    EXPECT_FALSE(hf_copyfile(dest.c_str(), ""));
}

TEST_F(FileTest, CopyWaitsForTheLockOfTheDestination) {
    const std::string src = put("src", "copied\n");
    const std::string dest = put("dest", "");
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        const int fd = hf_open_ex(dest.c_str(), true, O_WRONLY | O_APPEND, 0);
        // The byte is sent only once the lock is held, so the parent cannot start its copy too
        // early and get the lock first.
        if (fd < 0 || write(ready[1], "x", 1) != 1) _exit(1);
        sleep_ms(300);
        if (write(fd, "held\n", 5) != 5) _exit(1);
        // Left behind while the lock is still held: the copy can only find it if it waited.
        qvtest::write_file(dest + ".released", "");
        // Ending the process closes the descriptor and so releases the lock, after the marker file
        // exists.
        _exit(0);
    }
    // Leaves the child as the only writer. If the child fails before it reports, the read below
    // returns 0 and the test fails instead of hanging.
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    ASSERT_TRUE(hf_copyfile(dest.c_str(), src.c_str())) << log.dump();
    EXPECT_EQ(access((dest + ".released").c_str(), F_OK), 0);
    EXPECT_EQ(wait_child(child), 0);
    // The text that the child wrote under the lock is gone, since the copy replaced the file after
    // it.
    EXPECT_EQ(qvtest::read_file(dest), "copied\n");
}

// --- formatted writes ------------------------------------------------------------------------

TEST_F(FileTest, FprintfWritesUpTo1023Characters) {
    const std::string path = put("out", "");
    hf_unique_fd fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(hf_fprintf(fd.get(), "%s", std::string(1023, 'a').c_str()));
    EXPECT_EQ(qvtest::read_file(path).size(), 1023u);
    EXPECT_TRUE(log.at(3).empty()) << log.dump();

    errno = 0;
    // One character over the limit is refused as a whole. The size stays at 1023, so no shortened
    // text was written.
    EXPECT_FALSE(hf_fprintf(fd.get(), "%s", std::string(1024, 'b').c_str()));
    EXPECT_EQ(errno, E2BIG);
    EXPECT_EQ(log.messages(3), std::vector<std::string>{text_of(E2BIG)});
    EXPECT_EQ(qvtest::read_file(path).size(), 1023u);

    // The file was opened for appending, so the next write starts at the new end, 0. With a plain
    // position it would start at 1023 and leave a hole before the text.
    ASSERT_EQ(ftruncate(fd.get(), 0), 0);
    EXPECT_TRUE(hf_fprintf(fd.get(), "%d %s|", 42, "x"));
    // An empty text is handed to hf_write like any other, which refuses a length of 0.
    log.clear();
    EXPECT_FALSE(hf_fprintf(fd.get(), "%s", ""));
    EXPECT_EQ(log.messages(3), std::vector<std::string>{text_of(EINVAL)});
    EXPECT_EQ(qvtest::read_file(path), "42 x|");
    EXPECT_FALSE(hf_fprintf(-1, "x"));
}

// --- line reader -----------------------------------------------------------------------------

std::vector<std::string> read_lines(int fd, size_t length) {
    std::vector<std::string> lines;
    // hf_readline may fill all of the given length, so the buffer has one byte more for the
    // terminating null.
    std::vector<char> buffer(length + 1);
    for (;;) {
        std::fill(buffer.begin(), buffer.end(), '\0');
        // False at the end of the file ends the loop, while an empty line still counts as a line
        // and returns true.
        if (!hf_readline(fd, buffer.data(), length)) break;
        lines.emplace_back(buffer.data());
        // A limit against a reader that never reports the end; the expected results are far
        // shorter.
        if (lines.size() > 100) break;
    }
    return lines;
}

TEST_F(FileTest, ReadlineSplitsLines) {
    struct Case {
        std::string content;
        size_t length;
        std::vector<std::string> lines;
    };
    const std::string long_crlf = std::string(5000, 'x');
    // A carriage return is removed only directly before a line feed, so "a\rb" and a final
    // "tail\r" keep theirs. With a length of 4, "abcd\nef" fills the buffer before the line feed
    // is seen; that line feed must still be consumed, or an empty line would follow. In "abc\r\n"
    // the carriage return is the fourth character and must not be returned as text.
    const Case cases[] = {
        {"a\r\nb\r\nc", 1023, {"a", "b", "c"}},
        {"a\nb\n", 1023, {"a", "b"}},
        {"\r\n\n\r\nx\n", 1023, {"", "", "", "x"}},
        {"a\rb\r\n", 1023, {"a\rb"}},
        {"tail\r", 1023, {"tail\r"}},
        {"", 1023, {}},
        {long_crlf + "\r\nnext\r\n", 1023, {}},  // filled in below
        // Lines longer than the buffer come back in pieces, without an empty piece after a
        // line that ends exactly at the buffer's end.
        {"abcdefg\nh", 4, {"abcd", "efg", "h"}},
        {"abcd\nef", 4, {"abcd", "ef"}},
        {"abc\r\nde\r\n", 4, {"abc", "de"}},
        {"abcdefgh\r\n", 4, {"abcd", "efgh"}},
    };
    int n = 0;
    // Taken by value, because the expected lines of the long case are added to the copy.
    for (Case c : cases) {
        if (c.content.size() > 5000) {
            // 5000 characters give four pieces of 1023 and a last one of 908, which substr
            // shortens by itself.
            for (size_t i = 0; i < 5000; i += 1023) {
                c.lines.push_back(long_crlf.substr(i, 1023));
            }
            c.lines.push_back("next");
        }
        const std::string path = put("lines" + std::to_string(n++), c.content);
        hf_unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_EQ(read_lines(fd.get(), c.length), c.lines) << testing::PrintToString(c.content);
    }
    EXPECT_TRUE(log.at(3).empty()) << log.dump();
}

TEST_F(FileTest, ReadlineRefusesBadArguments) {
    char buffer[8] = {};
    const std::string path = put("l", "x\n");
    hf_unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_FALSE(hf_readline(-1, buffer, 7));
    EXPECT_FALSE(hf_readline(fd.get(), nullptr, 7));
    // A length of 0 leaves no room for any character, so it is refused as an argument error and
    // not taken as an empty line.
    EXPECT_FALSE(hf_readline(fd.get(), buffer, 0));
    EXPECT_EQ(log.messages(3), std::vector<std::string>(3, text_of(EINVAL)));
}

// A program started with standard descriptors closed gets /dev/null in their place, so a file it
// opens next cannot become its standard output.
TEST(StdFds, ClosedOnesAreFilledWithDevNull) {
    // Runs in a child, because closing standard descriptors would damage the test process itself;
    // 0 means that its checks passed.
    EXPECT_EQ(qvtest::run_in_child([] {
                  close(0);
                  close(2);
                  ASSERT_TRUE(hf_open_std_fds());
                  struct stat null {};
                  ASSERT_EQ(stat("/dev/null", &null), 0);
                  for (int fd : {0, 2}) {
                      struct stat st {};
                      ASSERT_EQ(fstat(fd, &st), 0) << fd;
                      // Comparing device numbers shows that the descriptor refers to /dev/null
                      // itself and not just to some open file.
                      EXPECT_EQ(st.st_rdev, null.st_rdev) << fd;
                  }
                  hf_unique_fd next(open("/dev/null", O_RDONLY | O_CLOEXEC));
                  // open hands out the lowest free number, so a result above 2 proves that 0, 1
                  // and 2 are all taken.
                  EXPECT_GT(next.get(), 2);
                  // A second call finds nothing left to fill and still succeeds.
                  EXPECT_TRUE(hf_open_std_fds());
              }),
              0);
}

}  // namespace
