// Starting a program without handing it the starting process's session.
//
// The tools that root starts run outside programs as hosting users and as the service account
// (the rotation script, bzip2, curl, sendmail, the downloaders and the platform's scripts). Once
// such a program has been started it is an ordinary process of that account, which may attach to
// it or read it through /proc. So it must hold nothing of the process that started it: a terminal
// on one of its descriptors would let the account push commands into the administrator's shell
// (TIOCSTI) or read what is typed there; a working directory, an open descriptor or the
// environment would hand over what root had opened, entered or set.
//
// hf_spawn starts every such program the same way. The program:
//   - runs in a session of its own (setsid), with no controlling terminal, and is killed when the
//     process that started it ends first (so a tool stopped at the terminal, or ended at its time
//     limit, stops what it started);
//   - reads its standard input from /dev/null, or from the descriptor the caller gives;
//   - writes its standard output and its standard error (unless the caller gives descriptors for
//     them, such as pipes it reads) into pipes that a relay, a forked copy of the caller, copies
//     to the caller's own standard output and error (hf_output_relay, below), so what the
//     program prints still reaches the administrator;
//   - holds no other descriptor;
//   - works in "/" or in the directory the caller names (the home it works on);
//   - gets the environment hf_spawn_environment gives, or the one the caller gives, never the
//     caller's own;
//   - has default signal actions and an empty signal mask, and the resource limits of
//     hf_fixed_limits (those a process without root cannot raise are lowered at most);
//   - optionally becomes an account for good (hf_drop_privileges) before any of that.
// Its file mode mask is the caller's, which every tool sets itself at start.
//
// The relay is the caller's child too, and outlives the program by a little: once the caller has
// reaped the program, hf_spawn_release lets the relay copy what the program left in its pipes
// and waits for it; a descendant that keeps a pipe open cannot hold the caller up. The relay is
// of the caller's account: a caller that has become a hosting user must not leave root's output
// to it (the user could stop it, and it would hold root's output for ever). Such a caller gives
// the program output descriptors of its own, pipes that root reads with an hf_output_relay of
// its own (qv_home_owner.h does this for the work it runs as a home's owner).
//
// Ownership: the descriptors the caller gives stay the caller's. hf_spawned holds the relay's
// end of the notification pipe until hf_spawn_release. A program that cannot be started is
// reported through errno, for the caller to log in its own words; bad arguments and failed waits
// are logged here.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "library/hf_fd.h"

struct hf_spawn_options {
    const char *directory = nullptr;     // the working directory; NULL: "/"
    int input = -1;                      // becomes standard input; -1: /dev/null
    int output = -1;                     // becomes standard output; -1: copied to the caller's
    int error_output = -1;               // becomes standard error; -1: copied to the caller's
    const char *account = nullptr;       // an account to become for good first (needs root)
    char *const *environment = nullptr;  // NULL: hf_spawn_environment() as it is at the start
    off_t max_file_size = 0;             // > 0: every file the program writes is bounded (below)
};

// A pipe, closed on exec, whose ends lie above the standard descriptors: with 0, 1 or 2 closed
// at start the system would hand those out, and a child's own redirections would close them
// again. False with errno set.
bool hf_make_pipe(hf_unique_fd *read_end, hf_unique_fd *write_end);
// Every signal at its default action, and none blocked.
void hf_default_signals();

struct hf_spawned {
    pid_t pid = -1;       // the program
    pid_t relay = -1;     // the process that copies its output; -1 when there is none
    int relay_hold = -1;  // closed when the program has ended, which tells the relay
};

// The environment of a program started for the service account ("NAME=value" texts): a fixed
// PATH, and of the variables a set-user-ID process may read, those that are set among this
// system's own (the installation root, the limits that tests lower, the debug switch) and the
// machine's download settings that curl reads (proxies, trusted certificate authorities), which
// the downloaders need. A program started for a hosting user is given less (the caller's own
// `environment`).
std::vector<std::string> hf_spawn_environment();

// One resource limit of hf_fixed_limits.
struct hf_limit {
    int resource;
    const char *name;  // for the log
    unsigned long long soft;
    unsigned long long hard;
};
// The resource limits a program started by this system gets, whatever its starter had: a caller
// that lowered one could end or starve the program halfway (a file cut off at the size limit,
// the CPU limit's signal, a failed open), one that raised one would hand the program more than
// the system gives. No ceiling on file size, CPU time, memory and file locks; the stack at the
// usual 8 MiB soft limit under no hard ceiling (an unlimited soft stack makes a program lay out
// its memory the old way); no core files; 1024 open files (524288 at most); processes and queued
// signals at the kernel's own default ceiling, half the system's thread ceiling
// (/proc/sys/kernel/threads-max, which is never below the installation root); the other
// ceilings at the kernel's defaults. False, logged, when the thread ceiling cannot be read.
bool hf_fixed_limits(std::vector<hf_limit> *limits);
// Sets the limits of hf_fixed_limits for this process. A hard ceiling the process may not raise
// (without root, or as root without the resource capability, as in some containers) is kept
// where it is. With `exact`, each soft value must still be the table's (false otherwise, so that
// nothing is run under a lower one); without it, a soft value above the ceiling kept comes down
// to it. False, logged, when a limit could not be set.
bool hf_set_fixed_limits(bool exact);

