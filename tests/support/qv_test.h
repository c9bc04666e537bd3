// Support every test uses: a fresh installation root, a log sink that captures lines, and runs
// of a test body in a forked child under another account.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qvtest {

// A fresh temporary directory set as QUORVANE_ROOT for the life of the object; removed with
// everything in it afterwards.
class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot &) = delete;
    TempRoot &operator=(const TempRoot &) = delete;

    const std::string &dir() const { return dir_; }
    // `path` (absolute, such as "/etc/quorvane/x") below the root.
    std::string path(const std::string &path) const { return dir_ + path; }
    // Creates the directory `path` below the root, with its parents.
    std::string mkdirs(const std::string &path, mode_t mode = 0755) const;
    // Writes `content` to `path` below the root, creating the parents.
    std::string write(const std::string &path, const std::string &content,
                      mode_t mode = 0644) const;
    std::string read(const std::string &path) const;
    // Lets other accounts walk into the root (for runs under another account).
    void open_up() const;
    // Puts a link to each of the machine's programs (absolute paths) at its own path below the
    // root, where the programs under test look for it.
    void link_programs(const std::vector<std::string> &programs) const;
    // Leaves the directory in place when the root goes (for a benchmark that lays out an
    // installation for programs started afterwards).
    void keep() { keep_ = true; }

private:
    std::string dir_;
    std::string old_root_;
    bool had_old_root_ = false;
    bool keep_ = false;
};

struct LogLine {
    int priority;
    std::string text;
};

// Captures every line of the library's log calls while it lives; debug lines on by default.
class LogCapture {
public:
    explicit LogCapture(bool debug = true);
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    const std::vector<LogLine> &lines() const;
    // True when some line holds `text`.
    bool contains(const std::string &text) const;
    // Lines of one priority (3 error, 6 info, 7 debug).
    std::vector<std::string> at(int priority) const;
    // The messages of the lines of one priority, without the "file:line LEVEL function(): " in
    // front of them.
    std::vector<std::string> messages(int priority) const;
    void clear();
    std::string dump() const;
};

// Runs `body` in a forked child; with `user`, the child first becomes that account (real and
// effective user and group IDs). The child's exit status tells whether `body` raised a test
// failure: the result is 0 when it did not, and -1 when the child could not run or died.
int run_in_child(const std::function<void()> &body, const char *user = nullptr);
// The same as the user `uid` with the group `gid` and no other group, for accounts the account
// database may not know (hosting users of the tests).
int run_in_child_as(const std::function<void()> &body, uid_t uid, gid_t gid);
// In a forked child: becomes `user` (nothing for NULL) as run_in_child does, or exits with 2.
void become_in_child(const char *user);

// Calls `check` over and over on a thread of its own until stop(): a reader racing a writer.
class RacingReader {
public:
    explicit RacingReader(std::function<bool()> check);
    ~RacingReader();
    RacingReader(const RacingReader &) = delete;
    RacingReader &operator=(const RacingReader &) = delete;

    struct Count {
        int reads;
        int misses;  // calls that returned false
    };
    // Ends the calls (at most one more) and says how they went.
    Count stop();

private:
    std::atomic<bool> done_{false};
    std::atomic<int> reads_{0};
    std::atomic<int> misses_{0};
    std::thread thread_;
};

// A list of `count` entries such as administrators and hosting users write: exact addresses and
// wildcard entries of several forms ("*@site7.example", "*@*.site7.example", "sales7*@*",
// "*-7@*", "*.mail7.example"), a comment line after every tenth, none of which matches a sender
// at "pal.example" or "spammer.example"; then the line `last`.
std::string ordinary_list(int count, const std::string &last);

// Sleeps `ms` milliseconds, through interruptions.
void sleep_ms(long ms);
// A monotonic clock in milliseconds.
long long now_ms();

// The user ID of an account, or -1.
uid_t uid_of(const char *user);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content, mode_t mode = 0644);

// Writes a Berkeley DB B-tree at `path` holding `records` (each key stored with its NUL, as the
// system stores keys) and cuts the file in the middle, at a page boundary: the file still opens,
// but a walk of its records fails part of the way. Give it enough records to fill many pages (a
// thousand short ones do).
void write_damaged_db(const std::string &path,
                      const std::vector<std::pair<std::string, std::string>> &records);

}  // namespace qvtest
