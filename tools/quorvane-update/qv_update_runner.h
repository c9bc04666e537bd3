// How the periodic updater runs its steps: each step is a child process in a process group of
// its own, given a time limit, and the whole group is ended when the limit passes or the updater
// is told to stop. A program a step starts in turn (a curl started by the definitions updater)
// is in that group, or (started through hf_spawn, in a session of its own) is killed as soon as
// the step that started it ends, so nothing of a step outlives its end.
//
// qv_update_signals_init sets the process up once (again after detaching): SIGPIPE is ignored, so
// a step that stops reading its input is an EPIPE, never the updater's death; SIGTERM, SIGINT and
// SIGHUP are caught and only noted, and are let through, like SIGCHLD, only while the updater
// waits for a step, so none is missed and none breaks a half-done file operation. Every child
// starts with default signal actions and an empty signal mask.
//
// A step runs a program (by absolute path and argument vector, never a shell; optional text on
// its standard input, /dev/null without it) or a function of the updater in a forked child (for
// work that starts programs through the library, such as the mail composer). A program is started
// by hf_spawn (hf_spawn.h): in a session of its own, which is its process group, with nothing of
// the updater's terminal, descriptors, directory or environment; what it prints is copied to the
// updater's standard output and error (/dev/null once detached).
//
// A program step runs either with the updater's identity, or as an account for good: the child
// becomes that account (user and group IDs, real, effective and saved, and no other group) before
// the program starts, so neither it nor what it starts can take root back, whatever the updater
// holds. A child that cannot become the account starts nothing, and the step did not start
// (not_started).
//
// At the time limit, or when a termination signal arrives, the step's group gets SIGTERM, and
// SIGKILL when its leader has not ended after a grace period; the leader is then reaped. After a
// termination signal no further step starts.
//
// Results are data: how the step ended and its exit status or signal. Nothing is logged here
// except failures of the system calls themselves.
#pragma once

#include <string_view>

// The time limit of a step in seconds when nothing lowers it.
inline constexpr int QV_UPDATE_STEP_TIMEOUT = 1800;
// The longest wait between SIGTERM and SIGKILL for an ended step.
inline constexpr int QV_UPDATE_STEP_GRACE = 5;
// The environment variable (read with secure_getenv) that lowers the limit of every step, in
// whole seconds; it can never raise it.
inline constexpr char QV_UPDATE_TIMEOUT_ENV[] = "QUORVANE_UPDATE_TIMEOUT";

enum class qv_step_end {
    exited,       // the program ended by itself: `status` is its exit status
    signaled,     // a signal ended it: `status` is the signal
    timed_out,    // ended by the updater at the time limit
    terminated,   // ended (or never started) because the updater was told to stop
    not_started,  // could not be started: `status` is the errno value
};

struct qv_step_result {
    qv_step_end end;
    int status;
};

// Ignores SIGPIPE and catches the termination signals as described above.
void qv_update_signals_init();
// The termination signal that arrived, or 0.
int qv_update_terminated();
// The time limit of a step: QV_UPDATE_STEP_TIMEOUT, or the smaller positive value of the
// environment variable.
int qv_update_step_timeout();

// Runs `argv` (argv[0] an absolute path) within `timeout` seconds, with `input` written to its
// standard input; with `account`, as that account for good, else with the updater's identity.
qv_step_result qv_run_program(char *const argv[], const std::string_view *input, int timeout,
                              const char *account);
// Runs `work(data)` in a forked child within `timeout` seconds; its exit status is 0.
qv_step_result qv_run_function(void (*work)(void *), void *data, int timeout);
