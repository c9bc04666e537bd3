// Work in a hosting user's home done with that user's identity.
//
// The administration tools run as root (or as the service account, started by root) and reach
// into hosting users' homes, which those users control. Rather than opening, editing or running
// anything there with the tool's privileges, qv_run_as_home_owner forks a child that first checks
// that the home is an absolute path naming a real directory (not a symbolic link), then drops for
// good to the home's owner (supplementary groups, group, then user, real, effective and saved),
// and only then does the caller's work. Whatever the work opens or starts has no more rights
// than the user already has. A process that is not privileged (neither its real nor its
// effective user is root) cannot switch and does the work with its own identity.
//
// The user owns the child once it has switched and may stop or slow it down: the parent waits at
// most the given number of seconds and then kills it, so nothing the user does can hold the tool
// up for longer.
//
// Untrusted input: the home path (from the domain protection files) and everything below it.
// Failures of the child are logged there (the log sink is inherited); the parent logs a child it
// could not start, wait for, or had to kill.
#pragma once

#include <sys/stat.h>

#include <functional>

// Exit statuses of the child beside those of the work, which must stay below 120.
inline constexpr int QV_HOME_MISSING = 120;   // the home does not exist
inline constexpr int QV_HOME_REFUSED = 121;   // not an absolute path of a real directory, or
                                              // its owner's identity could not be taken

// Runs `work` in a child with the identity of the owner of `home`; `work` receives the home's
// status (as lstat gave it before the switch) and returns the child's exit status. The result is
// that exit status, or -1 when the child could not be started, ended by a signal, or ran longer
// than `timeout_seconds` (and was killed).
int qv_run_as_home_owner(const char *home, unsigned timeout_seconds,
                         const std::function<int(const struct stat &home_status)> &work);
