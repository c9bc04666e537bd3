/*
 * Turns the state of a mail session into one-line log entries and keeps daily and hourly message
 * counters in binary files. A logger fills a log_line with fixed text and outside values, has it
 * cut to the length limit, and hands the text to append_line, which opens and locks the file and
 * adds the line at its end. log_recipient_message also updates the counters, first in the global
 * directory and then in the users' directories listed in the state. Log and counter files go
 * through open_locked, whose wait on users' files draws on one budget shared by the whole request,
 * so quorvane_log_begin_request has to run before a request's first write. A counter update keeps
 * that lock from checking the file to writing the record back, so two processes cannot lose each
 * other's counts.
 */
#include "engine/quorvane-log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "engine/quorvane-file.h"
#include "library/hf_clibs.h"
#include "library/hf_fd.h"
#include "library/hf_file.h"
#include "library/hf_lock.h"
#include "library/hf_root.h"
#include "library/hf_safe.h"

// Two tables in one: log_auth_message indexes it directly with its type, while add_message_verdict
// adds 4 to a message type first. The first four words therefore belong to the auth types, and a
// message type of 1 gives entry 5, HAM. The order must match both sets of type constants, and a
// message type above 7 would read past the end.
const char *const quorvane_log_words[12] = {
    "UNKNOWN", "PASS",      "BLOCK", "EXEMPT", "UNKNOWN",   "HAM",
    "SPAM",    "EXEMPT",    "RATELIMIT", "RATELIMIT", "NDR", "QUARANTINE",
};

namespace {

constexpr const char *kGlobalLogDir = "/var/log/quorvane/";
constexpr const char *kCounterName = ".counterv2.dat";
// The longest line a log file takes, CR LF included.
constexpr size_t kLineLimit = 1023;
// One version byte followed by a four-byte number, which the hourly file uses for its last update;
// the records start right after it, at an unaligned offset.
constexpr off_t kHeaderSize = 5;
constexpr int kDays = 31;
constexpr int kHours = 24;
// 31 days of 86400 seconds.
constexpr int64_t kStaleSeconds = 2678400;

// Zero means the system clock. A nonzero value replaces both the time and the pid, so clock_pid
// tests this variable and not fixed_pid.
time_t fixed_now = 0;
pid_t fixed_pid = 0;

time_t clock_now() { return fixed_now != 0 ? fixed_now : time(nullptr); }
pid_t clock_pid() { return fixed_now != 0 ? fixed_pid : getpid(); }

bool empty(const char *text) { return text == nullptr || *text == '\0'; }

const char *yes_no(bool flag) { return flag ? "yes" : "no"; }

// Keeps a lone "/", so the root never turns into an empty string; "/a//" becomes "/a".
std::string without_trailing_slashes(std::string_view dir) {
    while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
    return std::string(dir);
}

// Compares the paths as text, apart from trailing slashes: another spelling of the same directory,
// such as a link to it, counts as a user's directory and is opened the stricter way. `dir` must
// not be null.
bool is_global_dir(const char *dir) {
    return without_trailing_slashes(dir) == without_trailing_slashes(hf_root_path(kGlobalLogDir));
}

// The usual mode of a new file, worked out by hand: with a umask of 022 it gives 0644.
mode_t creation_mode() { return 0666 & ~hf_current_umask(); }

// Opens `name` in a hosting user's log directory without following links: the user's
// "quorvane/logs" directories (or the directory's last component) are walked from the directory
// above them, and the file must be a regular file with one link owned by that user, the service
// account or this process.
hf_unique_fd open_user_file(const char *dir, const char *name) {
    std::string path = without_trailing_slashes(dir);
    // A relative path, an empty one and the root have no directory above them to start the walk
    // from.
    if (path.empty() || path.front() != '/' || path == "/") {
        errno = EINVAL;
        return {};
    }
    // "/home/u/quorvane/logs" is split into the base "/home/u" and the relative path
    // "quorvane/logs/<name>"; "/srv/maillogs" into "/srv" and "maillogs/<name>". The size test
    // asks for at least one character before the suffix, so the bare path "/quorvane/logs" takes
    // the second way and gets the base "/quorvane".
    static constexpr std::string_view kUserLogs = "/quorvane/logs";
    size_t split = path.size() >= kUserLogs.size() + 1 &&
                           path.compare(path.size() - kUserLogs.size(), kUserLogs.size(),
                                        kUserLogs) == 0
                       ? path.size() - kUserLogs.size()
                       : path.rfind('/');
    // A split at 0 means a directory right under the root, where the substring would be empty
    // instead of "/".
    const std::string base = split == 0 ? std::string("/") : path.substr(0, split);
    const std::string relpath = path.substr(split + 1) + "/" + name;
    struct stat st {};
    // The owner of the base directory stands for the hosting user: that uid is handed on below as
    // the owner to expect.
    if (stat(base.c_str(), &st) != 0) return {};
    return hf_open_below(base.c_str(), relpath.c_str(), O_RDWR | O_CREAT, creation_mode(),
                         st.st_uid);
}

// The user copies of one request (logs and counters in hosting users' trees, of every home the
// request concerns) wait for their locks this long together: a user may hold them for ever.
constexpr long kUserCopiesLockWaitMs = 2000;
// Shared by the lock waits of one request and refilled by quorvane_log_begin_request. Time spent
// waiting on one user's log leaves less for that user's counters and for the next user.
hf_lock_budget user_copies_budget(kUserCopiesLockWaitMs);

// Opens dir/name read-write, created when missing, under a whole-file write lock: a blocking one
// in the administrator's directory, one waited for within the request's budget in a hosting
// user's. A user's copy whose lock does not come in time is skipped with one error line, and
// *skipped says so.
hf_unique_fd open_locked(const char *dir, const char *name, bool *skipped = nullptr) {
    hf_unique_fd fd;
    // The name alone decides between the two ways of opening, so callers must pass the directory
    // as hf_root_path gives it to get the administrator's one.
    if (is_global_dir(dir)) {
        hf_unique_malloc<char> path(__build_path(dir, name));
        if (path == nullptr) return {};
        fd.reset(hf_open_ex(path.get(), true, O_RDWR | O_CREAT | O_CLOEXEC, 0));
        return fd;
    }
    fd = open_user_file(dir, name);
    if (!fd) return {};
    // Start and length stay zero, which for fcntl locks means from the first byte to the end of
    // the file however far it grows, so appended lines are covered too.
    struct flock request {};
    request.l_type = F_WRLCK;
    request.l_whence = SEEK_SET;
    if (!hf_lock_within(fd.get(), F_SETLK, &request, &user_copies_budget)) {
        // Running out of time is told apart from a real locking error, since only the first sets
        // *skipped and keeps append_line from reporting the same copy again.
        if (errno == EWOULDBLOCK) {
            HF_LOG_ERROR("%s/%s stayed locked: this copy is skipped",
                         without_trailing_slashes(dir).c_str(), name);
            if (skipped != nullptr) *skipped = true;
        } else {
            HF_LOG_ERROR("request for lock %s", strerror(errno));
        }
        // Without the lock the descriptor is given up as well: a caller that gets a descriptor may
        // take it that the lock is held, and keeps it for as long as the descriptor stays open.
        return {};
    }
    return fd;
}

// ---------------------------------------------------------------------------------------------
// Log lines

// The delimiters around a field's value: "name=<value>" or "name=[value]", or a part of a
// bracketed value that ':' ends.
enum class delimiters { angles, brackets, bracketed_part };

// A log line as fixed text and variable fields. Fields come from outside: when the line would
// not fit, the longest fields are cut to a common length until it does.
class log_line {
public:
    // `flatten` is for values that are message headers, which may be folded over several lines.
    // Without it a CR or LF stays in the value until append_line turns it into '?'.
    explicit log_line(bool flatten) : flatten_(flatten) {}

