// Logging, run-as, stopwatch and allocation reporting of the utility library.
//
// Every function of the system reports through three log calls. They format into a 256-byte
// stack buffer (at most 254 characters reach the sink), replace every byte that is not printable
// in the current locale by '?', and hand the result to the one process-wide sink as a single
// argument of a fixed format, so a '%' in a message is never interpreted twice. They never fail
// and never allocate. With no sink set, everything is dropped.
//
// Debug lines appear only when debug is enabled: either explicitly through
// hf_log_enable_debug(), or when VERBOSEDEBUG is present in the environment at the first debug
// call of the process (looked up once; later changes of the environment have no effect).
//
// The sink, the debug switch and the out-of-memory hook are process-wide plain variables: the
// system has no threads.
#pragma once

#include <sys/time.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

using hf_log_sink = void (*)(int priority, const char *format, ...);

// The process-wide sink; NULL drops every line.
extern hf_log_sink hf_log_callback;

void hf_set_log_callback(hf_log_sink callback);

void hf_log_info(const char *format, ...) __attribute__((format(printf, 1, 2)));
void hf_log_error(const char *function, const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void hf_log_debug(const char *function, const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// Turns debug lines on or off for the rest of the process, whatever VERBOSEDEBUG says; programs
// call it for their debug option before anything else logs.
void hf_log_enable_debug(bool enabled);
// Forgets the looked-up switch, so the next debug call reads VERBOSEDEBUG again (for tests).
void hf_log_forget_debug_lookup();

// Ready-made sinks that print each line, cut to 254 characters, on standard output or standard
// error.
void hf_log_to_stdout(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));
void hf_log_to_stderr(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));

// One line as the sink received it: its priority and the whole formatted text.
struct hf_log_line {
    int priority;
    std::string text;
};

// While a recording lives, the lines of the log calls are kept in it instead of reaching the
// sink (a reader that keeps what it read keeps the lines the reading wrote with it, and replays
// them at each later use, so the log reads as if the file had been read again). Recordings nest:
// the innermost one keeps the lines. Unlike the log calls themselves, recording allocates.
class hf_log_recording {
public:
    hf_log_recording();
    ~hf_log_recording();
    hf_log_recording(const hf_log_recording &) = delete;
    hf_log_recording &operator=(const hf_log_recording &) = delete;

    // The lines kept so far, which the recording gives up.
    std::vector<hf_log_line> take();
    // True when a kept line is an error or an information line (priority below 7).
    bool reported() const;

private:
    std::vector<hf_log_line> lines_;
    std::vector<hf_log_line> *outer_;
    hf_log_sink sink_;
};

// Hands recorded lines to the present sink, in order, as they were first written.
void hf_log_replay(const std::vector<hf_log_line> &lines);

// Logs the text for ENOMEM (uncut) and then calls the out-of-memory hook, if one is set.
void hf_report_enomem(const char *function, const char *file, int line);
void hf_set_enomem_hook(void (*hook)());

// calloc that reports a failure through hf_report_enomem.
void *hf_calloc_ex(const char *function, const char *file, int line, size_t count, size_t size);

// Makes the process run with the effective user ID of the named account. True when it does
// (also when it already did); root asked to become root stays root.
bool hf_set_run_as(const char *user);
// Makes the process run as the account with these IDs for good: supplementary groups, group and
// user IDs (real, effective and saved) all become the account's, so root cannot be had back, and
// the process is not dumpable (so the account cannot attach to it, or read what root left in it
// through /proc). It
// needs root as the real, effective or saved user; a process that already runs as the account
// alone is left as it is. False, with an error line, when a step fails.
bool hf_drop_privileges_to(const char *user, uid_t uid, gid_t gid);
// hf_drop_privileges_to for the named account, looked up in the account database (an unknown
// account is an error line and false). Both keep errno of a failed step for the caller.
bool hf_drop_privileges(const char *user);
// True when the real, effective or saved user ID is root: the process runs as root or can take
// root back (as after hf_set_run_as).
bool hf_holds_root();
// What a program that fetches or parses data from outside does first: when the process holds
// root (hf_holds_root), it becomes the named account for good (hf_drop_privileges), so that
// neither it nor any program it starts can take root back; a process without root is left as it
// is. False, with an error line, when the switch fails.
bool hf_give_up_root(const char *user);

struct hf_stopwatch {
    struct timeval start;
    struct timeval stop;
};

bool hf_stopwatch_start(hf_stopwatch *stopwatch);
// Elapsed seconds since the start, or -1.0.
double hf_stopwatch_stop(hf_stopwatch *stopwatch);

#define HF_LOG_ERROR(...) hf_log_error(__func__, __FILE_NAME__, __LINE__, __VA_ARGS__)
#define HF_LOG_DEBUG(...) hf_log_debug(__func__, __FILE_NAME__, __LINE__, __VA_ARGS__)
#define HF_LOG_INFO(...) hf_log_info(__VA_ARGS__)
// The system's text for an errno value, as an error line of the calling function.
#define HF_LOG_ERRNO(err) hf_log_error(__func__, __FILE_NAME__, __LINE__, "%s", strerror(err))
#define HF_REPORT_ENOMEM() hf_report_enomem(__func__, __FILE_NAME__, __LINE__)
#define HF_CALLOC(count, size) hf_calloc_ex(__func__, __FILE_NAME__, __LINE__, (count), (size))
