// What the updaters that fetch data from mirrors share: the time and size bounds of every
// transfer, the check of a mirror address before curl sees it, a private directory to stage a
// download in, and the installation of a complete, checked file over a live one by a single
// rename.
//
// Time bounds: every curl run gets a connect time-out and a total time-out, so a mirror that
// accepts the connection and then stalls costs a bounded time. The environment variable
// QUORVANE_DOWNLOAD_TIMEOUT (read with secure_getenv) can lower them, never raise them; a test
// uses it to meet a stalled mirror in a second.
//
// Size bounds: every program that writes what a mirror sent (curl, and bzip2 and tar unpacking
// it) runs with a limit on the size of each file it writes (execute_program_bounded of
// common_libs.h), held by the kernel on the output itself whatever the mirror announces, so a
// mirror cannot fill a file system with an endless body or a small archive that unpacks to
// gigabytes. The limit is that of the kind of data (build settings, well above the largest valid
// file of each kind); a file that would pass it fails like any bad download. The environment
// variable QUORVANE_DOWNLOAD_MAX_SIZE (bytes, read with secure_getenv) can lower every limit,
// never raise it; tests use it to meet a bomb with a few megabytes.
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

#include <sys/types.h>

#include <string>

// The bounds of a transfer in seconds, as the block-list downloader has always used them.
inline constexpr int QV_DOWNLOAD_CONNECT_TIMEOUT = 10;
inline constexpr int QV_DOWNLOAD_MAX_TIME = 240;

// The environment variable that lowers every bound.
inline constexpr char QV_DOWNLOAD_TIMEOUT_ENV[] = "QUORVANE_DOWNLOAD_TIMEOUT";

// `seconds`, or the whole number of seconds QUORVANE_DOWNLOAD_TIMEOUT holds when that is
// positive and smaller.
int qv_download_timeout(int seconds);

// The size limits, in bytes, of what a download or its unpacking writes, by kind of data.
inline constexpr off_t QV_DOWNLOAD_MAX_BLOCK_MAP = QV_MAX_BLOCK_MAP_SIZE;
inline constexpr off_t QV_DOWNLOAD_MAX_PATTERN_FILE = QV_MAX_PATTERN_FILE_SIZE;
inline constexpr off_t QV_DOWNLOAD_MAX_FORGERY_DEFINITIONS = QV_MAX_FORGERY_DEFINITIONS_SIZE;
inline constexpr off_t QV_DOWNLOAD_MAX_COUNTRY_DATABASE = QV_MAX_COUNTRY_DATABASE_SIZE;

// The environment variable that lowers every size limit.
inline constexpr char QV_DOWNLOAD_SIZE_ENV[] = "QUORVANE_DOWNLOAD_MAX_SIZE";

// `bytes`, or the whole number of bytes QUORVANE_DOWNLOAD_MAX_SIZE holds when that is positive
// and smaller.
off_t qv_download_max_size(off_t bytes);

// A private directory (mode 0700, made with mkdtemp) beside `target`, the file a download will
// replace, so that what is staged there can be renamed over it; removed with everything left in
// it when the object goes. path() is "" when it could not be made (errno tells why).
class qv_staging_dir {
public:
    explicit qv_staging_dir(const std::string &target);
    ~qv_staging_dir();
    qv_staging_dir(const qv_staging_dir &) = delete;
    qv_staging_dir &operator=(const qv_staging_dir &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// True for an address curl may be given: not empty and not beginning with '-'. Anything else is
// refused with an error line.
bool qv_valid_mirror(const char *url);

// Moves the complete file `temp` over `target` (both in one directory) with one rename. Before
// that, `temp` gets the permissions and, where the process may set it, the owner of the file it
// replaces, and is flushed to disk. False when `temp` cannot be flushed or renamed; it then stays
// where it is, for the caller to remove, and `target` is untouched.
bool qv_install_file(const char *temp, const char *target);