    // Fixed text is neither neutralised nor shortened field by field, so nothing that comes from
    // outside belongs here.
    void fixed(std::string_view text) { parts_.push_back({std::string(text), false}); }
    // A value never holds the text of a whole field, which a search for that field would find
    // (a Subject "x>,fromhdr=<ceo@bank.example" would give the line a second From header): '<'
    // and '>' in every value, and '[' and ']' in a bracketed one, become '?'. A bracketed value
    // loses its angles too, since a reverse name is the sender's to choose and could read
    // "x,helo=<bank.example>"; an angled one keeps its brackets, which address literals and
    // subject tags use and which no angled field can be closed with. A part that ':' ends loses
    // its ':' as well: the reverse name in "ip=[address:name:country]" is the network owner's
    // to choose, and a ':' in it would make the rest of the name read as the country.
    void field(const char *text, delimiters around) {
        // A missing value is written as "(null)", which keeps the field in its place on the line.
        std::string value(text != nullptr ? text : "(null)");
        const std::string_view neutralised = around == delimiters::angles     ? "<>"
                                             : around == delimiters::brackets ? "<>[]"
                                                                              : "<>[]:";
        for (char &c : value) {
            if (neutralised.find(c) != std::string_view::npos) c = '?';
        }
        // "a\r\n b" becomes "a  b": the CR goes, the LF turns into a blank and the blank of the
        // fold stays.
        if (flatten_) {
            // A folded header stays on one line: each LF becomes a blank, each CR goes.
            std::string flat;
            for (char c : value) {
                if (c == '\r') continue;
                flat.push_back(c == '\n' ? ' ' : c);
            }
            value.swap(flat);
        }
        parts_.push_back({std::move(value), true});
    }

