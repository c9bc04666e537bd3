#include "common/common_libs.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/qv_download.h"
#include "common/qv_list_reader.h"
#include "library/hf_clibs.h"
#include "library/hf_fd.h"
#include "library/hf_file.h"
#include "library/hf_safe.h"
#include "library/hf_spawn.h"

namespace {

constexpr size_t kFoldWidth = 76;
constexpr int kShellNotFound = 127;
constexpr int kShellFailed = 255;

bool is_blank(unsigned char c) { return isspace(c) != 0; }

// Reads what is waiting on `fd` into `captured` (keeping at most `limit` bytes, dropping the
// rest). Returns the byte count of the read, 0 at end of file, -1 on an error other than EINTR
// or EAGAIN (-2 for those: nothing to read now).
ssize_t read_some(int fd, std::string *captured, size_t limit) {
    char chunk[4096];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0) return errno == EINTR || errno == EAGAIN ? -2 : -1;
    if (n > 0 && captured->size() < limit) {
        captured->append(chunk, std::min(static_cast<size_t>(n), limit - captured->size()));
    }
    return n;
}

// Waits for the child, retrying when a signal interrupts the wait.
bool wait_child(pid_t pid, int *wait_status) {
    while (waitpid(pid, wait_status, 0) < 0) {
        if (errno == EINTR) continue;
        HF_LOG_ERROR("Failed to wait for program: %s", strerror(errno));
        return false;
    }
    return true;
}

// How long the output is still drained after the program has ended: what it wrote before it
// ended arrives at once, and a descendant that keeps the pipe open (silent or busy) cannot hold
// the caller up for longer.
constexpr long long kDrainAfterEndMs = 200;

long long monotonic_ms() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Drains the program's output while it runs, so a program writing more than a pipe holds never
// blocks, and reaps it as soon as it ends, whatever the pipe does: draining then goes on until
// every writer has closed the pipe or kDrainAfterEndMs have passed.
bool drain_and_wait(pid_t pid, int fd, std::string *captured, size_t limit, int *wait_status) {
    bool read_failed = false;
    bool reaped = false;
    long long ended_at = 0;
    pollfd waiting{fd, POLLIN, 0};
    for (;;) {
        if (!reaped) {
            const pid_t done = waitpid(pid, wait_status, WNOHANG);
            if (done == pid) {
                reaped = true;
                ended_at = monotonic_ms();
            } else if (done < 0 && errno != EINTR) {
                HF_LOG_ERROR("Failed to wait for program: %s", strerror(errno));
                return false;
            }
        }
        int timeout = 100;
        if (reaped) {
            const long long left = ended_at + kDrainAfterEndMs - monotonic_ms();
            if (left <= 0) break;
            timeout = static_cast<int>(left);
        }
        const int ready = poll(&waiting, 1, timeout);
        if (ready < 0 && errno != EINTR) {
            HF_LOG_ERROR("Failed to read from pipe: %s", strerror(errno));
            read_failed = true;
            break;
        }
        if (ready <= 0) continue;
        const ssize_t n = read_some(fd, captured, limit);
        if (n == 0) break;  // every writer has closed the pipe
        if (n == -1) {
            HF_LOG_ERROR("Failed to read from pipe: %s", strerror(errno));
            read_failed = true;
            break;
        }
    }
    if (!reaped && !wait_child(pid, wait_status)) return false;
    return !read_failed;
}

// Starts `path` with `argv` (hf_spawn.h); with `captured`, its standard output is collected (at
// most `limit` bytes kept); with a positive `max_file_size`, its files are bounded. Stores the
// wait status; false when the program could not be started or waited for, or its output could
// not be read.
bool run_program(const char *path, char *const argv[], std::string *captured, size_t limit,
                 int *wait_status, off_t max_file_size = 0) {
    int ends[2] = {-1, -1};
    if (captured != nullptr && pipe2(ends, O_CLOEXEC) != 0) {
        HF_LOG_ERROR("Failed to create pipe: %s", strerror(errno));
        return false;
    }
    hf_unique_fd read_end(ends[0]);
    hf_unique_fd write_end(ends[1]);
    hf_spawn_options options;
    options.output = write_end.get();
    options.max_file_size = max_file_size;
    hf_spawned child;
    if (!hf_spawn(path, argv, options, &child)) {
        HF_LOG_ERROR("Failed to execute program: %s", strerror(errno));
        return false;
    }
    write_end.reset();
    if (captured == nullptr) {
        const int status = hf_spawn_wait(&child);
        if (status < 0) return false;
        *wait_status = status;
        return true;
    }
    const bool drained = drain_and_wait(child.pid, read_end.get(), captured, limit, wait_status);
    hf_spawn_release(&child);
    return drained;
}

