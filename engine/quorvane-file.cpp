#include "engine/quorvane-file.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "library/hf_clibs.h"
#include "library/hf_fd.h"
#include "library/hf_lock.h"
#include "library/hf_safe.h"
#include "library/tiny_rex.h"

namespace {

// The longest piece of a line the scanners look at; a longer line is read as several pieces.
constexpr size_t kPiece = 1022;
constexpr size_t kChunk = 4096;
constexpr size_t kMaxFile = 104857600;

constexpr const char *kInvalidAdd = "Invalid arguments to add";
constexpr const char *kInvalidComment = "Invalid comment to add";
constexpr const char *kOutOfMemory = "Out of memory error";
constexpr const char *kInOpposite = "Entry is present in the opposite table";
constexpr const char *kOpenError = "Error opening file";
constexpr const char *kWriteError = "Error writing file";
constexpr const char *kExists = "Entry already exists";
constexpr const char *kNotFound = "Entry not found";
constexpr const char *kInvalidDel = "Invalid arguments to del";

bool empty(const char *text) { return text == nullptr || *text == '\0'; }

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Opens an existing regular file for reading without blocking on a FIFO; an empty owner when it
// is missing, of another type or cannot be opened (errno tells which).
hf_unique_fd open_regular(const char *path) {
    hf_unique_fd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return {};
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        errno = ENOENT;
        return {};
    }
    return fd;
}

// Reads what is left of the descriptor into `out`; false on a read error or a file over the
// whole-file limit.
bool read_all(int fd, std::string &out) {
    char chunk[kChunk];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        if (out.size() + static_cast<size_t>(n) > kMaxFile) {
            errno = EFBIG;
            return false;
        }
        out.append(chunk, static_cast<size_t>(n));
    }
}

// Reads a file line by line in pieces of at most `limit` characters: a piece ends at a LF
// (which is consumed, and a CR before it dropped) or after `limit` characters.
class line_reader {
public:
    line_reader(int fd, size_t limit) : fd_(fd), limit_(limit) {}

    bool next(std::string &piece) {
        fill();
        if (offset_ >= data_.size()) return false;
        const std::string_view rest = std::string_view(data_).substr(offset_);
        const std::string_view window = rest.substr(0, limit_);
        const size_t lf = window.find('\n');
        if (lf == std::string_view::npos) {
            piece.assign(window);
            offset_ += window.size();
        } else {
            size_t end = lf;
            if (end > 0 && window[end - 1] == '\r') --end;
            piece.assign(window.substr(0, end));
            offset_ += lf + 1;
        }
        return true;
    }

private:
    // Makes sure a whole piece is buffered, or everything up to the end of the file.
    void fill() {
        if (eof_ || data_.find('\n', offset_) != std::string::npos) return;
        while (!eof_ && data_.size() - offset_ < limit_) {
            if (offset_ > kChunk) {
                data_.erase(0, offset_);
                offset_ = 0;
            }
            char chunk[kChunk];
            const ssize_t n = read(fd_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                eof_ = true;
                break;
            }
            data_.append(chunk, static_cast<size_t>(n));
            if (memchr(chunk, '\n', static_cast<size_t>(n)) != nullptr) break;
        }
    }

    int fd_;
    size_t limit_;
    std::string data_;
    size_t offset_ = 0;
    bool eof_ = false;
};

// The opposite list of a list that has one, or NULL.
const char *opposite_of(const char *name) {
    static constexpr const char *kPairs[][2] = {
        {"from_whitelist.lst", "from_blacklist.lst"},
        {"ip_whitelist.lst", "ip_blacklist.lst"},
        {"rl_whitelist.lst", "ra_whitelist.lst"},
    };
    for (const auto &pair : kPairs) {
        if (strcmp(name, pair[0]) == 0) return pair[1];
        if (strcmp(name, pair[1]) == 0) return pair[0];
    }
    return nullptr;
}

// A list file as the editors see it: its lines (without LF, a CR before the LF dropped) and,
// when it exists, its status.
struct list_content {
    std::vector<std::string> lines;
    bool exists = false;
    struct stat st {};
};

