/*
 * Formats log messages into short printable lines for one process-wide sink, and builds
 * memory-failure reports, recordings, account switching and a stopwatch on top of it. While no
 * sink is set, messages are dropped. A recording puts its own sink in place for its lifetime and
 * restores the earlier one afterwards. The sink, the debug switch, the memory hook and the current
 * recording are plain globals without locking.
 */
#include "library/hf_clibs.h"

#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

hf_log_sink hf_log_callback = nullptr;

namespace {

constexpr size_t kMessageBuffer = 256;
// vsnprintf counts the terminator within its limit, so one byte less than the buffer size leaves
// the final byte at the zero already written there.
constexpr size_t kMessageLimit = 255;

// Tells "not looked up yet" from "looked up and off", so the environment is read once and not for
// each debug call.
bool debug_looked_up = false;
bool debug_enabled = false;
void (*enomem_hook)() = nullptr;

// Formats into `buffer` (zeroed, at most 254 characters) and replaces every non-printable byte.
__attribute__((format(printf, 2, 0))) void format_message(char (&buffer)[kMessageBuffer],
                                                          const char *format, va_list args) {
    memset(buffer, 0, sizeof buffer);
    vsnprintf(buffer, kMessageLimit, format, args);
    // Replacing line breaks keeps one message on one log line: "a\nb" comes out as "a?b".
    for (char *p = buffer; *p != '\0'; ++p) {
        if (!isprint(static_cast<unsigned char>(*p))) *p = '?';
    }
}

// The lines of the innermost recording, or NULL.
std::vector<hf_log_line> *recorded_lines = nullptr;

// The sink of a recording.
__attribute__((format(printf, 2, 3))) void record_line(int priority, const char *format, ...) {
    va_list args;
    va_start(args, format);
    // The measuring call consumes args, so the second formatting pass needs its own copy, taken
    // beforehand.
    va_list again;
    va_copy(again, args);
    // With a null buffer vsnprintf only returns the length needed, so recorded lines are not cut
    // here. A negative result, a formatting error, records an empty text.
    const int length = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    if (recorded_lines != nullptr) recorded_lines->push_back({priority, std::move(text)});
}

bool debug_on() {
    if (!debug_looked_up) {
        debug_looked_up = true;
        debug_enabled = getenv("VERBOSEDEBUG") != nullptr;
    }
    return debug_enabled;
}

}  // namespace

void hf_set_log_callback(hf_log_sink callback) { hf_log_callback = callback; }

// Marking the lookup as done makes this choice win over the environment variable until
// hf_log_forget_debug_lookup is called.
void hf_log_enable_debug(bool enabled) {
    debug_looked_up = true;
    debug_enabled = enabled;
}

void hf_log_forget_debug_lookup() {
    debug_looked_up = false;
    debug_enabled = false;
}

void hf_log_info(const char *format, ...) {
    if (format == nullptr || hf_log_callback == nullptr) return;
    char message[kMessageBuffer];
    va_list args;
    va_start(args, format);
    format_message(message, format, args);
    va_end(args);
    // The finished text travels as an argument of "%s" and never as the format, because it may
    // itself contain '%'. The levels 6, 3 and 7 used by these functions match the syslog
    // priorities for info, error and debug.
    hf_log_callback(6, "%s", message);
}

void hf_log_error(const char *function, const char *file, int line, const char *format, ...) {
    if (format == nullptr || function == nullptr || hf_log_callback == nullptr) return;
    char message[kMessageBuffer];
    va_list args;
    va_start(args, format);
    format_message(message, format, args);
    va_end(args);
    // The length limit and the character replacement cover the message alone; the place and
    // function name are added afterwards.
    hf_log_callback(3, "%s:%d ERROR %s(): %s", file, line, function, message);
}

void hf_log_debug(const char *function, const char *file, int line, const char *format, ...) {
    // Tested first so that a disabled debug line costs no formatting.
    if (!debug_on()) return;
    if (format == nullptr || function == nullptr || hf_log_callback == nullptr) return;
    char message[kMessageBuffer];
    va_list args;
    va_start(args, format);
    format_message(message, format, args);
    va_end(args);
    hf_log_callback(7, "%s:%d DEBUG %s(): %s", file, line, function, message);
}