bool program_exists(const char *path) {
    if (path == nullptr || *path == '\0') {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (!hf_file_exists_ex(path, HF_FTYPE_REG)) {
        HF_LOG_ERROR("Failed to find program: %s", path);
        return false;
    }
    return true;
}

// Removes a temporary file when it goes out of scope.
struct temp_file {
    hf_unique_malloc<char> path;
    explicit temp_file(char *p) : path(p) {}
    ~temp_file() {
        if (path) unlink(path.get());
    }
};

bool execute(const char *path, char *const argv[], const char *input, char *output, size_t size,
             int *status, off_t max_file_size) {
    if (!program_exists(path)) return false;
    if (argv == nullptr || argv[0] == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (input != nullptr) HF_LOG_DEBUG("input redirection not implemented in function linux version");
    std::string captured;
    int wait_status = 0;
    if (!run_program(path, argv, output != nullptr ? &captured : nullptr, size, &wait_status,
                     max_file_size)) {
        return false;
    }
    if (!WIFEXITED(wait_status)) {
        HF_LOG_ERROR("The program did not terminate normally");
        return false;
    }
    const int exit_status = WEXITSTATUS(wait_status);
    if (exit_status == 0 && output != nullptr && !captured.empty()) {
        memcpy(output, captured.data(), captured.size());
    }
    if (status != nullptr) *status = exit_status;
    return true;
}

}  // namespace

bool execute_program_ex(const char *path, char *const argv[], const char *input, char *output,
                        size_t size, int *status) {
    return execute(path, argv, input, output, size, status, 0);
}

bool execute_program_bounded(const char *path, char *const argv[], char *output, size_t size,
                             int *status, off_t max_file_size) {
    if (max_file_size <= 0) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    return execute(path, argv, nullptr, output, size, status, max_file_size);
}

int http_last_status(const char *headers) {
    if (headers == nullptr) return 0;
    const std::string_view text(headers);
    int status = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t end = text.find("\r\n\r\n", pos);
        std::string_view block = text.substr(pos, end == std::string_view::npos
                                                      ? std::string_view::npos
                                                      : end - pos);
        if (block.starts_with("HTTP/")) {
            const size_t blank = block.find(' ');
            int code = 0;
            if (blank != std::string_view::npos) {
                std::from_chars(block.data() + blank + 1, block.data() + block.size(), code);
            }
            status = code;
        }
        if (end == std::string_view::npos) break;
        pos = end + 4;
    }
    return status;
}

int run_system_command(const char *command) {
    if (command == nullptr) return -1;
    const int wait_status = system(command);
    if (wait_status < 0) return kShellFailed;
    // A shell reports a command killed by a signal as 128 + the signal; so does this.
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return WEXITSTATUS(wait_status);
}

bool remote_url_fetch(const char *program, const char *data, const char *options, const char *url,
                      char **body, int *status) {
    if (program == nullptr || data == nullptr || url == nullptr || body == nullptr ||
        status == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    temp_file body_file(hf_tmp_file("qvd"));
    temp_file header_file(hf_tmp_file("qvh"));

    int exit_code = kShellFailed;
    if (body_file.path && header_file.path) {
        std::vector<std::string> words;
        for (std::string_view rest = options != nullptr ? options : ""; !rest.empty();) {
            const size_t blank = rest.find_first_of(" \t");
            if (blank != 0) words.emplace_back(rest.substr(0, blank));
            if (blank == std::string_view::npos) break;
            rest.remove_prefix(blank + 1);
        }
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(program));
        for (std::string &word : words) argv.push_back(word.data());
        // --data-raw: data that starts with '@' is never taken for the name of a file to send.
        for (const char *arg : {"--data-raw", data, "-o", static_cast<const char *>(body_file.path.get()),
                                "-D", static_cast<const char *>(header_file.path.get()), url}) {
            argv.push_back(const_cast<char *>(arg));
        }
        argv.push_back(nullptr);

        int wait_status = 0;
        if (!program_exists(program)) {
            exit_code = kShellNotFound;
        } else if (run_program(program, argv.data(), nullptr, 0, &wait_status,
                               qv_download_max_size(HF_MAX_FILE_CONTENTS))) {
            exit_code = WIFSIGNALED(wait_status) ? 128 + WTERMSIG(wait_status)
                                                 : WEXITSTATUS(wait_status);
        }
    }

    char *result = nullptr;
    int code = 0;
    bool fetched = false;
    if (exit_code == 0 && hf_file_exists_ex(header_file.path.get(), HF_FTYPE_REG)) {
        if (hf_file_exists_ex(body_file.path.get(), HF_FTYPE_REG)) {
            result = hf_file_get_contents_ex(body_file.path.get(), nullptr);
            if (result != nullptr && *result == '\0') {
                free(result);
                result = nullptr;
            }
        }
        hf_unique_malloc<char> headers(hf_file_get_contents_ex(header_file.path.get(), nullptr));
        if (headers) code = http_last_status(headers.get());
        fetched = true;
    } else if (asprintf(&result, "Fatal error executing remote url fetch. Exit code: [%d]",
                        exit_code) < 0) {
        HF_REPORT_ENOMEM();
        result = nullptr;
    }
    free(*body);
    *body = result;
    *status = code;
    return fetched;
}

