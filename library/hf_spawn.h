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
//     to the caller's own standard output and error, so what the program prints still reaches
//     the administrator; on a terminal every byte that is not printable ASCII, tab or line feed
//     is shown as '?', as in the log calls, so that the program cannot send the terminal
//     sequences of its own. At most QV_PROGRAM_OUTPUT_MAX_BYTES of each stream are copied: the
//     account may write into the pipes without end (it can take them from its program), so past
//     the bound the relay reads and drops, and the program is never held up; once it has ended,
//     one line on the caller's standard error names the program and the bytes left out;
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
// and waits for it; a descendant that keeps a pipe open cannot hold the caller up.
//
// Ownership: the descriptors the caller gives stay the caller's. hf_spawned holds the relay's
// end of the notification pipe until hf_spawn_release. A program that cannot be started is
// reported through errno, for the caller to log in its own words; bad arguments and failed waits
// are logged here.
#pragma once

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