// A ready-made sink that ignores the level. It cuts the complete line, including any prefix, at
// 254 characters, and puts supplies the newline.
void hf_log_to_stdout(int, const char *format, ...) {
    char message[kMessageBuffer] = {};
    va_list args;
    va_start(args, format);
    vsnprintf(message, kMessageLimit, format, args);
    va_end(args);
    puts(message);
}

void hf_log_to_stderr(int, const char *format, ...) {
    char message[kMessageBuffer] = {};
    va_list args;
    va_start(args, format);
    vsnprintf(message, kMessageLimit, format, args);
    va_end(args);
    fprintf(stderr, "%s\n", message);
}

void hf_report_enomem(const char *function, const char *file, int line) {
    if (hf_log_callback != nullptr) {
        hf_log_callback(3, "%s:%d ERROR %s(): %s", file, line, function, strerror(ENOMEM));
    }
    // The hook runs after the report, and also when no sink is set.
    if (enomem_hook != nullptr) enomem_hook();
}

void hf_set_enomem_hook(void (*hook)()) { enomem_hook = hook; }

// The earlier recording and sink are saved before the body replaces them, which lets recordings
// nest: only the innermost one receives lines. The global keeps the address of lines_, so the
// object has to stay where it is while it is active.
hf_log_recording::hf_log_recording() : outer_(recorded_lines), sink_(hf_log_callback) {
    recorded_lines = &lines_;
    hf_log_callback = record_line;
}

// Nested recordings must end in reverse order of their creation, or an outer one would be restored
// after its end. A sink set during the recording is replaced here too.
hf_log_recording::~hf_log_recording() {
    recorded_lines = outer_;
    hf_log_callback = sink_;
}

// The exchange leaves a definitely empty vector behind, so recording continues and the next call
// returns only newer lines.
std::vector<hf_log_line> hf_log_recording::take() { return std::exchange(lines_, {}); }

bool hf_log_recording::reported() const {
    for (const hf_log_line &line : lines_) {
        // Lower numbers are more severe, so everything except debug lines counts, info lines
        // included.
        if (line.priority < 7) return true;
    }
    return false;
}

void hf_log_replay(const std::vector<hf_log_line> &lines) {
    if (hf_log_callback == nullptr) return;
    for (const hf_log_line &line : lines) hf_log_callback(line.priority, "%s", line.text.c_str());
}

// The place passed in is the caller's, so the report names the allocation that failed and not this
// helper.
void *hf_calloc_ex(const char *function, const char *file, int line, size_t count, size_t size) {
    void *p = calloc(count, size);
    if (p == nullptr) hf_report_enomem(function, file, line);
    return p;
}