namespace {

// The formatted line in a new string; NULL (logged) on failure.
__attribute__((format(printf, 1, 0))) hf_unique_malloc<char> format_line(const char *format,
                                                                         va_list args,
                                                                         size_t *length) {
    char *formatted = nullptr;
    const int written = vasprintf(&formatted, format, args);
    if (written < 0) {
        HF_LOG_ERROR("failed to calculate length of buffer: %s", strerror(errno));
        return nullptr;
    }
    *length = static_cast<size_t>(written);
    return hf_unique_malloc<char>(formatted);
}

// Folds a formatted header line (see fold_header).
char *fold_line(char **value_position, hf_unique_malloc<char> line, size_t length) {
    // A line break inside the value would start header lines of its own ("x\r\nBcc: ...").
    if (memchr(line.get(), '\r', length) != nullptr || memchr(line.get(), '\n', length) != nullptr) {
        HF_LOG_ERROR("Invalid header, line break in header");
        return nullptr;
    }
    const char *colon = strchr(line.get(), ':');
    if (colon == nullptr) {
        HF_LOG_ERROR("Invalid header, no colon found");
        return nullptr;
    }
    const size_t name_length = static_cast<size_t>(colon - line.get()) + 1;
    if (length <= kFoldWidth - 1) {
        if (value_position != nullptr) *value_position = line.get() + name_length;
        return line.release();
    }
    if (name_length > kFoldWidth) {
        HF_LOG_ERROR("Invalid header, header name exceeds 76 characters");
        return nullptr;
    }

    const std::string_view text(line.get(), length);
    std::string folded(text.substr(0, name_length));
    size_t room = kFoldWidth - name_length;
    size_t pos = name_length;
    bool first = true;
    while (pos < text.size()) {
        // A token: the whitespace here, a word (every byte that is not whitespace), then the
        // whitespace after it except its last character, which starts the next token.
        const size_t start = pos;
        while (pos < text.size() && is_blank(text[pos])) ++pos;
        if (pos == text.size()) break;  // whitespace at the end of the value is dropped
        while (pos < text.size() && !is_blank(text[pos])) ++pos;
        size_t next = pos;
        while (next < text.size() && is_blank(text[next])) ++next;
        size_t token_end = pos;
        if (next == text.size()) {
            pos = next;  // whitespace at the end of the value is dropped
        } else {
            token_end = next - 1;
            pos = next - 1;
        }
        const std::string_view token = text.substr(start, token_end - start);
        if (!first && (room == 0 || (room < token.size() && is_blank(token.front())))) {
            folded += "\r\n";
            room = kFoldWidth;
        }
        folded += token;
        room = token.size() < room ? room - token.size() : 0;
        first = false;
    }

    char *result = strdup(folded.c_str());
    if (result == nullptr) {
        HF_REPORT_ENOMEM();
        return nullptr;
    }
    if (value_position != nullptr) *value_position = result + name_length;
    return result;
}

}  // namespace

