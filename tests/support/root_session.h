// The administrator's side and the attacker's side of an attack on root's session.
//
// RootShell is an administrator at an interactive root shell on a pseudo-terminal, as on a
// server's console or over ssh: the shell is the session leader with the terminal as its
// controlling terminal, works in a private directory that only root may enter, holds a root-only
// file open on descriptor 7 and has a secret in its environment. The test types lines into it and
// reads the screen.
//
// AccountWatcher is a process of another account (a hosting user, the service account) that
// watches for processes of its own account to appear, as the programs that a root tool starts
// as that account do, and goes through each one the way an attacker would: it reads its
// controlling terminal, session, working directory, descriptors and environment through /proc,
// takes its descriptors over with pidfd_getfd and reads root's file through them, and attaches to
// it with ptrace to make it push a command into the terminal (TIOCSTI) on each of its
// descriptors. What it found is reported per process.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qvtest {

class RootShell {
public:
    // Starts `/bin/bash` interactively on a new pseudo-terminal, working in `private_dir` (made,
    // root's, 0700), with `root_file` (made, root's, 0600) open on descriptor 7 and the
    // variables `env` ("NAME=value") and `secret` (as SECRET=...) beside a plain PATH and HOME.
    RootShell(const std::string &private_dir, const std::string &root_file,
              const std::string &secret, const std::vector<std::string> &env);
    ~RootShell();
    RootShell(const RootShell &) = delete;
    RootShell &operator=(const RootShell &) = delete;

    // Types `line` and a line end, then waits (at most `seconds`) until the shell has run it: the
    // screen text from then on, up to the shell's answer to a marker command typed after it.
    // Everything the screen showed meanwhile is kept in screen().
    std::string run(const std::string &line, int seconds = 120);
    // Everything the terminal has shown so far.
    const std::string &screen() const { return screen_; }
    pid_t session() const { return pid_; }

private:
    int master_ = -1;
    pid_t pid_ = -1;
    int markers_ = 0;
    std::string screen_;
};

// What the watcher found in one process of its account.
struct WatchedProcess {
    pid_t pid = 0;
    std::string comm;  // the program's name, as /proc shows it
    // False for a process of the account that it cannot get into (a tool's own process that gave
    // up root is not dumpable): what it holds is out of the account's reach, and not looked at.
    bool reachable = false;
    std::vector<std::string> findings;  // what of root's it could reach; empty: nothing
};

// What the watcher looks for: root's session, directory, file and secret.
struct RootTraces {
    pid_t session = 0;         // root's shell's session
    std::string directory;     // root's private working directory
    std::string file;          // root's file, open in root's shell
    std::string file_content;  // what it holds
    std::string secret;        // in root's environment
    std::string push;          // the line pushed into a terminal
};

class AccountWatcher {
public:
    // Starts watching as the account `uid` (group `gid`, no other group); returns once the
    // watcher runs.
    AccountWatcher(uid_t uid, gid_t gid, const RootTraces &traces);
    ~AccountWatcher();
    AccountWatcher(const AccountWatcher &) = delete;
    AccountWatcher &operator=(const AccountWatcher &) = delete;

    // Ends the watch and gives every process seen, in the order they were seen.
    std::vector<WatchedProcess> stop();

private:
    pid_t pid_ = -1;
    int stop_ = -1;
    int report_ = -1;
};

}  // namespace qvtest