// Changes the effective user alone. The real and saved ids stay as they were, so a process that
// started as root can return to it, unlike after hf_drop_privileges_to. A caller that is neither
// root nor already the wanted user is refused.
bool hf_set_run_as(const char *user) {
    if (user == nullptr || *user == '\0') {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    // getpwnam leaves errno alone when the account simply does not exist.
    errno = 0;
    const struct passwd *pw = getpwnam(user);
    if (pw == nullptr) {
        HF_LOG_ERROR("Error retrieving %s UID: [%s]\n", user, strerror(errno));
        return false;
    }
    const uid_t target = pw->pw_uid;
    const uid_t current = geteuid();
    HF_LOG_DEBUG("UID for user %s is %d", user, static_cast<int>(target));
    HF_LOG_DEBUG("Program is running as UID %d", static_cast<int>(current));
    if (current != 0 && current != target) {
        HF_LOG_ERROR("This program must be run as 'root' or '%s' user", user);
        return false;
    }
    if (current == 0 && target != 0) {
        HF_LOG_DEBUG("Attempting to set effective UID to %d", static_cast<int>(target));
        if (seteuid(target) != 0) {
            HF_LOG_ERROR("Error setting effective UID %d: [%s]", static_cast<int>(target),
                         strerror(errno));
            return false;
        }
        HF_LOG_DEBUG("Effective UID set to %d", static_cast<int>(target));
    }
    return true;
}

// Gives root up for good by setting the real, effective and saved ids together. The groups go
// first, since changing them needs the root rights that setresuid ends. After a failure some of
// the steps may already have taken effect.
bool hf_drop_privileges_to(const char *user, uid_t uid, gid_t gid) {
    uid_t ruid = 0, euid = 0, suid = 0;
    gid_t rgid = 0, egid = 0, sgid = 0;
    getresuid(&ruid, &euid, &suid);
    getresgid(&rgid, &egid, &sgid);
    // All six ids have to match. An effective id alone could still hide root in the real or saved
    // one.
    if (ruid == uid && euid == uid && suid == uid && rgid == gid && egid == gid && sgid == gid) {
        return true;
    }
    // Root that was set aside as the effective user is taken back for the changes below.
    if ((euid != 0 && seteuid(0) != 0) || setgroups(1, &gid) != 0 ||
        setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) {
        // Logging may overwrite errno, so the cause is kept and put back for the caller.
        const int error = errno;
        HF_LOG_ERROR("Failed to become %s for good: [%s]", user, strerror(error));
        errno = error;
        return false;
    }
    // What root left in this process (its descriptors, its terminal) stays out of the account's
    // reach, whatever fs.suid_dumpable says.
    prctl(PR_SET_DUMPABLE, 0);
    return true;
}

bool hf_drop_privileges(const char *user) {
    if (user == nullptr || *user == '\0') {
        HF_LOG_ERRNO(EINVAL);
        errno = EINVAL;
        return false;
    }
    errno = 0;
    const struct passwd *pw = getpwnam(user);
    if (pw == nullptr) {
        // errno was cleared before the lookup, so zero here means the account does not exist,
        // which callers receive as ENOENT.
        const int error = errno != 0 ? errno : ENOENT;
        HF_LOG_ERROR("Error retrieving %s UID: [%s]\n", user, strerror(errno));
        errno = error;
        return false;
    }
    return hf_drop_privileges_to(user, pw->pw_uid, pw->pw_gid);
}

bool hf_holds_root() {
    uid_t ruid = 0, euid = 0, suid = 0;
    // When the ids cannot be read, root is assumed to be held, so hf_give_up_root attempts the
    // drop instead of skipping it.
    if (getresuid(&ruid, &euid, &suid) != 0) return true;
    return ruid == 0 || euid == 0 || suid == 0;
}

// A process without root in any of its ids succeeds at once, without looking the user up.
bool hf_give_up_root(const char *user) { return !hf_holds_root() || hf_drop_privileges(user); }

bool hf_stopwatch_start(hf_stopwatch *stopwatch) {
    if (stopwatch == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    // Zeroing marks the watch as not started, which hf_stopwatch_stop recognises by a start second
    // of 0.
    memset(stopwatch, 0, sizeof *stopwatch);
    if (gettimeofday(&stopwatch->start, nullptr) != 0) {
        HF_LOG_ERRNO(errno);
        return false;
    }
    HF_LOG_DEBUG("stopwatch started");
    return true;
}

// Returns the seconds since the start, or -1.0 on failure. The start time is kept, so repeated
// calls each measure from the same moment. The readings are wall-clock time, so a clock change in
// between shows in the result.
double hf_stopwatch_stop(hf_stopwatch *stopwatch) {
    if (stopwatch == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return -1.0;
    }
    if (stopwatch->start.tv_sec == 0) {
        HF_LOG_ERRNO(EINVAL);
        HF_LOG_DEBUG("timer not started");
        return -1.0;
    }
    if (gettimeofday(&stopwatch->stop, nullptr) != 0) {
        HF_LOG_ERRNO(errno);
        return -1.0;
    }
    HF_LOG_DEBUG("timer stopped");
    long secs = stopwatch->stop.tv_sec - stopwatch->start.tv_sec;
    long usecs = stopwatch->stop.tv_usec - stopwatch->start.tv_usec;
    // Borrows a second when the microseconds run backwards. From 10.900000 to 12.100000 the
    // differences are 2 and -800000, which become 1 and 200000, that is 1.2 seconds.
    if (usecs < 0) {
        secs -= 1;
        usecs += 1000000;
    }
    HF_LOG_DEBUG("%ld secs %ld usecs", secs, usecs);
    const double elapsed = static_cast<double>(secs) + static_cast<double>(usecs) / 1000000.0;
    HF_LOG_DEBUG("elapsed %f seconds", elapsed);
    return elapsed;
}