    // The line, at most `limit` bytes.
    std::string text(size_t limit) const {
        // Adds up both kinds of text and finds the longest field; if everything fits, the cap
        // stays at that length and no field is cut.
        size_t fixed_size = 0;
        size_t field_size = 0;
        size_t longest = 0;
        for (const part &p : parts_) {
            (p.variable ? field_size : fixed_size) += p.text.size();
            if (p.variable) longest = std::max(longest, p.text.size());
        }
        size_t cap = longest;
        if (fixed_size + field_size > limit) {
            // With a limit of 100, 40 bytes of fixed text and fields of 10, 50 and 30 bytes, the
            // budget is 60. The cap comes out as 25, since 10 + 25 + 25 = 60: the short field
            // stays whole and the two long ones share what is left.
            const size_t budget = limit > fixed_size ? limit - fixed_size : 0;
            // The largest common cap under which all fields fit the budget.
            size_t low = 0;
            // Binary search in which a cap of `low` is known to fit, or is 0, and anything above
            // `high` is known not to fit or not to be needed.
            size_t high = longest;
            while (low < high) {
                // Rounds up. With low = 4 and high = 5 rounding down would try 4 again, set low to
                // 4 and never finish.
                const size_t mid = (low + high + 1) / 2;
                size_t total = 0;
                for (const part &p : parts_) {
                    if (p.variable) total += std::min(p.text.size(), mid);
                }
                if (total <= budget) {
                    low = mid;
                } else {
                    high = mid - 1;
                }
            }
            cap = low;
        }
        std::string line;
        for (const part &p : parts_) {
            if (!p.variable || p.text.size() <= cap) {
                line += p.text;
                continue;
            }
            // text[cut] is the first byte left out, and it exists because this field is longer
            // than the cap. If it is a continuation byte, the cut would split a character, so it
            // moves back to that character's first byte: a two-byte letter under a cap of 1 is
            // dropped whole.
            size_t cut = cap;
            // Never end inside a UTF-8 sequence.
            while (cut > 0 && (static_cast<unsigned char>(p.text[cut]) & 0xC0) == 0x80) --cut;
            line.append(p.text, 0, cut);
        }
        // Takes effect only when the fixed text alone is over the limit; the fields have then been
        // cut to nothing and the fixed text loses its end.
        if (line.size() > limit) line.resize(limit);
        return line;
    }

private:
    // `variable` marks a value that came in through field() and may be cut; the order of the parts
    // is the order on the line.
    struct part {
        std::string text;
        bool variable;
    };
    bool flatten_;
    std::vector<part> parts_;
};

// The common beginning: time, identity and pid, session (and transaction) UUID. False when the
// time is unavailable.
bool begin_line(log_line &line, const smtp_state *state, bool with_tuuid) {
    // time() reports failure as -1. The callers then drop the entry rather than write one without
    // a time.
    const time_t now = clock_now();
    struct tm tm {};
    if (now == static_cast<time_t>(-1) || localtime_r(&now, &tm) == nullptr) return false;
    char prefix[128];
    snprintf(prefix, sizeof prefix, "%04d-%02d-%02d %02d:%02d:%02d ", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    line.fixed(prefix);
    line.fixed(program_invocation_short_name);
    snprintf(prefix, sizeof prefix, "[%d]: suuid=<", static_cast<int>(clock_pid()));
    line.fixed(prefix);
    // The UUIDs go in as fields, so brackets inside them are neutralised, but being short they are
    // cut only after longer values have come down to their length.
    line.field(state->session_uuid, delimiters::angles);
    if (with_tuuid) {
        line.fixed(">,tuuid=<");
        line.field(state->transaction_uuid, delimiters::angles);
    }
    line.fixed(">: ");
    return true;
}

// The verdict: the word alone for HAM, NDR and PASS, otherwise the word and the reason in
// brackets.
void add_verdict(log_line &line, const char *word, bool bare, const char *reason) {
    line.fixed(word);
    // A bare verdict drops the reason even if the caller gave one.
    if (bare) return;
    line.fixed("[");
    line.field(reason != nullptr ? reason : "NULL", delimiters::brackets);
    line.fixed("]");
}

// `type` must have passed valid_message_type, because it is used as an index here without another
// check.
void add_message_verdict(log_line &line, uint32_t type, const char *reason) {
    add_verdict(line, quorvane_log_words[type + 4],
                type == LOG_TYPE_HAM || type == LOG_TYPE_NDR, reason);
}

// The client's reverse name; "(timeout)" for a lookup that timed out, when asked for.
const char *reverse_name(const smtp_state *state, bool show_timeout) {
    // The stored reverse name wins, then the first entry of the PTR list. "(timeout)" can appear
    // only when neither is there.
    if (state->rdns != nullptr) return state->rdns;
    if (state->ptr_list != nullptr && state->ptr_list[0] != nullptr) return state->ptr_list[0];
    if (show_timeout && state->rdns_resolves == RESOLVE_TEMPFAIL) return "(timeout)";
    return "(null)";
}

const char *port_text(const smtp_state *state) {
    // A port of "0" is treated like a missing one.
    if (state->port == nullptr || strcmp(state->port, "0") == 0) return "(unknown)";
    return state->port;
}

void add_client(log_line &line, const smtp_state *state, bool show_timeout,
                const char *no_country) {
    line.fixed("ip=[");
    // The address keeps its colons, which an IPv6 address needs; only the reverse name after it
    // loses them. A name "a:b" is written "a?b", so the text after the last colon is the country
    // as long as the country holds none itself.
    line.field(state->ip_addr, delimiters::brackets);
    line.fixed(":");
    line.field(reverse_name(state, show_timeout), delimiters::bracketed_part);
    line.fixed(":");
    line.field(state->country != nullptr ? state->country : no_country, delimiters::brackets);
    line.fixed("],port=<");
    line.field(port_text(state), delimiters::angles);
    line.fixed(">,tls=<");
    line.fixed(yes_no(state->tls));
    line.fixed(">");
}

bool printable_name(const char *text) {
    // Stops at the first byte isprint rejects. The cast matters: a negative char passed to isprint
    // is undefined behaviour.
    for (const char *p = text; *p != '\0'; ++p) {
        if (!isprint(static_cast<unsigned char>(*p))) return false;
    }
    return true;
}

// The upper bound keeps type + 4 inside the word table. LOG_TYPE_UNKNOWN is not ruled out here, so
// the loggers test for it themselves.
bool valid_message_type(uint32_t type) { return type <= LOG_TYPE_QUARANTINE; }

// Appends one line on behalf of `caller` (the name its lines carry), whole or not at all; `report`
// adds the module's own message when the file cannot be opened or positioned.
void append_line(const char *caller, const char *dir, const char *name, const char *text,
                 bool report) {
    if (empty(dir) || empty(name) || empty(text)) {
        hf_log_error(caller, __FILE_NAME__, __LINE__, "%s", strerror(EINVAL));
        return;
    }
    std::string line(text);
    // Leaves 2 bytes for CR LF, so the text may have at most 1021 bytes. The loggers here cut to
    // that length beforehand; a longer text from another caller is refused, not shortened.
    if (line.size() + 2 > kLineLimit) {
        hf_log_error(caller, __FILE_NAME__, __LINE__, "%s", strerror(E2BIG));
        return;
    }
    // Nothing from outside may end a line early or forge another one.
    for (char &c : line) {
        // Covers the control characters, TAB and DEL included. Bytes from 0x80 up pass, so UTF-8
        // text survives. The line's own CR LF is added after this loop, or it would be replaced as
        // well.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) c = '?';
    }
    line += "\r\n";
    bool skipped = false;
    hf_unique_fd fd = open_locked(dir, name, &skipped);
    if (!fd) {
        // A skipped copy has already had its error line from open_locked.
        if (report && !skipped) {
            hf_unique_malloc<char> path(__build_path(dir, name));
            hf_log_error(caller, __FILE_NAME__, __LINE__, "failed to open or create log %s",
                         path != nullptr ? path.get() : name);
        }
        return;
    }
    // The old end of the file is both the place to write and the length to return to if the write
    // fails. It holds good because the lock is taken before the seek.
    const off_t end = lseek(fd.get(), 0, SEEK_END);
    if (end < 0) {
        if (report) hf_log_error(caller, __FILE_NAME__, __LINE__, "failed to seek to end of log");
        return;
    }
    const hf_limits_held whole_line;
    // A line the file has no room for (a full disk) is taken back, still under the lock, so that
    // the log never ends in part of a line for the next one to be glued onto.
    if (!hf_write(fd.get(), line.data(), line.size()) && ftruncate(fd.get(), end) != 0) {
        hf_log_error(caller, __FILE_NAME__, __LINE__, "failed to cut log back to %lld bytes: %s",
                     static_cast<long long>(end), strerror(errno));
    }
}

// Frame for the logs that go to the global directory alone, with no user copies and no counting.
// `body` adds what follows the common beginning, and the text is cut to leave room for CR LF.
template <typename Body>
void write_line(smtp_state *state, bool with_tuuid, bool flatten, const char *name,
                Body &&body) {
    log_line line(flatten);
    if (!begin_line(line, state, with_tuuid)) return;
    body(line);
    const std::string text = line.text(kLineLimit - 2);
    __log_message(hf_root_path(kGlobalLogDir).c_str(), name, text.c_str());
}

// ---------------------------------------------------------------------------------------------
// Counter files

bool seek_to(int fd, off_t offset) { return lseek(fd, offset, SEEK_SET) == offset; }

// Records lie back to back after the header. The index counts from 0, so the first day of the
// month sits at offset 5.
off_t day_offset(int index) { return kHeaderSize + static_cast<off_t>(sizeof(counter_record)) * index; }
off_t hour_offset(int hour) { return kHeaderSize + static_cast<off_t>(sizeof(counter_record)) * hour; }

// Wipes the whole file: a zeroed image is written over it and ftruncate drops anything beyond
// `size`. Counts it held are gone, so callers use it on a file found invalid or out of date.
bool initialise(int fd, off_t size, bool hourly) {
    if (!seek_to(fd, 0)) {
        HF_LOG_ERROR(hourly ? "Failed to seek in hourly stat file prior to write"
                            : "Failed to seek in stat file prior to write");
        return false;
    }
    std::string fresh(static_cast<size_t>(size), '\0');
    // Byte 0 is the version the validity checks ask for. The zeros after it mean "not sent" in a
    // daily file and "never updated" in an hourly one, and zeroed records are unused slots.
    fresh[0] = 2;
    if (!hf_write(fd, fresh.data(), fresh.size()) || ftruncate(fd, size) != 0) {
        HF_LOG_ERROR(hourly ? "Failed to write to hourly stat file" : "Failed to write to stat file");
        return false;
    }
    if (!seek_to(fd, 0)) {
        HF_LOG_ERROR(hourly ? "Failed to seek in hourly stat file after write"
                            : "Failed to seek in stat file after write");
        return false;
    }
    HF_LOG_DEBUG(hourly ? "Initialised hourly stat file" : "Initialised stat file");
    return true;
}

// The -1 of a failed fstat matches no expected size, so such a file counts as invalid.
off_t file_size(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? st.st_size : -1;
}

// Changes the kind's column and the origin column of one message.
void change_record(counter_record &record, uint32_t type, uint8_t mua, bool add) {
    // Stays null for a type without a column. The loop below then skips it, yet the origin column
    // still changes.
    uint32_t *column = nullptr;
    switch (type) {
        // Several types share a column: NDR counts as ham and QUARANTINE as spam.
        case LOG_TYPE_HAM:
        case LOG_TYPE_NDR: column = &record.ham; break;
        case LOG_TYPE_SPAM:
        case LOG_TYPE_QUARANTINE: column = &record.spam; break;
        case LOG_TYPE_EXEMPT: column = &record.exempt; break;
        case LOG_TYPE_RATELIMIT_IN: column = &record.ip_ratelimit; break;
        case LOG_TYPE_RATELIMIT_OUT: column = &record.user_ratelimit; break;
        default: HF_LOG_ERROR("Unknown log type: %d", static_cast<int>(type)); break;
    }
    // One message changes two columns, its kind and its origin, so a valid type adds 1 to each.
    uint32_t *origin = mua != 0 ? &record.mua_count : &record.mta_count;
    for (uint32_t *c : {column, origin}) {
        if (c == nullptr) continue;
        if (add) {
            // Adding has no lower bound to mind, but subtracting stops at 0: the columns are
            // unsigned, and 0 - 1 would wrap to 4294967295.
            ++*c;
        } else if (*c > 0) {
            --*c;
        }
    }
}

bool counter_arguments_valid(const char *dir, uint32_t type) {
    if (empty(dir) || type == LOG_TYPE_UNKNOWN) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    struct stat st {};
    // The directory has to exist already; counting creates files but no directories.
    if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
        HF_LOG_ERROR("the log directory [%s] does not exist", dir);
        return false;
    }
    return true;
}

// True when a valid daily file still serves this month: every record readable and none older
// than 31 days.
bool daily_file_current(int fd, time_t today) {
    // The files are named by month alone, so next year's update opens the same file again. A
    // record left from last year is about 365 days old and makes the whole file out of date.
    counter_record records[kDays];
    if (!seek_to(fd, kHeaderSize) || !hf_read_exact(fd, records, sizeof records)) return false;
    for (const counter_record &r : records) {
        // A zero timestamp marks an unused day and is passed over. Exactly 31 days still counts as
        // current, and two days of the same month are at most 30 days apart, so a month never
        // expires its own records.
        if (r.timestamp != 0 &&
            static_cast<int64_t>(today) - static_cast<int64_t>(r.timestamp) > kStaleSeconds) {
            return false;
        }
    }
    return true;
}

// Null and empty entries are passed over. A directory listed twice is visited twice, which would
// write or count twice there.
template <typename Fn>
void for_each_user_dir(const smtp_state *state, Fn &&fn) {
    for (const hf_list *e = state->log_prefix; e != nullptr; e = e->next) {
        const char *dir = static_cast<const char *>(e->data);
        if (!empty(dir)) fn(dir);
    }
}

void count_message(smtp_state *state, uint32_t type, bool add) {
    if (state == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return;
    }
    // The administrator's files come first, so waiting for a user's lock cannot hold up the global
    // count.
    const std::string global = hf_root_path(kGlobalLogDir);
    quorvane_add_sub_counter(global.c_str(), type, state->mua, add);
    quorvane_add_sub_counter_hourly(global.c_str(), type, state->mua, add);
    for_each_user_dir(state, [&](const char *dir) {
        quorvane_add_sub_counter(dir, type, state->mua, add);
        quorvane_add_sub_counter_hourly(dir, type, state->mua, add);
    });
}

}  // namespace

