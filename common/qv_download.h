// What the updaters that fetch data from mirrors share: the time bounds of every transfer, the
// check of a mirror address before curl sees it, and the installation of a complete, checked file
// over a live one by a single rename.
//
// Time bounds: every curl run gets a connect time-out and a total time-out, so a mirror that
// accepts the connection and then stalls costs a bounded time. The environment variable
// QUORVANE_DOWNLOAD_TIMEOUT (read with secure_getenv) can lower them, never raise them; a test
// uses it to meet a stalled mirror in a second.
//
// Untrusted input: mirror addresses come from files the administrator edits or the maker ships;
// an address becomes one argument of curl and must not be taken for one of its options.
//
// Installation: readers (the daemon's children, the check tools) open the live files anew at
// every use and take no lock, so a file is replaced only by renaming a complete file from the same
// directory over it: a reader sees the old file or the new one, never none and never a part.
//
// Failures: qv_valid_mirror logs its refusal; qv_install_file leaves the logging to its caller,
// which names what it installs, and keeps errno.
#pragma once

// The bounds of a transfer in seconds, as the block-list downloader has always used them.
inline constexpr int QV_DOWNLOAD_CONNECT_TIMEOUT = 10;
inline constexpr int QV_DOWNLOAD_MAX_TIME = 240;

// The environment variable that lowers every bound.
inline constexpr char QV_DOWNLOAD_TIMEOUT_ENV[] = "QUORVANE_DOWNLOAD_TIMEOUT";

// `seconds`, or the whole number of seconds QUORVANE_DOWNLOAD_TIMEOUT holds when that is
// positive and smaller.
int qv_download_timeout(int seconds);

// True for an address curl may be given: not empty and not beginning with '-'. Anything else is
// refused with an error line.
bool qv_valid_mirror(const char *url);

// Moves the complete file `temp` over `target` (both in one directory) with one rename. Before
// that, `temp` gets the permissions and, where the process may set it, the owner of the file it
// replaces, and is flushed to disk. False when `temp` cannot be flushed or renamed; it then stays
// where it is, for the caller to remove, and `target` is untouched.
bool qv_install_file(const char *temp, const char *target);
