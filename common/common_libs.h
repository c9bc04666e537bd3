// Functions that many programs share: running an outside program with its output captured,
// running a fixed command line through the shell, posting data with the outside curl program,
// folding a long mail header line, scanning a list file with a matcher (through the one list
// reader, qv_list_reader.h), the case-insensitive matchers of the subject-header list, two
// bounded comparators and the start of a local day.
//
// Ownership: fold_header returns a new malloc'd string; remote_url_fetch replaces the string
// held by its body variable (the caller frees it). Nothing else is kept.
//
// Untrusted input: the data, URL and options of remote_url_fetch go to curl as separate
// arguments, never through a shell; the output of started programs is only copied into the
// caller's bounded buffer; the lines of scanned list files and header values may hold any bytes.
//
// Failures are logged once where they happen (bad arguments with the text for EINVAL) and
// reported through the results below.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <ctime>

// Runs the program at `path` (an absolute path) with `argv` (NULL-terminated, argv[0] the
// program's name) and waits for it. It is started by hf_spawn (hf_spawn.h): in a session of its
// own, from "/", with standard input on /dev/null, its standard error (and its standard output
// when it is not collected) copied to this process's, no other descriptor and the fixed
// environment. `input` is not supported (a non-NULL value is ignored). With
// `output`, the program's standard output is drained while it runs and, when it exits with 0, its
// first `size` bytes are copied into `output` (not terminated). The program is reaped as soon as
// it ends, and its output drained for at most 200 ms more, so a descendant that keeps the pipe
// open, silent or writing, cannot hold the caller up. True when the program ran and
// ended normally, whatever its exit status, which is then stored through `status`; false when it
// could not be started or was killed by a signal.
bool execute_program_ex(const char *path, char *const argv[], const char *input, char *output,
                        size_t size, int *status);
// execute_program_ex (without input) for a program that writes data from outside: every file it,
// or a program it starts, writes is limited to `max_file_size` bytes (a positive number), held
// by the kernel on the output itself (RLIMIT_FSIZE, soft and hard). A write that would pass the
// limit ends the program by SIGXFSZ (which, like every signal, has its default action there,
// and dumps no core), which is a failure like any death by a signal.
bool execute_program_bounded(const char *path, char *const argv[], char *output, size_t size,
                             int *status, off_t max_file_size);
// Runs a fixed command line through the shell: its exit status (0 to 255), 128 + the signal
// number for a command killed by a signal, 255 when no shell could be started, -1 for NULL.
int run_system_command(const char *command);
// Posts `data` (passed literally) to `url` with the curl program at `program`, adding the
// blank-separated `options`. On success *body becomes the response body (NULL when there is
// none) and *status the HTTP status of the last response; true. On failure *body becomes the
// text "Fatal error executing remote url fetch. Exit code: [%d]" and *status 0; false. The
// string *body held before is freed in both cases. Curl writes the body and the headers bounded
// as by execute_program_bounded to the whole-file read limit (HF_MAX_FILE_CONTENTS, lowered by
// QUORVANE_DOWNLOAD_MAX_SIZE as in qv_download.h), beyond which no body could be read back; a
// response past it fails (the exit code is then 128 + the signal).
bool remote_url_fetch(const char *program, const char *data, const char *options, const char *url,
                      char **body, int *status);
// The HTTP status of a response header file's text: that of the last header block (blocks end
// with an empty line) that starts with "HTTP/", so an interim answer (100), a redirect or a
// proxy's answer to CONNECT before it does not count. 0 when there is no such block.
int http_last_status(const char *headers);

// Formats one header line ("Name: value") and returns it folded to lines of at most 76
// characters where it can be ("\r\n" followed by the whitespace that starts the next word);
// a line of up to 75 characters comes back unchanged. *value_position (when given) points just
// after the colon in the returned string. NULL without a colon, for a name of more than 76
// characters, for a line holding a CR or LF (which would add header lines of its own), or on
// error.
char *fold_header(char **value_position, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
// Formats a header line, folds it and writes it to `stream`: the bytes written, or -1.
int fprintf_header(FILE *stream, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Local midnight at the start of the day that holds `when`.
time_t start_of_day(time_t when);

// strncmp and strncasecmp of at most `length` bytes, shaped as list search comparators.
int ncmp_case(const void *data, const void *key, size_t length);
int ncmp_nocase(const void *data, const void *key, size_t length);

// A matcher gets a list line and the text; 0 means a match.
using qv_line_matcher = int (*)(const char *line, const char *text);
// True when a line of `directory`/`file` (a NULL directory: `file` alone) matches `text`. The list
// is read by the list reader (qv_list_reader.h) with QV_LIST_ENTRIES | QV_LIST_HASH_COMMENTS:
// blank lines and lines whose first non-blank character is '#' are skipped, a CR before the LF
// is dropped, and lines are compared from their first non-blank character, in pieces of at most
// 1022 characters. The directory is the caller's and trusted (the administrator's tree, a system
// directory); the list in it is opened without following a link and used only as a regular file
// with one link, owned by root, the service account or this process. A missing list, or one of
// another type, holds nothing.
bool qv_file_contains_line(const char *directory, const char *file, const char *text,
                           qv_line_matcher matcher);
// The same for the list `file` below the open directory `dirfd` (a hosting user's tree, opened
// through the no-symlink helper), whose files must belong to `owner` (or to the service account
// or this process); `shown` names the list in the debug line of a hit and in the error line of a
// list larger than `cap` bytes (NULL: `file`), of which only that much is read (0: all of it).
bool qv_file_contains_line_at(int dirfd, const char *file, uid_t owner, const char *text,
                              qv_line_matcher matcher, const char *shown, size_t cap = 0);
// Matchers ignoring case: 0 when `text` contains, equals, begins with or ends with `pattern`;
// non-zero otherwise and for a NULL or empty argument.
int qv_contains(const char *pattern, const char *text);
int qv_matches(const char *pattern, const char *text);
int qv_beginswith(const char *pattern, const char *text);
int qv_endswith(const char *pattern, const char *text);