char *fold_header(char **value_position, const char *format, ...) {
    if (format == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    va_list args;
    va_start(args, format);
    size_t length = 0;
    hf_unique_malloc<char> line = format_line(format, args, &length);
    va_end(args);
    if (!line) return nullptr;
    return fold_line(value_position, std::move(line), length);
}

int fprintf_header(FILE *stream, const char *format, ...) {
    if (stream == nullptr || format == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return -1;
    }
    va_list args;
    va_start(args, format);
    size_t length = 0;
    hf_unique_malloc<char> line = format_line(format, args, &length);
    va_end(args);
    if (!line) return -1;
    // The formatted text is folded as it is, never read as a format a second time.
    hf_unique_malloc<char> folded(fold_line(nullptr, std::move(line), length));
    if (!folded) return -1;
    const size_t size = strlen(folded.get());
    if (fwrite(folded.get(), 1, size, stream) != size) {
        HF_LOG_ERRNO(errno);
        return -1;
    }
    return static_cast<int>(size);
}

time_t start_of_day(time_t when) {
    struct tm local {};
    if (localtime_r(&when, &local) == nullptr) return static_cast<time_t>(-1);
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    // Midnight may lie on the other side of a daylight-saving change than `when`.
    local.tm_isdst = -1;
    return mktime(&local);
}

int ncmp_case(const void *data, const void *key, size_t length) {
    return strncmp(static_cast<const char *>(data), static_cast<const char *>(key), length);
}

int ncmp_nocase(const void *data, const void *key, size_t length) {
    return strncasecmp(static_cast<const char *>(data), static_cast<const char *>(key), length);
}

bool qv_file_contains_line_at(int dirfd, const char *file, uid_t owner, const char *text,
                              qv_line_matcher matcher, const char *shown, size_t cap) {
    if (dirfd < 0 || file == nullptr || *file == '\0' || text == nullptr || *text == '\0' ||
        matcher == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    // A missing list, or one of another type, holds nothing; a planted link is reported by the
    // open and matches nothing either.
    hf_unique_fd fd = hf_open_below_at(dirfd, file, O_RDONLY, 0, owner, true);
    if (!fd) return false;
    qv_list_reader reader(fd.get(), QV_LIST_ENTRIES | QV_LIST_HASH_COMMENTS, QV_LIST_PIECE, cap);
    while (reader.next()) {
        if (matcher(reader.entry(), text) == 0) {
            HF_LOG_DEBUG("%s(%s, line %d): hit [%s][%s]", "qv_file_contains_line",
                         shown != nullptr ? shown : file, reader.number(), text, reader.entry());
            return true;
        }
    }
    if (reader.capped()) qv_report_capped(shown != nullptr ? shown : file, cap);
    return false;
}

bool qv_file_contains_line(const char *directory, const char *file, const char *text,
                           qv_line_matcher matcher) {
    if (file == nullptr || *file == '\0' || text == nullptr || *text == '\0' ||
        matcher == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    std::string path;
    if (directory != nullptr) {
        path = directory;
        if (path.empty() || path.back() != '/') path += '/';
    }
    path += file;
    // The directory part is the caller's and trusted; the list itself is opened below it without
    // following a link, as a regular file of root, the service account or this process.
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string(".")
                            : slash == 0               ? std::string("/")
                                                       : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    hf_unique_fd dirfd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirfd) return false;
    return qv_file_contains_line_at(dirfd.get(), name.c_str(), 0, text, matcher, path.c_str());
}

namespace {

// Logs and refuses a NULL or empty pattern or text.
bool bad_matcher_arguments(const char *pattern, const char *text) {
    if (pattern != nullptr && *pattern != '\0' && text != nullptr && *text != '\0') return false;
    HF_LOG_ERRNO(EINVAL);
    return true;
}

}  // namespace

int qv_contains(const char *pattern, const char *text) {
    if (bad_matcher_arguments(pattern, text)) return 1;
    return strcasestr(text, pattern) != nullptr ? 0 : 1;
}

int qv_matches(const char *pattern, const char *text) {
    if (bad_matcher_arguments(pattern, text)) return 1;
    return strcasecmp(text, pattern) == 0 ? 0 : 1;
}

int qv_beginswith(const char *pattern, const char *text) {
    if (bad_matcher_arguments(pattern, text)) return 1;
    return strncasecmp(text, pattern, strlen(pattern)) == 0 ? 0 : 1;
}

int qv_endswith(const char *pattern, const char *text) {
    if (bad_matcher_arguments(pattern, text)) return 1;
    const size_t pattern_length = strlen(pattern);
    const size_t text_length = strlen(text);
    if (pattern_length > text_length) return 1;
    return strcasecmp(text + text_length - pattern_length, pattern);
}