// Root's side of what a process of another account prints: copies what comes through the pipes
// that process writes its standard output and error into to this process's own standard output
// and error. On a terminal every byte that is not printable ASCII, tab or line feed is shown as
// '?', as in the log calls, so that the writer cannot send terminal sequences of its own; into
// pipes and files the bytes are copied as they are. At most QV_PROGRAM_OUTPUT_MAX_BYTES of each
// stream are copied: the account may write into the pipes without end (it can take them from
// its program), so past the bound what comes is read and dropped, and the writer is never held
// up. finish() then writes one line on standard error for each stream that was cut, "The output
// of [<program>] was cut after <bound> bytes: <n> more bytes left out" (or "The error output of
// ..."), on a line of its own: after what was last written to standard error, or to either
// stream when the two are one file (the same pipe, terminal or file, as cron and a terminal give
// them), whichever of the two wrote last. While the relay lives SIGPIPE is ignored, so that a
// reader of this process's output that has gone makes the copies fail, not the process end; the
// pipes are still emptied. The read ends stay the caller's; `program` is borrowed and must
// outlive the relay. Nothing is allocated, so a forked child of a threaded process may use it.
class hf_output_relay {
public:
    // Copies `output` to standard output and `error_output` to standard error (-1: no such
    // stream); the cut lines name `program`. `output_bound` replaces QV_PROGRAM_OUTPUT_MAX_BYTES
    // as the bound of the output, for a writer whose output is bounded already and that root
    // wants whole.
    hf_output_relay(const char *program, int output, int error_output,
                    unsigned long long output_bound = QV_PROGRAM_OUTPUT_MAX_BYTES);
    ~hf_output_relay();
    hf_output_relay(const hf_output_relay &) = delete;
    hf_output_relay &operator=(const hf_output_relay &) = delete;

    enum class stop {
        until,     // `until` became readable (the writer has ended)
        drained,   // every pipe has ended: nothing more can come
        deadline,  // the deadline came
        failed,    // the wait failed (logged)
    };
    // Copies what comes until `until` (-1: none) is readable, every pipe has ended, or
    // `deadline_ms` (a time of CLOCK_MONOTONIC in milliseconds; -1: none) has come.
    stop copy_until(int until, long long deadline_ms);
    // Copies what is still in the pipes, a bounded number of reads each (so a descendant of the
    // writer that goes on writing does not keep it busy), then writes the cut lines. Once only.
    void finish();

private:
    struct stream {
        int from;
        int to;
        bool terminal;  // `to` is a terminal: only printable text reaches it
        bool failed;    // `to` took no more; the pipe is still emptied
        const char *what;
        unsigned long long bound;    // bytes copied at most
        unsigned long long copied;   // bytes that reached `to` (or were meant to)
        unsigned long long dropped;  // bytes read past the bound
        char *last;                  // the last byte written to the file of `to`
    };
    enum class copied { some, none_now, ended };
    copied copy_once(stream *s);

    const char *program_;
    bool shared_;  // standard output and error are one file
    stream streams_[2] = {};
    int count_ = 0;
    char last_output_ = '\n';
    char last_error_ = '\n';
    struct sigaction old_pipe_ {};
    bool finished_ = false;
};

// Starts the program at `path` (an absolute path, or one relative to the working directory at
// the call) with `argv` (argv[0] its name), as described above. With a positive
// `max_file_size`, every file the program writes is limited to that many bytes (RLIMIT_FSIZE,
// soft and hard): a write past it ends the program by SIGXFSZ. True once the program runs; false
// when it could not be started, with errno saying why (its start is then wholly undone: nothing
// is left to reap).
bool hf_spawn(const char *path, char *const argv[], const hf_spawn_options &options,
              hf_spawned *child);

// After the caller has reaped child->pid: lets the relay copy what is left and reaps it.
void hf_spawn_release(hf_spawned *child);

// Waits for the program (retrying when a signal interrupts the wait) and releases the relay.
// The wait status, or -1 when the wait failed.
int hf_spawn_wait(hf_spawned *child);