// Without this call a request goes on with whatever its predecessor left of the budget, and its
// user copies may be skipped at once.
void quorvane_log_begin_request() { user_copies_budget.reset(kUserCopiesLockWaitMs); }

// Setting `now` to 0 brings back the system clock and the real pid, whatever `pid` says.
void quorvane_log_set_clock(time_t now, pid_t pid) {
    fixed_now = now;
    fixed_pid = pid;
}

// ---------------------------------------------------------------------------------------------
// Message logs

void __log_message(const char *dir, const char *name, const char *text) {
    // __func__ makes error lines carry this function's name, also when the call comes from one of
    // the loggers.
    append_line(__func__, dir, name, text, true);
}

// Builds the text once and writes it to the global log and to each user directory, so the copies
// are identical. An unknown type is reported as an error here, whereas the data, SpamAssassin and
// connection loggers return silently.
void log_recipient_message(smtp_state *state, const char *reason, uint32_t type) {
    if (state == nullptr || type == LOG_TYPE_UNKNOWN || !valid_message_type(type)) {
        HF_LOG_ERRNO(EINVAL);
        return;
    }
    log_line line(false);
    if (!begin_line(line, state, true)) return;
    add_message_verdict(line, type, reason);
    line.fixed(": mua=[");
    line.fixed(yes_no(state->mua));
    line.fixed(":");
    // The user name is shown only for mua messages; otherwise the field reads "(null)" even if
    // auth_user is set.
    line.field(state->mua != 0 ? state->auth_user : nullptr, delimiters::brackets);
    line.fixed("],");
    add_client(line, state, true, "**");
    line.fixed(",helo=<");
    line.field(state->helo, delimiters::angles);
    line.fixed(">,from=<");
    line.field(state->mail_from, delimiters::angles);
    line.fixed(">,rcpt=<");
    line.field(state->rcpt_to, delimiters::angles);
    line.fixed(">");
    const std::string text = line.text(kLineLimit - 2);
    __log_message(hf_root_path(kGlobalLogDir).c_str(), "qvlog", text.c_str());
    // The one place among these loggers that counts a message. Adding the same call to
    // log_data_message would count a message that has both lines twice. It runs before the user
    // copies are written, so the counters get their share of the lock budget first.
    __add_message_counters(state, type);
    for_each_user_dir(state, [&](const char *dir) { __log_message(dir, "qvlog", text.c_str()); });
}

