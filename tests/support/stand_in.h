// Stand-ins for outside programs that this machine lacks or that a test must watch: a shell
// script at a fixed path that records every call (real and effective user, its own path, its
// arguments) in a directory of its own, then runs the shell text the test gives it. Ready-made
// behaviours record the identity the call runs with, and wrap the real program to show the size
// of every file it left.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/program.h"

namespace qvtest {

class TempRoot;

// What a call found itself running as (the lines of /proc/self/status), and whether it could make
// itself root again.
struct ProcessIdentity {
    std::vector<std::string> uids;  // real, effective, saved, file system
    std::vector<std::string> gids;
    std::string groups;             // supplementary groups, blank-separated
    std::string cap_permitted;      // hexadecimal
    bool took_root = false;         // the real and effective user could be made root
    std::string raw;                // the record as written, for messages
};

class StandIn;

// Puts a stand-in that wraps (StandIn::wrapping) the program at `real` (default: `program`)
// at `program`'s place below `root`, instead of what stood there, watching `watched`; its records
// lie below root's "/records" and any account may write them.
std::unique_ptr<StandIn> wrap_in_root(const TempRoot &root, const std::string &program,
                                      const std::string &watched, const std::string &real = "");

// The identities that kRecordIdentity recorded in `dir` (a stand-in's or another recording
// program's directory, where it ran with $out set to it), oldest first.
std::vector<ProcessIdentity> identities_in(const std::string &dir);
// The identity a running process has now, from /proc (took_root is not probed and stays false).
ProcessIdentity identity_of(pid_t pid);

// A program that waited for a lock, seen while it waited.
struct LockWaiter {
    size_t holders = 0;         // the processes that held the lock file open
    ProcessIdentity identity;   // the identity of the first of them
    ProgramRun run;             // how the program ended
};

// Holds a whole-file write lock on the existing file `lock` while `run` starts a program on a
// thread of its own, until another process holds the file open (the program, or a process of
// it, waiting for the lock; at most 20 seconds); then notes them, releases the lock and waits
// for the program. The thread is the caller's business: in a child forked by a process with
// threads of its own, a new thread may wait for ever on a lock that another held at the fork.
LockWaiter waiter_for_lock(const std::string &lock, const std::function<ProgramRun()> &run);

// True when the file at `path` belongs to the account: its user and its group.
bool is_owned_by_account(const std::string &path, const char *user);

// True when `id` is the account's for good: its user and group IDs in all four places, its own
// group alone, no permitted capability, and no way back to root.
bool is_account_for_good(const ProcessIdentity &id, const char *user);

struct StandInCall {
    std::string real_uid;
    std::string effective_uid;
    std::string path;               // $0: the path the script was run by
    std::vector<std::string> args;  // $1 ...
};

// The fields of NUL-separated text (a record, /proc/<pid>/environ).
std::vector<std::string> split_nul(const std::string &raw);

class StandIn {
public:
    // Behaviour that keeps what the call gets on its standard input (see inputs()).
    static constexpr const char *kRecordInput = "cat > \"$out/input.$(/bin/date +%s%N).$$\"";
    // Behaviour that records the identity the call runs with (see identities()). The shell
    // has by then made its effective IDs its real ones, as it does when they differ.
    static const char *const kRecordIdentity;
    // Behaviour that records the identity, runs the real program at `real` with the call's
    // arguments as its child, then records the size of every file below `watched` and ends as
    // the program did: with its exit status, or by the signal that ended it (see
    // largest_file()).
    static std::string wrapping(const std::string &real, const std::string &watched);

    // Writes the script at `path` (an absolute path; its directories are made) and records its
    // calls under `record_dir` (made when missing). `behaviour` is shell text run after the
    // call is recorded; it sees the record directory as $out. `prologue`, when given, runs
    // before the call is recorded, while the shell has not yet started any command: the only
    // place to see the process state it was started with (the shell clears its signal mask
    // around the first command it starts).
    StandIn(const std::string &path, const std::string &behaviour, const std::string &record_dir,
            const std::string &prologue = "");

    const std::string &path() const { return path_; }
    const std::string &record_dir() const { return out_; }
    // Every call so far, oldest first.
    std::vector<StandInCall> calls() const;
    // Forgets the calls with their identities and files (not their inputs).
    void forget() const;
    // What the calls with kRecordInput got on standard input, oldest first.
    std::vector<std::string> inputs() const;
    // The identities the calls with kRecordIdentity (or wrapping()) recorded, oldest first.
    std::vector<ProcessIdentity> identities() const;
    // The largest file seen below the watched directory after the wrapped program of any call
    // had ended (0 when none was seen).
    off_t largest_file() const;

private:
    std::string path_;
    std::string out_;
};

}  // namespace qvtest
