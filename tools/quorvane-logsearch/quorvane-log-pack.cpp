#include "tools/quorvane-logsearch/quorvane-log-pack.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "library/hf_clibs.h"
#include "library/hf_compat.h"
#include "library/hf_fd.h"
#include "library/hf_file.h"
#include "library/hf_root.h"
#include "library/hf_safe.h"
#include "library/hf_stringutils.h"
#include "tools/quorvane-logsearch/quorvane-rex.h"
#include "tools/quorvane-logsearch/quorvane-search-funcs.h"
#include "tools/quorvane-logsearch/quorvane-search-options.h"

namespace {

constexpr const char *kGlobalLogDir = "/var/log/quorvane/";
constexpr const char *kLogDays = "/etc/quorvane/control/logdays";
constexpr int kDefaultLogDays = 7;

constexpr const char *kMainLog = "qvlog";
constexpr const char *kDataLog = "qvdatalog";
constexpr const char *kSpamAssassinLog = "qvspamassassinlog";

// The range test reads the first line and the last block of a main log.
constexpr size_t kFirstLineRead = 4094;
constexpr size_t kLastBlockRead = 4095;

// Time index: one probe for small logs, else this many; each reads this much.
constexpr off_t kSmallLog = 32767;
constexpr int kProbes = 32;
constexpr size_t kProbeRead = 1023;
// "YYYY-mm-dd HH:MM:SS" and the blank after it.
constexpr size_t kTimestampLength = 20;

// The forward scan of a join starts this far before the index's probe and reads chunks this
// large.
constexpr off_t kJoinMargin = 4096;
constexpr size_t kChunk = 65536;
constexpr size_t kMaxSessionUuid = 36;

// A log the engine wrote has its bytes on disk: even a file system that compresses it keeps more
// than a tenth of them, since every line carries two random UUIDs. A log longer than what is
// allocated for it many times over is mostly holes, which cost its owner nothing and read as
// zeros for as long as the length says; shorter logs than the floor are read whatever they are.
constexpr off_t kSparseFloor = 1 << 20;
constexpr off_t kSparseRatio = 64;
constexpr const char *kLogSizeEnv = "QUORVANE_LOG_MAX_BYTES";

constexpr const char *kEmptyDataSuffix = ",subjecthdr=<>,fromhdr=<>,dstatus=<HAM>";
constexpr const char *kEmptySpamAssassinSuffix =
    ",spam_threshold=<>,spam_score=<>,other_score=<>,hf_score=<>,evade_sa=<>,hf_count=<>,"
    "sa_type=<HAM>";

bool empty(const char *text) { return text == nullptr || *text == '\0'; }

std::string without_trailing_slashes(std::string_view dir) {
    while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
    return std::string(dir);
}

// Reads up to `length` bytes at `offset`, through interruptions and short reads; the count, or
// -1 with errno set.
ssize_t read_at(int fd, char *buffer, size_t length, off_t offset) {
    size_t got = 0;
    while (got < length) {
        const ssize_t n = pread(fd, buffer + got, length - got, offset + static_cast<off_t>(got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// ---------------------------------------------------------------------------------------------
// Opening

struct log_dir {
    hf_unique_fd fd;
    uid_t owner = 0;
};

// Opens a log directory. The global one is the administrator's and is opened as it is. Another
// one may lie in a hosting user's tree: the part of the path that the user may control (the
// "quorvane/logs" of a user's log directory, otherwise the last component) is walked without
// following links, from the directory above it as given.
log_dir open_log_dir(const char *directory) {
    log_dir dir;
    const std::string path = without_trailing_slashes(directory);
    static constexpr std::string_view kUserLogs = "/quorvane/logs";
    size_t split = path.rfind('/');
    if (path.size() > kUserLogs.size() &&
        path.compare(path.size() - kUserLogs.size(), kUserLogs.size(), kUserLogs) == 0) {
        split = path.size() - kUserLogs.size();
    }
    if (path == without_trailing_slashes(hf_root_path(kGlobalLogDir)) || path == "/") {
        dir.fd.reset(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    } else {
        const std::string base = split == std::string::npos ? "."
                                 : split == 0               ? "/"
                                                            : path.substr(0, split);
        const std::string relpath = split == std::string::npos ? path : path.substr(split + 1);
        hf_unique_fd base_fd(open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat st {};
        if (!base_fd || fstat(base_fd.get(), &st) != 0) return dir;
        dir.fd = hf_open_below_at(base_fd.get(), relpath.c_str(), O_RDONLY | O_DIRECTORY, 0,
                                  st.st_uid);
    }
    struct stat st {};
    if (dir.fd && fstat(dir.fd.get(), &st) == 0) {
        dir.owner = st.st_uid;
    } else {
        dir.fd.reset();
    }
    return dir;
}

// The largest log the search reads: QV_LOG_MAX_BYTES, or the whole number of bytes
// QUORVANE_LOG_MAX_BYTES holds when that is positive and smaller.
off_t log_size_limit() {
    static const off_t limit =
        static_cast<off_t>(hf_limit_lowered_by_env(kLogSizeEnv, QV_LOG_MAX_BYTES));
    return limit;
}

// One log file as the search opened it.
struct log_file {
    enum status_t { opened, missing, skipped, failed };
    hf_unique_fd fd;
    off_t size = 0;  // its length when opened: nothing beyond it is read
    status_t status = failed;
};

// True when the open log is one the search reads whole in a bounded time; otherwise reports once
// why it is skipped. Whoever can write a log (a hosting user owns the directory of their copies,
// the service account the server's) can make it a sparse file of any length for a few kilobytes,
// or fill it past any real day's size.
bool readable_log(const struct stat &st, const char *path) {
    const long long length = st.st_size;
    const long long allocated = static_cast<long long>(st.st_blocks) * 512;
    if (st.st_size > kSparseFloor && allocated < st.st_size / kSparseRatio) {
        HF_LOG_INFO("Skipping sparse log file %s: %lld bytes long, %lld bytes allocated", path,
                    length, allocated);
        return false;
    }
    if (st.st_size > log_size_limit()) {
        HF_LOG_INFO("Skipping log file %s: %lld bytes, more than %lld", path, length,
                    static_cast<long long>(log_size_limit()));
        return false;
    }
    return true;
}

// Opens one log file of the directory without following links. Missing when there is no such
// file (or it is neither a file nor a link); failed after an error line when it cannot be opened
// or is refused; skipped after an information line when it is too large or sparse to read.
log_file open_log_file(const log_dir &dir, const char *name, const char *path) {
    log_file log;
    struct stat st {};
    if (fstatat(dir.fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
        log.status = log_file::missing;
        return log;
    }
    log.fd = hf_open_below_at(dir.fd.get(), name, O_RDONLY, 0, dir.owner);
    if (!log.fd || fstat(log.fd.get(), &st) != 0) {
        hf_log_error("init_log_pack", __FILE_NAME__, __LINE__, "Error opening file %s: %s", path,
                     strerror(errno));
        log.fd.reset();
        return log;
    }
    if (!readable_log(st, path)) {
        log.fd.reset();
        log.status = log_file::skipped;
        return log;
    }
    log.size = st.st_size;
    log.status = log_file::opened;
    return log;
}

// Opens the file `name` of the generation in `dir`, as open_log_file does; missing also when the
// directory does not exist.
log_file open_generation_file(const char *directory, const char *name, int generation) {
    hf_unique_malloc<char> path(_build_log_path(directory, name, generation));
    if (path == nullptr) return {};
    const log_dir dir = open_log_dir(directory);
    if (!dir.fd) {
        log_file log;
        if (errno == ENOENT) {
            log.status = log_file::missing;
        } else {
            hf_log_error("init_log_pack", __FILE_NAME__, __LINE__, "Error opening file %s: %s",
                         path.get(), strerror(errno));
        }
        return log;
    }
    const char *file = strrchr(path.get(), '/') + 1;
    return open_log_file(dir, file, path.get());
}

// The highest generation of the main log that exists in the directory, at most `limit`; -1
// when there is none or the directory cannot be read.
int highest_generation(const char *directory, int limit) {
    const log_dir dir = open_log_dir(directory);
    if (!dir.fd) {
        hf_log_error("load_logs_to_search", __FILE_NAME__, __LINE__,
                     "Error opening log directory %s: %s", directory, strerror(errno));
        return -1;
    }
    hf_unique_fd copy(fcntl(dir.fd.get(), F_DUPFD_CLOEXEC, 0));
    std::unique_ptr<DIR, int (*)(DIR *)> listing(copy ? fdopendir(copy.get()) : nullptr,
                                                 closedir);
    if (!listing) {
        hf_log_error("load_logs_to_search", __FILE_NAME__, __LINE__,
                     "Error opening log directory %s: %s", directory, strerror(errno));
        return -1;
    }
    copy.release();  // the listing owns it now
    const size_t prefix = strlen(kMainLog);
    int highest = -1;
    while (const struct dirent *entry = readdir(listing.get())) {
        const char *name = entry->d_name;
        if (strncmp(name, kMainLog, prefix) != 0) continue;
        if (name[prefix] == '\0') {
            highest = highest < 0 ? 0 : highest;
            continue;
        }
        // "qvlog." and a decimal generation as _build_log_path writes it.
        const char *digits = name + prefix + 1;
        if (name[prefix] != '.' || *digits < '1' || *digits > '9') continue;
        long long generation = 0;
        const char *p = digits;
        for (; isdigit(static_cast<unsigned char>(*p)) && generation <= limit; ++p) {
            generation = generation * 10 + (*p - '0');
        }
        if (*p != '\0' || generation > limit) continue;
        if (generation > highest) highest = static_cast<int>(generation);
    }
    return highest;
}

// ---------------------------------------------------------------------------------------------
// Time conversion

int leading_number(const char *text) {
    const long value = strtol(text, nullptr, 10);
    return value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : static_cast<int>(value);
}

// The broken-down local time of a written date (and time, when a blank follows the date).
struct tm written_time(const char *text, int day_offset) {
    struct tm tm {};
    tm.tm_isdst = -1;
    tm.tm_year = leading_number(text) - 1900;
    const char *dash = strchr(text, '-');
    if (dash == nullptr) return tm;
    tm.tm_mon = leading_number(dash + 1) - 1;
    dash = strchr(dash + 1, '-');
    if (dash == nullptr) return tm;
    tm.tm_mday = leading_number(dash + 1) + day_offset;
    const char *blank = strchr(dash, ' ');
    if (blank == nullptr || day_offset != 0) return tm;
    tm.tm_hour = leading_number(blank + 1);
    const char *colon = strchr(blank + 1, ':');
    if (colon == nullptr) return tm;
    tm.tm_min = leading_number(colon + 1);
    colon = strchr(colon + 1, ':');
    if (colon != nullptr) tm.tm_sec = leading_number(colon + 1);
    return tm;
}

bool digits_at(const char *text, std::initializer_list<int> positions) {
    for (int i : positions) {
        if (!isdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

// "YYYY-mm-dd HH:MM:SS" at the start of the text (the text holds at least 19 bytes or a NUL
// before them).
bool is_timestamp(const char *text) {
    if (strnlen(text, 19) < 19) return false;
    return digits_at(text, {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) && text[4] == '-' &&
           text[7] == '-' && text[10] == ' ' && text[13] == ':' && text[16] == ':';
}

// ---------------------------------------------------------------------------------------------
// The reverse reader

bool _read_block(log_pack *pack, off_t end) {
    const off_t start = end > static_cast<off_t>(LOG_PACK_BLOCK)
                            ? end - static_cast<off_t>(LOG_PACK_BLOCK)
                            : 0;
    const auto want = static_cast<size_t>(end - start);
    errno = 0;
    const ssize_t got = read_at(pack->reader, pack->block, want, start);
    if (got != static_cast<ssize_t>(want)) {
        HF_LOG_ERROR("Error reading full block: read %ld bytes, expected %ld bytes: %s",
                     static_cast<long>(got), static_cast<long>(want),
                     strerror(errno != 0 ? errno : EIO));
        hf_log_error("get_next_line", __FILE_NAME__, __LINE__, "Failed to read a block");
        pack->block_length = 0;
        return false;
    }
    pack->block_start = start;
    pack->block_length = want;
    return true;
}

// A copy of the reader's bytes [start, end), which the block holds, cut at a NUL byte and
// without trailing white space.
char *copy_line(log_pack *pack, off_t start, off_t end) {
    const char *text = pack->block + (start - pack->block_start);
    const size_t length = strnlen(text, static_cast<size_t>(end - start));
    char *line = strndup(text, length);
    if (line == nullptr) {
        hf_log_error("get_next_line", __FILE_NAME__, __LINE__, "Out of memory copying line");
        pack->more = 0;
        return nullptr;
    }
    hf_trim_right(line);
    return line;
}

// Skips the over-long line that ends before `from`: moves the cursor to its first byte after
// the line feed that precedes it, or ends the reader when the file begins with it.
bool skip_overlong_line(log_pack *pack, off_t from) {
    for (off_t end = from;;) {
        if (end <= 0) {
            hf_log_error("get_next_line", __FILE_NAME__, __LINE__,
                         "Line longer than %zu bytes skipped at offset 0", LOG_PACK_LINE_LIMIT);
            pack->more = 0;
            return true;
        }
        if (!_read_block(pack, end)) return false;
        const auto *lf = static_cast<const char *>(
            memrchr(pack->block, '\n', static_cast<size_t>(end - pack->block_start)));
        if (lf != nullptr) {
            pack->cursor = pack->block_start + (lf - pack->block) + 1;
            hf_log_error("get_next_line", __FILE_NAME__, __LINE__,
                         "Line longer than %zu bytes skipped at offset %lld", LOG_PACK_LINE_LIMIT,
                         static_cast<long long>(pack->cursor));
            return true;
        }
        end = pack->block_start;
    }
}

// The time index of an open log of `size` bytes (_generate_indexes).
hf_list *generate_indexes(int fd, off_t size);

// ---------------------------------------------------------------------------------------------
// Range test

enum class pack_range { inside, after_end, before_begin, damaged };

// The range test reports under its public name, also when the collection runs it.
#define RANGE_ERROR(...) hf_log_error("log_pack_in_range", __FILE_NAME__, __LINE__, __VA_ARGS__)
#define RANGE_DEBUG(...) hf_log_debug("log_pack_in_range", __FILE_NAME__, __LINE__, __VA_ARGS__)

// Looks at the first and the last line of the pack's main log: damaged when either is not a log
// line; with a window, whether the log can hold lines of it.
pack_range check_pack(const log_pack *pack, bool window, time_t begin, time_t end) {
    char first[kFirstLineRead + 1] = {};
    const auto want = static_cast<size_t>(std::min<off_t>(kFirstLineRead, pack->main_size));
    const ssize_t got = read_at(pack->main_log, first, want, 0);
    if (got <= 0) {
        RANGE_DEBUG("No data read from file");
        return pack_range::damaged;
    }
    if (char *lf = strchr(first, '\n')) lf[1] = '\0';
    if (strlen(first) < 10) {
        RANGE_DEBUG("corrupt line in file - cannot be valid");
        return pack_range::damaged;
    }
    const std::string first_date(first, 10);
    if (!is_datestring(first_date.c_str())) {
        HF_LOG_INFO("corrupt line at start of file - cannot be verified");
        return pack_range::damaged;
    }
    const time_t first_time = datestring_to_time(first);
    if (window && first_time > end) {
        RANGE_DEBUG("Date [%ld] exceeds end date [%ld]", static_cast<long>(first_time),
                     static_cast<long>(end));
        return pack_range::after_end;
    }

    const off_t size = pack->main_size;
    const size_t length =
        size < static_cast<off_t>(kLastBlockRead) ? static_cast<size_t>(size) : kLastBlockRead;
    char block[kLastBlockRead + 1] = {};
    errno = 0;
    const ssize_t read = read_at(pack->main_log, block, length, size - static_cast<off_t>(length));
    if (read != static_cast<ssize_t>(length)) {
        RANGE_ERROR("Failed to read buffer: expected %ld bytes, got %ld bytes: %s",
                     static_cast<long>(length), static_cast<long>(read),
                     strerror(errno != 0 ? errno : EIO));
        return pack_range::damaged;
    }
    // The last line; a final line without its line end counts when it holds a date and time.
    const char *last = nullptr;
    const auto *lf = static_cast<const char *>(memrchr(block, '\n', length));
    if (lf == nullptr) {
        if (length < static_cast<size_t>(size)) {
            RANGE_ERROR("Failed to find newline character");
            return pack_range::damaged;
        }
        last = block;
    } else if (block + length - lf >= 10) {
        last = lf + 1;
    } else {
        const auto *before =
            lf > block ? static_cast<const char *>(memrchr(block, '\n', lf - block)) : nullptr;
        last = before != nullptr ? before + 1 : block;
    }
    if (strnlen(last, 10) < 10 || !is_datestring(std::string(last, 10).c_str())) {
        RANGE_ERROR("Corrupt log file");
        return pack_range::damaged;
    }
    const time_t last_time = datestring_to_time(last);
    if (window && last_time < begin) {
        RANGE_DEBUG("end of file timestamp %ld is less than start date %ld",
                     static_cast<long>(last_time), static_cast<long>(begin));
        return pack_range::before_begin;
    }
    return pack_range::inside;
}

// ---------------------------------------------------------------------------------------------
// Joins

struct rex_deleter {
    void operator()(TRex *exp) const { trex_destroy(exp); }
};
using rex_ptr = std::unique_ptr<TRex, rex_deleter>;
using text_ptr = hf_unique_malloc<char>;

// The session UUID of a line: the text between the '<' after the first "suuid=" and the next
// '>', at most 36 bytes. False only when it cannot be copied; *uuid is NULL when the line has
// none.
bool session_of(const char *caller, const char *line, text_ptr *uuid) {
    uuid->reset();
    const char *field = strstr(line, "suuid=");
    const char *open = field != nullptr ? strchr(field, '<') : nullptr;
    const char *close = open != nullptr ? strchr(open + 1, '>') : nullptr;
    if (close == nullptr || close == open + 1 ||
        static_cast<size_t>(close - open - 1) > kMaxSessionUuid) {
        return true;
    }
    uuid->reset(strndup(open + 1, static_cast<size_t>(close - open - 1)));
    if (*uuid == nullptr) {
        hf_log_error(caller, __FILE_NAME__, __LINE__, "Error extracting session UUID value: %s",
                     strerror(ENOMEM));
        return false;
    }
    return true;
}

// How the lines of one session are found: the pattern "suuid=<...>" with the UUID escaped (it
// comes from a log line), and the same text as a literal search, which finds the same first
// place much faster than the pattern.
struct session_search {
    rex_ptr pattern;
    std::unique_ptr<qvls_literal, void (*)(qvls_literal *)> literal{nullptr, qvls_free_literal};
};

bool find_session(const char *caller, const char *uuid, session_search *search) {
    text_ptr escaped(trex_escape(uuid));
    char *pattern = nullptr;
    if (escaped == nullptr || hf_asprintf(&pattern, "suuid=<%s>", escaped.get()) < 0) {
        hf_log_error(caller, __FILE_NAME__, __LINE__, "Out of memory preparing search expression");
        return false;
    }
    search->pattern.reset(trex_compile_ex(pattern, 0));
    free(pattern);
    if (search->pattern == nullptr) {
        hf_log_error(caller, __FILE_NAME__, __LINE__, "Failed to compile regular expression");
        return false;
    }
    const std::string text = std::string("suuid=<") + uuid + ">";
    search->literal.reset(qvls_make_literal(text.data(), text.size()));
    if (search->literal == nullptr) {
        hf_log_error(caller, __FILE_NAME__, __LINE__, "Out of memory preparing search expression");
        return false;
    }
    return true;
}

// The end-of-data verdict of a data-log line: what follows its first ">:" and a blank, up to
// the next ':'; "HAM" when there is none.
std::string data_verdict(const char *line) {
    const char *mark = strstr(line, ">:");
    if (mark == nullptr) return "HAM";
    const char *start = mark + 2;
    if (*start == ' ') ++start;
    const char *stop = strchr(start, ':');
    std::string verdict(start, stop != nullptr ? static_cast<size_t>(stop - start) : strlen(start));
    return verdict.empty() ? "HAM" : verdict;
}

// Where the scores of a SpamAssassin-log line begin: at the first "spam_threshold=" after its
// recipient field, or NULL. The recipient is the sender's to choose and may hold that text; it
// holds no '>', so its field ends at the first '>' after "rcpt=<", which nothing before it can
// hold either.
const char *spamassassin_scores(const char *line) {
    const char *from = line;
    if (const char *rcpt = strstr(line, "rcpt=<")) {
        from = strchr(rcpt, '>');
        if (from == nullptr) return nullptr;
    }
    return strstr(from, "spam_threshold=");
}

// Replaces the heap line by a copy of `text`.
bool replace_line(char **line, const std::string &text) {
    char *copy = strdup(text.c_str());
    if (copy == nullptr) {
        HF_REPORT_ENOMEM();
        return false;
    }
    free(*line);
    *line = copy;
    return true;
}

bool append_to_line(char **line, const char *suffix) {
    return replace_line(line, std::string(*line) + suffix);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

char *_build_log_path(const char *dir, const char *name, int generation) {
    if (empty(dir) || empty(name)) {
        HF_LOG_ERROR("Programmer error: invalid arguments to _build_log_path");
        return nullptr;
    }
    const char *slash = dir[strlen(dir) - 1] == '/' ? "" : "/";
    char *path = nullptr;
    const int length = generation > 0
                           ? hf_asprintf(&path, "%s%s%s.%d", dir, slash, name, generation)
                           : hf_asprintf(&path, "%s%s%s", dir, slash, name);
    return length < 0 ? nullptr : path;
}

time_t datestring_to_time(const char *text) {
    if (text == nullptr) return -1;
    struct tm tm = written_time(text, 0);
    return mktime(&tm);
}

time_t timestamp_to_time(const char *text) { return datestring_to_time(text); }

time_t datestring_to_day_end(const char *text) {
    if (text == nullptr) return -1;
    struct tm tm = written_time(text, 1);
    return mktime(&tm);
}

bool log_line_time(const char *line, log_line_clock *clock, time_t *when) {
    if (line == nullptr || !is_timestamp(line)) return false;
    const int second = (line[17] - '0') * 10 + (line[18] - '0');
    if (clock->valid && memcmp(clock->minute, line, sizeof clock->minute) == 0) {
        *when = clock->minute_start + second;
        return true;
    }
    // Only the timestamp is read, also from a line that is not terminated.
    char stamp[20];
    memcpy(stamp, line, 19);
    stamp[19] = '\0';
    // A minute is remembered only when its seconds run evenly (no clock change inside it).
    char minute[20];
    memcpy(minute, stamp, 16);
    memcpy(minute + 16, ":00", 4);
    const time_t start = timestamp_to_time(minute);
    memcpy(minute + 16, ":59", 4);
    const time_t last = timestamp_to_time(minute);
    if (start != -1 && last - start == 59) {
        memcpy(clock->minute, stamp, sizeof clock->minute);
        clock->minute_start = start;
        clock->valid = true;
        *when = start + second;
        return true;
    }
    clock->valid = false;
    *when = timestamp_to_time(stamp);
    return true;
}

log_pack *init_log_pack(const char *directory, int generation, int32_t mode, uint8_t extended) {
    if (empty(directory)) {
        HF_LOG_ERROR("Programmer error: NULL or empty prefix argument to function init_log_pack");
        return nullptr;
    }
    log_file main_log = open_generation_file(directory, kMainLog, generation);
    if (main_log.status != log_file::opened) {
        if (main_log.status == log_file::missing) {
            hf_unique_malloc<char> path(_build_log_path(directory, kMainLog, generation));
            HF_LOG_DEBUG("File %s not found - invalid log pack", path.get());
        }
        return nullptr;
    }

    std::unique_ptr<log_pack, void (*)(void *)> pack(
        static_cast<log_pack *>(calloc(1, sizeof(log_pack))), destroy_log_pack);
    if (!pack) {
        HF_LOG_ERROR("Out of memory allocating log pack structure");
        return nullptr;
    }
    pack->data_log = pack->sa_log = pack->reader = -1;
    pack->main_log = main_log.fd.release();
    pack->main_size = main_log.size;
    if (mode == 1 && extended != 0) {
        pack->join_index = generate_indexes(pack->main_log, pack->main_size);
    }

    // A skipped end-of-data or SpamAssassin log was reported; it counts as missing.
    log_file data_log = open_generation_file(directory, kDataLog, generation);
    if (data_log.status == log_file::failed) return nullptr;
    pack->data_log = data_log.fd.release();
    pack->data_size = data_log.size;
    const std::string global = hf_root_path(kGlobalLogDir);
    log_file sa_log = open_generation_file(global.c_str(), kSpamAssassinLog, generation);
    if (sa_log.status == log_file::failed) return nullptr;
    pack->sa_log = sa_log.fd.release();
    pack->sa_size = sa_log.size;
    if (extended != 0) {
        if (mode == 0 && pack->data_log >= 0) {
            pack->join_index = generate_indexes(pack->data_log, pack->data_size);
        }
        if (pack->sa_log >= 0) pack->sa_index = generate_indexes(pack->sa_log, pack->sa_size);
    }

    pack->mode = mode;
    pack->reader = mode == 1 ? pack->data_log : pack->main_log;
    if (pack->reader < 0) return nullptr;
    const off_t size = mode == 1 ? pack->data_size : pack->main_size;
    if (size == 0) {
        HF_LOG_DEBUG("Reverse Reader file is empty");
        return nullptr;
    }
    pack->block = static_cast<char *>(malloc(LOG_PACK_BLOCK));
    if (pack->block == nullptr) {
        HF_LOG_ERROR("Out of memory allocating log pack structure");
        return nullptr;
    }
    pack->size = pack->cursor = size;
    pack->more = 1;
    pack->extended = extended;
    return pack.release();
}

void destroy_log_pack(void *data) {
    auto *pack = static_cast<log_pack *>(data);
    if (pack == nullptr) return;
    for (int fd : {pack->main_log, pack->data_log, pack->sa_log}) {
        if (fd >= 0) close(fd);
    }
    hf_destroy_list(&pack->join_index, free);
    hf_destroy_list(&pack->sa_index, free);
    free(pack->block);
    free(pack);
}

bool log_pack_in_range(log_pack *pack, time_t begin, time_t end) {
    if (pack == nullptr) {
        HF_LOG_ERROR("Programmer error: log pack argument is NULL");
        return false;
    }
    if (pack->main_log < 0) {
        HF_LOG_ERROR("Programmer error: log pack argument has no main log handle");
        return false;
    }
    return check_pack(pack, true, begin, end) == pack_range::inside;
}

hf_list *load_logs_to_search(search_options *options) {
    if (options == nullptr) {
        HF_LOG_ERROR("Programmer error: NULL argument provided for search options");
        return nullptr;
    }
    int generations = kDefaultLogDays;
    const std::string logdays = hf_root_path(kLogDays);
    if (hf_file_exists_ex(logdays.c_str(), HF_FTYPE_REG)) {
        text_ptr content(hf_file_get_contents_ex(logdays.c_str(), nullptr));
        if (content == nullptr) {
            HF_LOG_ERROR("Out of memory error loading %s file contents", "logdays");
            return nullptr;
        }
        char *text = content.release();
        hf_trim(&text);
        content.reset(text);
        if (is_unsigned(text)) {
            // Taken as a signed 32-bit number, as it always has been: a "negative" one means none.
            generations = static_cast<int32_t>(static_cast<uint32_t>(strtoull(text, nullptr, 10)));
            if (generations < 0) return nullptr;
        } else {
            HF_LOG_DEBUG("File %s contains invalid content: using default", "logdays");
        }
    }

    const std::string global = hf_root_path(kGlobalLogDir);
    const char *directory = options->dir != nullptr ? options->dir : global.c_str();
    // Generations that do not exist need no look: the walk ends at the highest one present.
    const int highest = highest_generation(directory, generations);
    const bool window = options->start_date != nullptr && options->end_date != nullptr;
    hf_list *packs = nullptr;
    for (int generation = 0; generation <= highest; ++generation) {
        log_pack *pack = init_log_pack(directory, generation, options->search_mode,
                                       options->extended);
        if (pack == nullptr) continue;
        const pack_range range = check_pack(pack, window, options->begin, options->end);
        if (range == pack_range::damaged) {
            text_ptr path(_build_log_path(directory, kMainLog, generation));
            HF_LOG_INFO("Skipping damaged log file %s", path != nullptr ? path.get() : kMainLog);
            destroy_log_pack(pack);
            continue;
        }
        if (range != pack_range::inside) {
            destroy_log_pack(pack);
            // Older generations cannot reach into the window either.
            if (packs != nullptr) return packs;
            continue;
        }
        if (hf_append_list_entry(&packs, pack, sizeof(log_pack), false) < 0) {
            HF_LOG_ERROR("Out of memory appending a log pack to the list");
            destroy_log_pack(pack);
            hf_destroy_list(&packs, destroy_log_pack);
            return nullptr;
        }
    }
    return packs;
}

namespace {

// Finds the next line going backwards: its bytes [*start, *end) of the reader, which the block
// then holds. False when the reader is exhausted or fails.
bool next_line_span(log_pack *pack, off_t *start, off_t *end) {
    while (pack->more != 0) {
        const off_t line_end = pack->cursor;
        if (line_end <= 0) break;
        // A line that fits has the line feed before it at `floor` or later; the byte before
        // `line_end` is the line's own line feed (or the last byte of an unfinished last line).
        const off_t limit = static_cast<off_t>(LOG_PACK_LINE_LIMIT);
        const off_t floor = line_end - 1 > limit ? line_end - 1 - limit : 0;
        if (pack->block_length == 0 || pack->block_start > floor ||
            pack->block_start + static_cast<off_t>(pack->block_length) < line_end) {
            if (!_read_block(pack, line_end)) break;
        }
        const char *from = pack->block + (floor - pack->block_start);
        const auto *lf = static_cast<const char *>(
            memrchr(from, '\n', static_cast<size_t>(line_end - 1 - floor)));
        if (lf != nullptr) {
            *start = pack->cursor = pack->block_start + (lf - pack->block) + 1;
            *end = line_end;
            return true;
        }
        if (floor == 0) {
            pack->more = 0;
            pack->cursor = 0;
            *start = 0;
            *end = line_end;
            return true;
        }
        if (!skip_overlong_line(pack, floor)) break;
    }
    pack->more = 0;
    return false;
}

}  // namespace

char *get_next_line(log_pack *pack) { return get_next_line_if(pack, nullptr, nullptr); }

char *get_next_line_if(log_pack *pack, log_line_test test, void *context) {
    if (pack == nullptr) {
        HF_LOG_ERROR("Programmer Error: NULL pack argument given to get_next_line");
        return nullptr;
    }
    if (pack->reader < 0) {
        HF_LOG_ERROR("Programmer Error: reverse reader file handle not set");
        return nullptr;
    }
    for (off_t start = 0, end = 0; next_line_span(pack, &start, &end);) {
        const char *text = pack->block + (start - pack->block_start);
        if (test == nullptr || test(text, static_cast<size_t>(end - start), context)) {
            return copy_line(pack, start, end);
        }
    }
    return nullptr;
}

hf_list *_generate_indexes(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        HF_LOG_ERROR("Error seeking end of file: %s", strerror(errno));
        return nullptr;
    }
    return generate_indexes(fd, st.st_size);
}

namespace {

hf_list *generate_indexes(int fd, off_t size) {
    const int probes = size <= kSmallLog ? 1 : kProbes;
    const off_t step = size / kProbes;
    hf_list *index = nullptr;
    for (int probe = 0; probe < probes; ++probe) {
        const off_t offset = probe * step;
        // The byte before the probe tells whether a line begins right at it.
        char buffer[kProbeRead + 2] = {};
        const off_t from = offset > 0 ? offset - 1 : 0;
        const off_t want = std::min<off_t>(kProbeRead + (offset > 0 ? 1 : 0), size - from);
        const ssize_t got = read_at(fd, buffer, static_cast<size_t>(want), from);
        if (got - (offset > 0 ? 1 : 0) < static_cast<ssize_t>(kTimestampLength)) break;
        // The first line that begins inside the probe's reach with a date and time.
        const char *end = buffer + got;
        const char *line = nullptr;
        const char *start = offset == 0 ? buffer : nullptr;
        for (const char *p = buffer; line == nullptr;) {
            if (start != nullptr && end - start >= static_cast<ssize_t>(kTimestampLength) &&
                is_timestamp(start) && start[19] == ' ') {
                line = start;
                break;
            }
            const auto *lf = static_cast<const char *>(memchr(p, '\n', end - p));
            if (lf == nullptr) break;
            start = p = lf + 1;
        }
        if (line == nullptr) continue;
        auto *entry = static_cast<log_index_entry *>(malloc(sizeof(log_index_entry)));
        if (entry == nullptr) {
            HF_REPORT_ENOMEM();
            break;
        }
        entry->file_offset = offset;
        entry->time = timestamp_to_time(line);
        if (hf_append_list_entry(&index, entry, sizeof *entry, false) < 0) {
            free(entry);
            break;
        }
    }
    return index;
}

// The forward scan of a join from `offset` (where a line begins, or from the next line start
// when `offset` lies inside a line) up to `size`: the first complete line that contains the
// pattern, found by the literal when there is one.
char *_grep_file_scan(TRex *pattern, const qvls_literal *literal, int fd, off_t offset,
                      off_t size) {
    // Reading from one byte earlier shows whether `offset` begins a line.
    bool mid_line = offset > 0;
    off_t position = offset > 0 ? offset - 1 : 0;
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kChunk + 1]);
    if (buffer == nullptr) {
        HF_REPORT_ENOMEM();
        return nullptr;
    }
    char *chunk = buffer.get();
    for (;;) {
        if (position >= size) return nullptr;
        const auto want = static_cast<size_t>(std::min<off_t>(kChunk, size - position));
        const ssize_t got = read_at(fd, chunk, want, position);
        if (got <= 0) return nullptr;
        const auto length = static_cast<size_t>(got);
        chunk[length] = '\0';
        const bool at_end = length < kChunk || position + got >= size;
        const char *begin = chunk;
        if (mid_line) {
            const auto *lf = static_cast<const char *>(memchr(chunk, '\n', length));
            if (lf == nullptr) {
                if (at_end) return nullptr;
                position += got;
                continue;
            }
            begin = lf + 1;
            mid_line = false;
        }
        const auto rest = static_cast<size_t>(chunk + length - begin);
        const char *hit = rest == 0         ? nullptr
                          : literal != nullptr ? qvls_find_literal(literal, begin, rest)
                                               : trex_match_ex(pattern, begin);
        if (hit == nullptr) {
            if (at_end) return nullptr;
            const auto *lf = static_cast<const char *>(memrchr(begin, '\n', rest));
            if (lf == nullptr) {
                // Inside a line longer than a chunk: go on after it.
                position += got;
                mid_line = true;
            } else {
                position += lf + 1 - chunk;
            }
            continue;
        }
        const auto *lf = static_cast<const char *>(
            memrchr(begin, '\n', static_cast<size_t>(hit - begin)));
        const char *line = lf != nullptr ? lf + 1 : begin;
        while (*line == '\r' || *line == '\n') ++line;
        const size_t line_length = strcspn(line, "\r\n");
        const char *after = line + line_length;
        const auto *end = static_cast<const char *>(
            memchr(after, '\n', static_cast<size_t>(chunk + length - after)));
        if (end != nullptr && static_cast<size_t>(end - line) + 1 > LOG_PACK_LINE_LIMIT) {
            // Longer than any log line: no line to join.
            position += end + 1 - chunk;
            continue;
        }
        if (line[line_length] == '\r' || line[line_length] == '\n') {
            char *copy = strndup(line, line_length);
            if (copy == nullptr) {
                HF_LOG_ERROR("Out of memory extracting matching line");
                return nullptr;
            }
            hf_trim_right(copy);
            return copy;
        }
        // The line runs past what was read: an unfinished last line, or one longer than a chunk.
        if (at_end) return nullptr;
        if (line == chunk) {
            position += got;
            mid_line = true;
        } else {
            position += line - chunk;
        }
    }
}

}  // namespace

namespace {

// Where a join's scan starts: 4 KB before the last probe of the index that is earlier than
// `when`.
off_t scan_start(const hf_list *index, time_t when) {
    off_t start = 0;
    for (const hf_list *entry = index; entry != nullptr; entry = entry->next) {
        const auto *probe = static_cast<const log_index_entry *>(entry->data);
        if (probe->time < when) start = probe->file_offset;
    }
    return start <= kJoinMargin ? 0 : start - kJoinMargin;
}

char *grep_session(const session_search &search, int fd, off_t size, const hf_list *index,
                   time_t when) {
    if (fd < 0) return nullptr;
    return _grep_file_scan(search.pattern.get(), search.literal.get(), fd,
                           scan_start(index, when), size);
}

}  // namespace

char *_grep_file(TRex *pattern, int fd, hf_list *index, time_t when) {
    struct stat st {};
    if (pattern == nullptr || fd < 0 || fstat(fd, &st) != 0) return nullptr;
    return _grep_file_scan(pattern, nullptr, fd, scan_start(index, when), st.st_size);
}

bool fetch_extended(log_pack *pack, char **line) {
    if (pack == nullptr || line == nullptr || *line == nullptr) {
        HF_LOG_ERROR("Programmer Error: Invalid arguments to function _fetch_extended");
        return false;
    }
    if (**line == '\0') {
        HF_LOG_ERROR("Programmer error: empty line passed for extended data load");
        return false;
    }
    if (pack->mode != 0 && pack->mode != 1) {
        HF_LOG_ERROR("Programmer error: unhandled search mode");
        return false;
    }
    if (pack->mode == 0 && pack->data_log < 0) return append_to_line(line, kEmptyDataSuffix);
    text_ptr uuid;
    if (!session_of(__func__, *line, &uuid)) return false;
    if (uuid == nullptr) return append_to_line(line, kEmptyDataSuffix);
    session_search search;
    if (!find_session(__func__, uuid.get(), &search)) return false;
    const time_t when = timestamp_to_time(*line);

    if (pack->mode == 0) {
        text_ptr joined(
            grep_session(search, pack->data_log, pack->data_size, pack->join_index, when));
        if (joined == nullptr) return append_to_line(line, kEmptyDataSuffix);
        const char *headers = strstr(joined.get(), "subjecthdr=");
        if (headers == nullptr) return true;
        std::string main_line(*line, strcspn(*line, strchr(*line, '\r') != nullptr ? "\r" : "\n"));
        return replace_line(line, main_line + "," + headers + ",dstatus=<" +
                                      data_verdict(joined.get()) + ">");
    }
    text_ptr joined(
        grep_session(search, pack->main_log, pack->main_size, pack->join_index, when));
    if (joined == nullptr) return false;
    const char *headers = strstr(*line, "subjecthdr=");
    if (headers == nullptr) return replace_line(line, joined.get());
    return replace_line(line, std::string(joined.get()) + "," +
                                  std::string(headers, strcspn(headers, "\n")) + ",dstatus=<" +
                                  data_verdict(*line) + ">");
}

bool fetch_sa(log_pack *pack, char **line) {
    if (pack == nullptr || line == nullptr || *line == nullptr) {
        HF_LOG_ERROR("Programmer Error: Invalid arguments to function fetch_sa");
        return false;
    }
    if (**line == '\0') {
        HF_LOG_ERROR("Programmer error: empty line passed for content filtering data load");
        return false;
    }
    auto append = [line](const std::string &suffix) {
        if (append_to_line(line, suffix.c_str())) return true;
        hf_log_error("fetch_sa", __FILE_NAME__, __LINE__, "Error appending to line");
        return false;
    };
    text_ptr uuid;
    if (pack->sa_log >= 0 && !session_of(__func__, *line, &uuid)) return false;
    if (uuid == nullptr) return append(kEmptySpamAssassinSuffix);
    session_search search;
    if (!find_session(__func__, uuid.get(), &search)) return false;
    text_ptr joined(grep_session(search, pack->sa_log, pack->sa_size, pack->sa_index,
                                 timestamp_to_time(*line)));
    if (joined == nullptr) return append(kEmptySpamAssassinSuffix);
    const char *scores = spamassassin_scores(joined.get());
    if (scores == nullptr) return true;
    std::string suffix = std::string(",") + scores;
    if (const char *transaction = strstr(joined.get(), "tuuid=")) {
        if (const char *colon = strchr(transaction, ':')) {
            const char *start = colon + 1;
            while (*start == ' ' || *start == '\t') ++start;
            suffix += ",sa_type=<" + std::string(start, strcspn(start, ":")) + ">";
        }
    } else {
        suffix += ",sa_type=<HAM>";
    }
    return append(suffix);
}