void log_data_message(smtp_state *state, const char *reason, uint32_t type) {
    if (state == nullptr || type == LOG_TYPE_UNKNOWN) return;
    if (!valid_message_type(type)) {
        HF_LOG_ERRNO(EINVAL);
        return;
    }
    // Flattened, because subject and From come from headers that may be folded.
    log_line line(true);
    if (!begin_line(line, state, true)) return;
    add_message_verdict(line, type, reason);
    line.fixed(": subjecthdr=<");
    line.field(state->subject_header, delimiters::angles);
    line.fixed(">,fromhdr=<");
    // Prefers the address taken from the From header and falls back to the whole header.
    line.field(state->from_header_addr != nullptr ? state->from_header_addr : state->from_header,
               delimiters::angles);
    line.fixed(">");
    const std::string text = line.text(kLineLimit - 2);
    __log_message(hf_root_path(kGlobalLogDir).c_str(), "qvdatalog", text.c_str());
    for_each_user_dir(state, [&](const char *dir) {
        // Unlike the recipient log, this one leaves out directories whose name holds an
        // unprintable byte.
        if (printable_name(dir)) __log_message(dir, "qvdatalog", text.c_str());
    });
}

void log_spamassassin_message(smtp_state *state, const char *reason, uint32_t type) {
    if (state == nullptr || type == LOG_TYPE_UNKNOWN) return;
    if (!valid_message_type(type)) {
        HF_LOG_ERRNO(EINVAL);
        return;
    }
    write_line(state, true, false, "qvspamassassinlog", [&](log_line &line) {
        add_message_verdict(line, type, reason);
        line.fixed(": rcpt=<");
        line.field(state->rcpt_to, delimiters::angles);
        // The scores go in as fixed text, so under the length limit a long recipient gives way
        // before they do. snprintf cuts them at 255 characters.
        char scores[256];
        snprintf(scores, sizeof scores,
                 ">,spam_threshold=<%.3f>,spam_score=<%.3f>,other_score=<%.3f>,hf_score=<%.3f>,"
                 "evade_sa=<%s>,hf_count=<%d>",
                 static_cast<double>(state->spam_threshold), static_cast<double>(state->spam_score),
                 static_cast<double>(state->other_score), static_cast<double>(state->hf_score),
                 yes_no(state->evade_sa), state->hf_count);
        line.fixed(scores);
    });
}

