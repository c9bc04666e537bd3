// The crash trap: a program that crashes leaves its core dump in a directory of its own instead
// of wherever it happened to be working.
//
// A program calls hf_trap_segfault once, early in main, with a directory it trusts and its
// name. The call raises the core-file size limit, creates a fresh directory
// "<directory>/<name>.<pid>.XXXXXX" exclusively with mode 0700 (so no name made beforehand by
// someone else is ever used), and installs the handlers:
//   - SIGSEGV, SIGILL, SIGABRT, SIGFPE: change into the directory, then end the process with the
//     signal's default action, which dumps core there (where the system's core pattern writes to
//     the working directory);
//   - SIGTERM, SIGINT, SIGHUP: remove the directory while it is still empty, then take the
//     signal's earlier action again (normally the default, which ends the process) and re-raise
//     it;
//   - at a normal exit the still-empty directory is removed, so runs that do not crash leave
//     nothing behind.
// The handlers do only async-signal-safe work and nothing in a forked child that did not install
// the trap itself. The directory's text is allocated once and released only at exit.
//
// Failures are logged (debug and error lines of the library's log calls) and give false; the
// program then runs without the trap (the core limit stays raised). Callers do not stop on it.
#pragma once

// Installs the trap. `directory` and `name` must be non-empty; `directory` is used as given
// (callers form it below the installation root).
bool hf_trap_segfault(const char *directory, const char *name);

// The handlers and the exit routine the trap installs.
void __hf_handle_segfault(int sig);
void __hf_segv_forget_core_dir(int sig);
void __hf_segv_atexit();
