#include "tests/support/qv_test.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "library/hf_clibs.h"
#include "library/hf_dbfile.h"

namespace qvtest {

namespace {

std::vector<LogLine> captured;

void capture_sink(int priority, const char *format, ...) {
    va_list args;
    va_start(args, format);
    char *text = nullptr;
    if (vasprintf(&text, format, args) >= 0) {
        captured.push_back({priority, text});
        free(text);
    }
    va_end(args);
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    remove(path);
    return 0;
}

void make_dirs(const std::string &path, mode_t mode) {
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos == path.size() || path[pos] == '/') {
            const std::string part = path.substr(0, pos);
            if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
                throw std::runtime_error("mkdir " + part + ": " + strerror(errno));
            }
        }
    }
}

}  // namespace

TempRoot::TempRoot() {
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                          "/qvroot.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error(std::string("mkdtemp: ") + strerror(errno));
    }
    dir_ = pattern;
    if (const char *old = getenv("QUORVANE_ROOT")) {
        had_old_root_ = true;
        old_root_ = old;
    }
    setenv("QUORVANE_ROOT", dir_.c_str(), 1);
}

TempRoot::~TempRoot() {
    if (!keep_) nftw(dir_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    if (had_old_root_) {
        setenv("QUORVANE_ROOT", old_root_.c_str(), 1);
    } else {
        unsetenv("QUORVANE_ROOT");
    }
}

std::string TempRoot::mkdirs(const std::string &p, mode_t mode) const {
    const std::string full = path(p);
    make_dirs(full, mode);
    return full;
}

std::string TempRoot::write(const std::string &p, const std::string &content, mode_t mode) const {
    const std::string full = path(p);
    const size_t slash = full.rfind('/');
    if (slash != std::string::npos && slash > 0) make_dirs(full.substr(0, slash), 0755);
    write_file(full, content, mode);
    return full;
}

std::string TempRoot::read(const std::string &p) const { return read_file(path(p)); }

void TempRoot::open_up() const { chmod(dir_.c_str(), 0755); }

void TempRoot::link_programs(const std::vector<std::string> &programs) const {
    for (const std::string &program : programs) {
        const std::string at = path(program);
        make_dirs(at.substr(0, at.rfind('/')), 0755);
        if (symlink(program.c_str(), at.c_str()) != 0) {
            throw std::runtime_error("cannot link " + at + ": " + strerror(errno));
        }
    }
}

LogCapture::LogCapture(bool debug) {
    captured.clear();
    hf_set_log_callback(capture_sink);
    hf_log_enable_debug(debug);
}

LogCapture::~LogCapture() {
    hf_set_log_callback(nullptr);
    captured.clear();
}

const std::vector<LogLine> &LogCapture::lines() const { return captured; }

bool LogCapture::contains(const std::string &text) const {
    for (const LogLine &line : captured) {
        if (line.text.find(text) != std::string::npos) return true;
    }
    return false;
}

std::vector<std::string> LogCapture::at(int priority) const {
    std::vector<std::string> out;
    for (const LogLine &line : captured) {
        if (line.priority == priority) out.push_back(line.text);
    }
    return out;
}

std::vector<std::string> LogCapture::messages(int priority) const {
    std::vector<std::string> out;
    for (const std::string &line : at(priority)) {
        const size_t mark = line.find("(): ");
        out.push_back(mark == std::string::npos ? line : line.substr(mark + 4));
    }
    return out;
}

void LogCapture::clear() { captured.clear(); }

std::string LogCapture::dump() const {
    std::string out;
    for (const LogLine &line : captured) {
        out += "<" + std::to_string(line.priority) + "> " + line.text + "\n";
    }
    return out;
}

std::string ordinary_list(int count, const std::string &last) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        switch (i % 6) {
        case 0: text += "user" + n + "@site" + n + ".example"; break;
        case 1: text += "*@site" + n + ".example"; break;
        case 2: text += "*@*.site" + n + ".example"; break;
        case 3: text += "sales" + n + "*@*"; break;
        case 4: text += "*-" + n + "@*"; break;
        default: text += "*.mail" + n + ".example"; break;
        }
        text += "\n";
        if (i % 10 == 0) text += "\tadded by hand\n";
    }
    return text + last + "\n";
}

