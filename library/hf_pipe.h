// The pipe runner: starts a program as a child process whose standard input and standard output
// are connected to the caller through two pipes, lets the caller feed and read it through two
// callbacks, and gives back the child's exit status.
//
// The program is named by its path (a relative one is taken from the working directory) and
// started by hf_spawn (hf_spawn.h: no PATH search, never a shell, nothing of the caller's session;
// its standard error is copied to the caller's). Its argument vector is the base name of the path followed by the words of one argument string that
// the runner splits itself: words are separated by blanks, a double-quoted stretch stays one word
// with its blanks (the quotes vanish, and a quote also ends or starts a word where it stands),
// and an argument string holding ';' is refused before anything is started. The argument string
// may come from configuration but is never interpreted by a shell.
//
// hf_pipe_t is made by hf_init_pipe and freed by hf_clean_pipe; the caller holds it in between.
// The caller's two ends belong to the record until a callback is given one: the reader owns the
// read end it is given and closes it; the write end is closed by hf_pipe after the writer. Ends
// still open when hf_clean_pipe runs are closed by it before it waits, so a child never waits for
// input that will not come, nor blocks on a full pipe that nobody reads.
//
// The pipes never land on descriptors 0 to 2, even when the caller started with one of them
// closed. Every failure is logged once and returned as NULL or -1, a program that cannot be
// started included.
#pragma once

#include <sys/types.h>

#include "library/hf_spawn.h"

struct hf_pipe_t {
    // [0] the caller's read end, [1] the child's standard output.
    int from_child[2];
    // [0] the child's standard input, [1] the caller's write end.
    int to_child[2];
    hf_spawned child;
};

// A callback gets the caller's end of one pipe and the caller's data.
using hf_pipe_callback = void (*)(int fd, void *data);

// Starts `path` with the words of `args` (NULL for none), calls `writer` with the write end and
// closes that end, calls `reader` with the read end (which the reader closes), and waits for the
// child. Returns hf_clean_pipe's result; -1 when the path is NULL or empty, or the start (the
// program cannot be run) or the wait fails.
int hf_pipe(const char *path, const char *args, hf_pipe_callback reader, hf_pipe_callback writer,
            void *data);

// Creates both pipes and starts the program; the caller's side of a new record, or NULL.
hf_pipe_t *hf_init_pipe(const char *path, const char *args);

// Closes the caller's ends still open, waits for the child and frees the record. The child's
// exit status (0 to 255); 128 + the signal number when a signal ended it; -1 on failure.
int hf_clean_pipe(hf_pipe_t *pipe);

// The caller's write end and read end, or -1 for NULL.
int hf_pipe_write_fd(const hf_pipe_t *pipe);
int hf_pipe_read_fd(const hf_pipe_t *pipe);