void log_auth_message(smtp_state *state, uint32_t type, const char *reason) {
    // Every verdict but PASS needs a reason, and the upper bound keeps the index inside the auth
    // part of the word table.
    if (state == nullptr || type == AUTH_LOG_UNKNOWN || type > AUTH_LOG_EXEMPT ||
        (type != AUTH_LOG_PASS && empty(reason))) {
        HF_LOG_ERRNO(EINVAL);
        return;
    }
    log_line line(false);
    if (!begin_line(line, state, false)) return;
    add_verdict(line, quorvane_log_words[type], type == AUTH_LOG_PASS, reason);
    line.fixed(": ");
    // A reverse lookup that timed out shows as "(null)" here, not as "(timeout)" as in the
    // recipient and connection logs.
    add_client(line, state, false, "(null)");
    line.fixed(",auth=<");
    line.field(state->auth_user, delimiters::angles);
    line.fixed(">");
    const std::string text = line.text(kLineLimit - 2);
    // Goes to append_line directly so that errors carry this function's name, and with `report`
    // off so that a failed open or seek adds no further message.
    append_line(__func__, hf_root_path(kGlobalLogDir).c_str(), "qvauthlog", text.c_str(), false);
}

void log_connection_message(smtp_state *state, const char *reason, uint32_t type) {
    if (state == nullptr || type == LOG_TYPE_UNKNOWN) return;
    if (!valid_message_type(type)) {
        HF_LOG_ERRNO(EINVAL);
        return;
    }
    // The line has no transaction UUID: it describes the connection, not one message in it.
    write_line(state, false, false, "qvconnlog", [&](log_line &line) {
        add_message_verdict(line, type, reason);
        line.fixed(": ");
        add_client(line, state, true, "(null)");
    });
}

// ---------------------------------------------------------------------------------------------
// Counter file primitives

char *ql_get_counter_file(const char *dir, const char *name, int month) {
    if (empty(dir) || empty(name)) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    char *path = nullptr;
    // The month gets two digits: directory "/d", name "x" and month 3 give "/d/x.03". The caller
    // owns the string and releases it with free().
    if (asprintf(&path, "%s/%s.%02d", dir, name, month) < 0) {
        HF_LOG_ERROR("sprintf() failure");
        return nullptr;
    }
    return path;
}

char *ql_get_counter_file_hourly(const char *dir, const char *name) {
    if (empty(dir) || empty(name)) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    char *path = nullptr;
    // Same ownership as above; the name has no date in it, since the 24 slots of one file are used
    // over and over.
    if (asprintf(&path, "%s/%s.hourly", dir, name) < 0) {
        HF_LOG_ERRNO(ENOMEM);
        return nullptr;
    }
    return path;
}

// A daily file is valid when it has the exact size, version 2 and a zero number in header bytes 1
// to 4. A nonzero number makes it invalid, and the next update then starts it afresh. The file
// position is put back to 0 on the way out.
bool __valid_counter_file(int fd) {
    if (fd < 0) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (file_size(fd) != QL_COUNTER_FILE_SIZE) {
        seek_to(fd, 0);
        return false;
    }
    unsigned char header[kHeaderSize];
    if (!seek_to(fd, 0) || !hf_read_exact(fd, header, sizeof header)) {
        HF_LOG_ERROR("Failed to read version header from counter file");
        seek_to(fd, 0);
        return false;
    }
    seek_to(fd, 0);
    if (header[0] != 2) {
        HF_LOG_ERROR("Stats counter file is wrong version: %u", header[0]);
        return false;
    }
    uint32_t sent = 0;
    // Copied with memcpy because the number begins at byte 1, where reading it through a uint32_t
    // pointer would be misaligned.
    memcpy(&sent, header + 1, sizeof sent);
    return sent == 0;
}

// Checks size and version only. Header bytes 1 to 4 hold the last update here, so a nonzero value
// is normal.
bool __valid_counter_file_hourly(int fd) {
    if (fd < 0) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (file_size(fd) != QL_COUNTER_FILE_HOURLY_SIZE) {
        seek_to(fd, 0);
        return false;
    }
    unsigned char version = 0;
    if (!seek_to(fd, 0) || !hf_read_exact(fd, &version, 1)) {
        HF_LOG_ERROR("Failed to read version header from hourly stats counter file");
        seek_to(fd, 0);
        return false;
    }
    seek_to(fd, 0);
    if (version != 2) {
        HF_LOG_ERROR("Hourly stats counter file has wrong version: %u", version);
        return false;
    }
    return true;
}

bool ql_initialise_stat_file(int fd) {
    if (fd < 0) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    return initialise(fd, QL_COUNTER_FILE_SIZE, false);
}