// Reads the list file whole; false when it exists but cannot be read as a regular file.
bool read_list(const char *path, list_content &list) {
    hf_unique_fd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return true;
        HF_LOG_ERROR("Failed to open [%s]: %s", path, strerror(errno));
        return false;
    }
    if (fstat(fd.get(), &list.st) != 0 || !S_ISREG(list.st.st_mode)) {
        HF_LOG_ERROR("[%s] is not a regular file", path);
        return false;
    }
    list.exists = true;
    std::string data;
    if (!read_all(fd.get(), data)) {
        HF_LOG_ERROR("Failed to read [%s]: %s", path, strerror(errno));
        return false;
    }
    size_t start = 0;
    while (start < data.size()) {
        size_t lf = data.find('\n', start);
        if (lf == std::string::npos) {
            list.lines.emplace_back(data, start);
            break;
        }
        size_t end = lf;
        if (end > start && data[end - 1] == '\r') --end;
        list.lines.emplace_back(data, start, end - start);
        start = lf + 1;
    }
    return true;
}

mode_t creation_mode() {
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// Replaces the list file whole with `lines`, keeping the owner and mode of the old file.
const char *write_list(const char *path, const list_content &old,
                       const std::vector<std::string> &lines) {
    std::string data;
    for (const std::string &line : lines) {
        data.append(line);
        data.push_back('\n');
    }
    hf_atomic_file file;
    if (!file.open(path, old.exists ? (old.st.st_mode & 07777) : creation_mode())) {
        return kOpenError;
    }
    if (old.exists && (old.st.st_uid != geteuid() || old.st.st_gid != getegid()) &&
        fchown(file.fd(), old.st.st_uid, old.st.st_gid) != 0) {
        HF_LOG_ERROR("Failed to keep the owner of [%s]: %s", path, strerror(errno));
    }
    if ((!data.empty() && !file.write(data.data(), data.size())) || !file.commit()) {
        return kWriteError;
    }
    return nullptr;
}

// Holds the whole-file lock of "<path>.hflock" for the life of the object.
class list_lock {
public:
    explicit list_lock(const char *path) : fd_(hf_file_lock(path, true)) {}
    ~list_lock() {
        if (fd_ >= 0) hf_file_unlock(fd_);
    }
    list_lock(const list_lock &) = delete;
    list_lock &operator=(const list_lock &) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_;
};

bool entry_matches(const std::string &line, const char *entry, hf_entry_cmp cmp) {
    return !line.empty() && cmp(line.c_str(), entry) == 0;
}

bool begins_with_tab(const std::string &line) { return !line.empty() && line[0] == '\t'; }

}  // namespace

char *__build_path(const char *dir, const char *name) {
    if (empty(dir) || empty(name)) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    const size_t dir_length = strlen(dir);
    const bool slash = dir[dir_length - 1] == '/';
    const size_t size = dir_length + (slash ? 0 : 1) + strlen(name) + 1;
    char *path = static_cast<char *>(malloc(size));
    if (path == nullptr) {
        HF_LOG_ERRNO(ENOMEM);
        return nullptr;
    }
    snprintf(path, size, "%s%s%s", dir, slash ? "" : "/", name);
    return path;
}

