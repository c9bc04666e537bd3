// A real quorvane-daemon in a test's installation root, and what the tests ask of it.
//
// lay_out_installation gives a TempRoot the installed tree of scripts/layout (hosting.h), the
// product switched on and a hosts file.
//
// Daemon starts the program as a child of the test (with -f by default, so its exit status can be
// waited for) with its standard output and error in files, and waits until its socket exists. Its
// destructor kills what is left of it (listener and rate limiter). The sanitizers' leak check is
// off for it: a process that changed its user cannot be inspected at exit.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/qv_test.h"

namespace qvtest {

inline constexpr const char *kDaemonSocket = "/run/quorvane/quorvane.sock";
inline constexpr const char *kDaemonPidFile = "/run/quorvane/quorvane-daemon.pid";

void lay_out_installation(const TempRoot &root);

class Daemon {
public:
    // `program`: the built daemon, or the path of an installed one.
    explicit Daemon(const TempRoot &root, std::string program = "quorvane-daemon")
        : root_(root), program_(std::move(program)) {}
    ~Daemon();
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

    // Starts the daemon; true once its socket exists, its rate limiter runs and its pid file
    // names it; false when it ended first or took more than 30 seconds.
    bool start(const std::vector<std::string> &args = {"-f"});
    // SIGTERM, then waits: the exit status (128 + signal when one ended it), -1 after 30 seconds.
    int stop();
    // Waits for the end without a signal.
    int wait();
    pid_t pid() const { return pid_; }
    std::string out() const;
    std::string err() const;
    // The rate limiter among the listener's children, or 0.
    pid_t rate_limiter() const;
    std::vector<pid_t> children() const;

private:
    const TempRoot &root_;
    std::string program_;
    pid_t pid_ = -1;
    mutable pid_t rate_limiter_ = 0;
    std::string out_path_;
    std::string err_path_;
};

// The text of /proc/<pid>/<name>, "" when the process is gone.
std::string proc_text(pid_t pid, const std::string &name);
// True while the process exists (also as an unreaped zombie).
bool process_exists(pid_t pid);

// The System V shared-memory segments a process created: (size, permission bits) each.
struct Segment {
    size_t size;
    unsigned mode;
};
std::vector<Segment> segments_created_by(pid_t pid);

// One connection to the daemon's socket: `request` is written (then the writing side is shut),
// and everything the daemon sends until it closes is returned. An empty `request` just closes.
std::string exchange(const std::string &socket_path, const std::string &request);

}  // namespace qvtest