bool ql_initialise_stat_file_hourly(int fd) {
    if (fd < 0) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    return initialise(fd, QL_COUNTER_FILE_HOURLY_SIZE, true);
}

bool ql_seek_to_counter_day(int fd, int day_index) {
    if (fd < 0 || day_index < 0 || day_index >= kDays) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (!seek_to(fd, day_offset(day_index))) {
        HF_LOG_ERROR("Failed to seek to counter record for day: %d", day_index);
        return false;
    }
    return true;
}

// Returns a copy on the heap that the caller frees, or null if the index is out of range, memory
// runs out or the file is too short for the record.
counter_record *ql_read_counter_day(int fd, int day_index) {
    if (!ql_seek_to_counter_day(fd, day_index)) return nullptr;
    auto *record = static_cast<counter_record *>(calloc(1, sizeof(counter_record)));
    if (record == nullptr) {
        HF_LOG_ERRNO(ENOMEM);
        return nullptr;
    }
    if (!hf_read_exact(fd, record, sizeof *record)) {
        HF_LOG_ERROR("Failed to read record");
        free(record);
        return nullptr;
    }
    return record;
}

// Seeks for itself, so it does not matter where an earlier read left the file position.
bool ql_write_counter_day(int fd, int day_index, const counter_record *record) {
    if (record == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (!ql_seek_to_counter_day(fd, day_index)) return false;
    if (!hf_write(fd, record, sizeof *record)) {
        HF_LOG_ERROR("Failed to write counter record for day: %d", day_index);
        return false;
    }
    return true;
}

bool ql_seek_to_counter_hour(int fd, int hour) {
    if (fd < 0 || hour < 0 || hour >= kHours) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (!seek_to(fd, 0)) {
        HF_LOG_ERROR("Failed to rewind in hourly stats file");
        return false;
    }
    if (!seek_to(fd, hour_offset(hour))) {
        HF_LOG_ERROR("Failed to seek to counter record for hour: %d", hour);
        return false;
    }
    return true;
}

counter_record *ql_read_counter_hour(int fd, int hour) {
    if (!ql_seek_to_counter_hour(fd, hour)) return nullptr;
    auto *record = static_cast<counter_record *>(calloc(1, sizeof(counter_record)));
    if (record == nullptr) {
        HF_LOG_ERRNO(ENOMEM);
        return nullptr;
    }
    if (!hf_read_exact(fd, record, sizeof *record)) {
        HF_LOG_ERROR("Failed to read record");
        free(record);
        return nullptr;
    }
    return record;
}

// Writes the update time into header bytes 1 to 4 together with the record. The two belong
// together: from that time the next update works out how many slots have gone stale.
bool ql_write_counter_hour(int fd, uint32_t last_update, int hour, const counter_record *record) {
    if (fd < 0 || hour < 0 || hour >= kHours || record == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (!seek_to(fd, 0)) {
        HF_LOG_ERROR("Failed to rewind in hourly stats file");
        return false;
    }
    if (!seek_to(fd, 1) || !hf_write(fd, &last_update, sizeof last_update)) {
        HF_LOG_ERROR("Failed to seek in hourly stats file to last update header");
        return false;
    }
    if (!seek_to(fd, hour_offset(hour)) || !hf_write(fd, record, sizeof *record)) {
        HF_LOG_ERROR("Failed to write counter record for hour: %d", hour);
        return false;
    }
    return true;
}

// Returns 0 both for a file never updated and for any failure; callers cannot tell them apart. The
// position is back at 0 after the read.
uint32_t ql_read_last_update(int fd) {
    if (fd < 0) {
        HF_LOG_ERRNO(EINVAL);
        return 0;
    }
    if (!seek_to(fd, 0)) {
        HF_LOG_ERROR("Failed to rewind in hourly stats file");
        return 0;
    }
    if (!seek_to(fd, 1)) {
        HF_LOG_ERROR("Failed to seek in hourly stats file to last update header");
        return 0;
    }
    uint32_t last = 0;
    const bool read = hf_read_exact(fd, &last, sizeof last);
    seek_to(fd, 0);
    if (!read) {
        HF_LOG_ERROR("Failed to read last update header from hourly stats file");
        return 0;
    }
    return last;
}

// Empties `count` slots going backwards from `hour`, itself included, around the 24-hour ring.
bool ql_clear_counter_hour(int fd, int hour, int count) {
    if (fd < 0 || hour < 0 || hour >= kHours || count < 0) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (count == 0) return true;
    // A full day or more leaves no slot worth keeping, so all 24 are overwritten in one write
    // starting at slot 0.
    if (count >= kHours) {
        const std::string zeros(sizeof(counter_record) * kHours, '\0');
        if (!seek_to(fd, hour_offset(0)) || !hf_write(fd, zeros.data(), zeros.size())) {
            HF_LOG_ERROR("Failed to empty hourly stat record for all hours");
            return false;
        }
        return true;
    }
    const counter_record zero {};
    bool ok = true;
    for (int i = 0; i < count; ++i) {
        // Adding 24 keeps the value from going negative: with hour 1 and count 3 the slots are 1,
        // 0 and 23.
        const int slot = (hour - i + kHours) % kHours;
        if (!seek_to(fd, hour_offset(slot)) || !hf_write(fd, &zero, sizeof zero)) {
            HF_LOG_ERROR("Failed to empty hourly stat for hour: %d", slot);
            // Goes on with the other slots after a failure, but the result stays false.
            ok = false;
        }
    }
    return ok;
}

// Gives local midnight of the current day, plus the month from 1 to 12 and the day counted from 0:
// the 12th has index 11. Returns 0 on failure, and if localtime_r fails the two outputs are left
// untouched.
time_t __absolute_date(int *month, int *day_index) {
    const time_t now = clock_now();
    struct tm tm {};
    if (localtime_r(&now, &tm) == nullptr) return 0;
    if (month != nullptr) *month = tm.tm_mon + 1;
    if (day_index != nullptr) *day_index = tm.tm_mday - 1;
    tm.tm_hour = 0;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    const time_t midnight = mktime(&tm);
    return midnight == static_cast<time_t>(-1) ? 0 : midnight;
}

// Gives the start of the current local hour: at 15:42:10 it returns the time of 15:00:00 and sets
// *hour to 15. Returns 0 on failure.
time_t __absolute_hour(int *hour) {
    const time_t now = clock_now();
    struct tm tm {};
    if (localtime_r(&now, &tm) == nullptr) return 0;
    if (hour != nullptr) *hour = tm.tm_hour;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    const time_t start = mktime(&tm);
    return start == static_cast<time_t>(-1) ? 0 : start;
}

// ---------------------------------------------------------------------------------------------
// Counting

void quorvane_add_sub_counter(const char *dir, uint32_t type, uint8_t mua, bool add) {
    if (!counter_arguments_valid(dir, type)) return;
    int month = 0;
    int day = 0;
    const time_t today = __absolute_date(&month, &day);
    char name[32];
    snprintf(name, sizeof name, "%s.%02d", kCounterName, month);
    hf_unique_fd fd = open_locked(dir, name);
    if (!fd) return;
    const hf_limits_held whole_update;
    // Checked under the lock, so of two processes that find last year's file only the first wipes
    // it; the second sees a current one and adds to it.
    if (!__valid_counter_file(fd.get()) || !daily_file_current(fd.get(), today)) {
        if (!ql_initialise_stat_file(fd.get())) {
            HF_LOG_ERROR("Failed to initialise stat file");
            return;
        }
    }
    hf_unique_malloc<counter_record> record(ql_read_counter_day(fd.get(), day));
    if (record == nullptr) return;
    // Stamped on the day's first change only, with midnight and not the present time.
    // daily_file_current later judges the age of the file by this value.
    if (record->timestamp == 0) record->timestamp = static_cast<uint32_t>(today);
    change_record(*record, type, mua, add);
    ql_write_counter_day(fd.get(), day, record.get());
}

void quorvane_add_counter(const char *dir, uint32_t type, uint8_t mua) {
    quorvane_add_sub_counter(dir, type, mua, true);
}

void quorvane_sub_counter(const char *dir, uint32_t type, uint8_t mua) {
    quorvane_add_sub_counter(dir, type, mua, false);
}

void quorvane_add_sub_counter_hourly(const char *dir, uint32_t type, uint8_t mua, bool add) {
    if (!counter_arguments_valid(dir, type)) return;
    int hour = 0;
    const time_t start = __absolute_hour(&hour);
    // Without the hour neither the slot nor the number of stale slots is known, so nothing is
    // touched.
    if (start == 0) {
        HF_LOG_ERROR("Failed to compute the start of the current hour");
        return;
    }
    char name[32];
    snprintf(name, sizeof name, "%s.hourly", kCounterName);
    hf_unique_fd fd = open_locked(dir, name);
    if (!fd) return;
    const hf_limits_held whole_update;
    if (!__valid_counter_file_hourly(fd.get()) && !ql_initialise_stat_file_hourly(fd.get())) {
        HF_LOG_ERROR("Failed to initialize hourly stat file");
        return;
    }
    const uint32_t last = ql_read_last_update(fd.get());
    // Zero comes with a newly initialised file, whose slots are empty already.
    if (last != 0) {
        // Both times are starts of hours, so this counts whole hours. From 09:00 to 12:00 it is 3,
        // and slots 12, 11 and 10 are emptied: they still hold the previous day's numbers. Within
        // the same hour it is 0 and the count simply goes on.
        const int64_t elapsed = (static_cast<int64_t>(start) - static_cast<int64_t>(last)) / 3600;
        // A last update in the future means the clock went back: what the slots hold cannot be
        // placed in time any more, so they start afresh instead of blocking every count.
        const int64_t clear = elapsed < 0 ? kHours : std::min<int64_t>(elapsed, kHours);
        if (elapsed < 0) HF_LOG_DEBUG("hourly stats file was updated in the future; cleared");
        // Leaving here keeps the old update time in the header, so the next update works out the
        // stale slots again and retries the clearing.
        if (!ql_clear_counter_hour(fd.get(), hour, static_cast<int>(clear))) return;
    }
    // Must come after the clearing, or the previous day's record for this hour would be read and
    // written back.
    hf_unique_malloc<counter_record> record(ql_read_counter_hour(fd.get(), hour));
    if (record == nullptr) return;
    record->timestamp = static_cast<uint32_t>(start);
    change_record(*record, type, mua, add);
    if (!ql_write_counter_hour(fd.get(), static_cast<uint32_t>(start), hour, record.get())) {
        HF_LOG_ERROR("Failed to update hourly stat file");
    }
}

void quorvane_add_counter_hourly(const char *dir, uint32_t type, uint8_t mua) {
    quorvane_add_sub_counter_hourly(dir, type, mua, true);
}

void quorvane_sub_counter_hourly(const char *dir, uint32_t type, uint8_t mua) {
    quorvane_add_sub_counter_hourly(dir, type, mua, false);
}

void __add_message_counters(smtp_state *state, uint32_t type) { count_message(state, type, true); }

// Takes the message off the records of the present day and hour, not of those in which it was
// counted. After midnight the new day's record is the one lowered, and it stops at 0.
void __sub_message_counters(smtp_state *state, uint32_t type) { count_message(state, type, false); }