bool __file_contains_line(const char *dir, const char *name, const char *value, hf_entry_cmp cmp) {
    if (empty(dir) || empty(name) || empty(value) || cmp == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    hf_unique_malloc<char> path(__build_path(dir, name));
    if (path == nullptr) return false;
    hf_unique_fd fd = open_regular(path.get());
    if (!fd) return false;
    line_reader reader(fd.get(), kPiece);
    std::string line;
    for (int number = 1; reader.next(line); ++number) {
        // A comment line (TAB, then the text) belongs to the entry above it.
        if (begins_with_tab(line)) continue;
        const char *p = line.c_str();
        while (is_space(*p)) ++p;
        if (*p == '#' || *p == '\0') continue;
        if (cmp(p, value) == 0) {
            HF_LOG_DEBUG("%s(%s, line %d): hit [%s][%s]", __func__, path.get(), number, value,
                         line.c_str());
            return true;
        }
    }
    return false;
}

bool list_file_contains_line(const char *dir, const char *name, const char *value,
                             hf_entry_cmp cmp) {
    if (empty(dir) || empty(name) || empty(value) || cmp == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    hf_unique_malloc<char> path(__build_path(dir, name));
    if (path == nullptr) {
        HF_LOG_ERROR("Failed to build path to list file");
        return false;
    }
    hf_unique_fd fd = open_regular(path.get());
    if (!fd) return false;
    line_reader reader(fd.get(), kPiece);
    std::string line;
    while (reader.next(line)) {
        if (line.empty() || begins_with_tab(line)) continue;
        std::string_view trimmed(line);
        while (!trimmed.empty() && is_space(trimmed.front())) trimmed.remove_prefix(1);
        while (!trimmed.empty() && is_space(trimmed.back())) trimmed.remove_suffix(1);
        if (trimmed.empty()) continue;
        if (cmp(std::string(trimmed).c_str(), value) == 0) return true;
    }
    return false;
}

int __wildcardmatch(const char *entry, const char *value) {
    if (empty(entry) || empty(value)) {
        HF_LOG_ERRNO(EINVAL);
        return 1;
    }
    if (strchr(entry, '*') == nullptr) return strcasecmp(entry, value);
    std::string pattern = "^";
    for (const char *p = entry; *p != '\0'; ++p) {
        if (*p == '*') {
            pattern += ".*";
        } else if (*p == '.') {
            pattern += "\\.";
        } else {
            pattern += *p;
        }
    }
    pattern += '$';
    return __regexmatch(pattern.c_str(), value);
}

int __regexmatch(const char *pattern, const char *text) {
    if (pattern == nullptr || text == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return 1;
    }
    TRex *rex = trex_compile_ex(pattern, 0);
    if (rex == nullptr) return 1;
    const bool matched = trex_match(rex, text);
    trex_destroy(rex);
    if (!matched) return 1;
    HF_LOG_DEBUG("got a match [%s] => [%s]", text, pattern);
    return 0;
}

int __startswith(const char *text, const char *prefix) {
    if (empty(text) || empty(prefix)) {
        HF_LOG_ERRNO(EINVAL);
        return 1;
    }
    return strncmp(text, prefix, strlen(prefix)) == 0 ? 0 : 1;
}

bool hf_iterate_file(const char *dir, const char *name, hf_line_callback callback) {
    if (empty(dir) || empty(name) || callback == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    hf_unique_malloc<char> path(__build_path(dir, name));
    if (path == nullptr) return false;
    hf_unique_fd fd = open_regular(path.get());
    if (!fd) {
        if (errno != ENOENT && errno != ENOTDIR) {
            HF_LOG_ERROR("%s", strerror(errno));
        }
        return false;
    }
    line_reader reader(fd.get(), std::string::npos);
    std::string line;
    while (reader.next(line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        callback(line.c_str());
    }
    return true;
}

int __check_opposite_list(const char *dir, const char *name, const char *entry,
                          hf_entry_cmp cmp) {
    if (empty(name)) return 1;
    const char *opposite = opposite_of(name);
    if (opposite == nullptr) return 1;
    hf_unique_malloc<char> path(__build_path(dir, opposite));
    if (path == nullptr) return -1;
    if (!open_regular(path.get())) return 1;
    return __file_contains_line(dir, opposite, entry, cmp) ? 0 : 1;
}

const char *hf_add_entry_ex(const char *dir, const char *name, const char *entry,
                            const char *comment, hf_entry_cmp cmp, bool check_opposite) {
    // A line break inside an entry or a comment would add lines of its own to the list.
    if (empty(dir) || empty(name) || empty(entry) || cmp == nullptr ||
        strpbrk(entry, "\r\n") != nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return kInvalidAdd;
    }
    if (comment != nullptr &&
        (*comment == '\0' || strlen(comment) > 255 || strpbrk(comment, "\r\n") != nullptr)) {
        return kInvalidComment;
    }
    if (check_opposite) {
        const int opposite = __check_opposite_list(dir, name, entry, cmp);
        if (opposite < 0) return kOutOfMemory;
        if (opposite == 0) return kInOpposite;
    }
    hf_unique_malloc<char> path(__build_path(dir, name));
    if (path == nullptr) return kOutOfMemory;
    list_lock lock(path.get());
    if (!lock.held()) return kOpenError;
    list_content old;
    if (!read_list(path.get(), old)) return kOpenError;

    std::vector<std::string> lines;
    bool found = false;
    bool after_match = false;
    for (const std::string &line : old.lines) {
        if (comment != nullptr && after_match && begins_with_tab(line)) {
            after_match = false;
            continue;
        }
        after_match = false;
        if (!entry_matches(line, entry, cmp)) {
            lines.push_back(line);
            continue;
        }
        found = true;
        after_match = true;
        lines.emplace_back(entry);
        if (comment != nullptr) lines.push_back(std::string("\t") + comment);
    }
    if (found && comment == nullptr) return kExists;
    if (!found && comment != nullptr) return kNotFound;
    if (!found) lines.emplace_back(entry);
    return write_list(path.get(), old, lines);
}

const char *hf_del_entry(const char *dir, const char *name, const char *entry, bool comment_only,
                         hf_entry_cmp cmp) {
    if (empty(dir) || empty(name) || empty(entry) || cmp == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return kInvalidDel;
    }
    hf_unique_malloc<char> path(__build_path(dir, name));
    if (path == nullptr) return kOutOfMemory;
    // Only a missing list has nothing to delete; one that cannot be opened is an error.
    if (!open_regular(path.get())) {
        if (errno == ENOENT || errno == ENOTDIR) return nullptr;
        HF_LOG_ERROR("Failed to open [%s]: %s", path.get(), strerror(errno));
        return kOpenError;
    }
    list_lock lock(path.get());
    if (!lock.held()) return kOpenError;
    list_content old;
    if (!read_list(path.get(), old)) return kOpenError;
    if (!old.exists) return nullptr;

    std::vector<std::string> lines;
    bool found = false;
    bool after_match = false;
    for (const std::string &line : old.lines) {
        if (after_match && begins_with_tab(line)) {
            after_match = false;
            continue;
        }
        after_match = false;
        if (!entry_matches(line, entry, cmp)) {
            lines.push_back(line);
            continue;
        }
        found = true;
        after_match = true;
        if (comment_only) lines.push_back(line);
    }
    if (!found) return kNotFound;
    return write_list(path.get(), old, lines);
}

hf_list *hf_file_to_list(const char *dir, const char *name) {
    if (empty(dir) || empty(name)) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    hf_unique_malloc<char> path(__build_path(dir, name));
    if (path == nullptr) {
        HF_LOG_ERROR("%s attempting to assemble name %s %s", strerror(ENOMEM), dir, name);
        return nullptr;
    }
    hf_unique_fd fd = open_regular(path.get());
    if (!fd) {
        HF_LOG_DEBUG("file %s does not exist. Aborting", path.get());
        return nullptr;
    }
    HF_LOG_DEBUG("loading contents of file %s", path.get());
    std::string data;
    if (!read_all(fd.get(), data)) {
        HF_LOG_ERROR("Failed to get file contents [%s]: %s", path.get(), strerror(errno));
        return nullptr;
    }
    if (data.empty()) return nullptr;
    HF_LOG_DEBUG("loaded [%s]", data.c_str());
    hf_list *list = nullptr;
    if (!hf_list_from_string_by_char(&list, data.data(), data.size(), '\n')) {
        if (list != nullptr) hf_destroy_list(&list, free);
        return nullptr;
    }
    HF_LOG_DEBUG("list loaded");
    return list;
}

int hf_file_to_int(const char *dir, const char *name) {
    if (empty(dir) || empty(name)) return 0;
    hf_unique_malloc<char> path(__build_path(dir, name));
    if (path == nullptr) return 0;
    hf_unique_fd fd = open_regular(path.get());
    if (!fd) {
        if (errno == ENOENT || errno == ENOTDIR) {
            HF_LOG_DEBUG("file %s does not exist", path.get());
        } else {
            HF_LOG_DEBUG("failed to retrieve contents of file %s", path.get());
        }
        return 0;
    }
    std::string data;
    if (!read_all(fd.get(), data)) {
        HF_LOG_DEBUG("failed to retrieve contents of file %s", path.get());
        return 0;
    }
    return static_cast<int>(strtol(data.c_str(), nullptr, 10));
}