void sleep_ms(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

long long now_ms() {
    struct timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

uid_t uid_of(const char *user) {
    const struct passwd *pw = getpwnam(user);
    return pw != nullptr ? pw->pw_uid : static_cast<uid_t>(-1);
}

RacingReader::RacingReader(std::function<bool()> check)
    : thread_([this, check = std::move(check)] {
          while (!done_) {
              if (!check()) ++misses_;
              ++reads_;
          }
      }) {}

RacingReader::~RacingReader() { stop(); }

RacingReader::Count RacingReader::stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return {reads_, misses_};
}

namespace {

// Becomes `user` (nothing for NULL) for good; says why it failed, or "" on success.
std::string become_user(const char *user) {
    if (user == nullptr) return "";
    const struct passwd *pw = getpwnam(user);
    if (pw == nullptr || setgroups(0, nullptr) != 0 ||
        setresgid(pw->pw_gid, pw->pw_gid, pw->pw_gid) != 0 ||
        setresuid(pw->pw_uid, pw->pw_uid, pw->pw_uid) != 0) {
        return std::string("cannot become ") + user + ": " + strerror(errno);
    }
    return "";
}

// Runs `body` in a forked child after `become` (which says why it failed, or "" on success).
int run_forked(const std::function<void()> &body, const std::function<std::string()> &become) {
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        const std::string failure = become();
        if (!failure.empty()) {
            fprintf(stderr, "%s\n", failure.c_str());
            _exit(2);
        }
        body();
        fflush(nullptr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (!WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace

void become_in_child(const char *user) {
    const std::string failure = become_user(user);
    if (failure.empty()) return;
    fprintf(stderr, "%s\n", failure.c_str());
    _exit(2);
}

int run_in_child(const std::function<void()> &body, const char *user) {
    return run_forked(body, [user] { return become_user(user); });
}

int run_in_child_as(const std::function<void()> &body, uid_t uid, gid_t gid) {
    return run_forked(body, [uid, gid]() -> std::string {
        if (setgroups(1, &gid) != 0 || setresgid(gid, gid, gid) != 0 ||
            setresuid(uid, uid, uid) != 0) {
            return "cannot become " + std::to_string(uid) + ": " + strerror(errno);
        }
        return "";
    });
}


std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::string &path, const std::string &content, mode_t mode) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) throw std::runtime_error("cannot write " + path + ": " + strerror(errno));
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            close(fd);
            throw std::runtime_error("cannot write " + path + ": " + strerror(errno));
        }
        done += static_cast<size_t>(n);
    }
    fchmod(fd, mode);
    close(fd);
}

void write_damaged_db(const std::string &path,
                      const std::vector<std::pair<std::string, std::string>> &records) {
    unlink(path.c_str());
    hf_dbf *db = hf_dbf_init(path.c_str());
    if (db == nullptr) throw std::runtime_error("cannot make a handle for " + path);
    db->flags = DB_CREATE;
    db->mode = 0644;
    bool written = hf_dbf_open(db);
    for (size_t i = 0; written && i < records.size(); ++i) {
        const std::string &value = records[i].second;
        written = hf_dbf_put(db, records[i].first.c_str(), value.data(),
                             static_cast<int32_t>(value.size()), false);
    }
    written = hf_dbf_close(db) && written;
    hf_dbf_destroy(&db);
    if (!written) throw std::runtime_error("cannot write " + path);
    struct stat st {};
    constexpr off_t kBlock = 4096;
    if (stat(path.c_str(), &st) != 0 || st.st_size < 4 * kBlock) {
        throw std::runtime_error(path + " holds too few pages to cut it in the middle");
    }
    const bool damaged = truncate(path.c_str(), st.st_size / 2 / kBlock * kBlock) == 0;
    if (!damaged) throw std::runtime_error("cannot damage " + path);
}

}  // namespace qvtest
