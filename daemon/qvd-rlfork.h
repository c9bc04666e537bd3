// The rate-limiter process: the only reader of the queue files the connection children write and
// the only writer of the two rate databases they read.
//
// rate_limit_fork is its main loop. It attaches the one-byte run flag (a System V shared-memory
// segment made by the caller), sets it to 1, and until the flag drops to 0 polls the queue
// directory every 500 milliseconds: each queue file is read, deleted and stored in the minute
// buckets (quorvane-storage); a collation pass publishes the counts after more than 20 stored
// operations, or when operations are pending and more than 5 seconds have passed since the last
// successful pass, or at once when the clock was set back since the last pass (which then counts as
// made now). When the flag drops it finishes its scan, runs a last pass when operations are
// pending, frees everything and returns; the caller then exits 0.
//
// Queue entries are untrusted: each is opened without following links and without blocking, and
// judged on the open descriptor. Regular files are consumed (and deleted even when their packet is
// refused), directories are left alone, and anything else is removed (never through a link).
// A file that cannot be opened is left for the next scan.
//
// A queue file is deleted before its packet is read from the open descriptor, and counted only
// when the deletion succeeded: a file that cannot be deleted (a queue directory the service
// account cannot write) stays in the queue and is neither read nor counted, so no event is ever
// counted twice. Such a queue is reported once when entries first cannot be removed, and once
// more when removing works again.
//
// Failures are logged through the log calls (syslog once the loop runs); nothing is returned.
#pragma once

#include <ctime>

#include "library/hf_list.h"

// What the loop carries from one scan to the next.
struct rate_limiter_state {
    hf_list *buckets = nullptr;  // minute buckets, in creation order
    unsigned count = 0;          // operations stored since the last successful pass
    time_t last = 0;             // time of the last successful pass
    bool stuck = false;          // queue entries could not be removed (reported once)
};

// Runs until the run flag in the shared-memory segment `run_flag_id` drops to 0.
void rate_limit_fork(int run_flag_id);

// One scan of the queue directory: consumes every entry and runs the passes that are due,
// including the one after the scan. False when the directory cannot be opened.
bool __scan_queue(rate_limiter_state *state);
// Frees the buckets.
void __free_rate_limiter(rate_limiter_state *state);
