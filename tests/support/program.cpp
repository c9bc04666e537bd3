#include "tests/support/program.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>

#include "tests/support/qv_test.h"

extern char **environ;

namespace qvtest {

namespace {

std::vector<std::string> build_env(const ProgramOptions &options) {
    std::map<std::string, std::string> vars;
    std::vector<std::string> order;
    auto put = [&](const std::string &entry) {
        const std::string name = entry.substr(0, entry.find('='));
        if (vars.find(name) == vars.end()) order.push_back(name);
        vars[name] = entry;
    };
    if (options.inherit_env) {
        for (char **e = environ; *e != nullptr; ++e) put(*e);
    }
    for (const std::string &entry : options.env) put(entry);
    std::vector<std::string> env;
    for (const std::string &name : order) env.push_back(vars[name]);
    return env;
}

[[noreturn]] void start(const std::string &path, const std::vector<std::string> &argv,
                        const std::vector<std::string> &env, const ProgramOptions &options,
                        int in, int out, int err) {
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
    signal(SIGPIPE, SIG_DFL);
    if (options.user != nullptr) {
        const struct passwd *pw = getpwnam(options.user);
        if (pw == nullptr || setgroups(0, nullptr) != 0 ||
            setresgid(pw->pw_gid, pw->pw_gid, pw->pw_gid) != 0 ||
            setresuid(pw->pw_uid, pw->pw_uid, pw->pw_uid) != 0) {
            fprintf(stderr, "cannot become %s: %s\n", options.user, strerror(errno));
            _exit(126);
        }
    }
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char *> vars;
    for (const std::string &v : env) vars.push_back(const_cast<char *>(v.c_str()));
    vars.push_back(nullptr);
    if (options.before_exec) options.before_exec();
    execve(path.c_str(), args.data(), vars.data());
    fprintf(stderr, "cannot run %s: %s\n", path.c_str(), strerror(errno));
    _exit(127);
}

}  // namespace

std::string program_path(const std::string &name) { return std::string(QV_PROGRAM_DIR) + "/" + name; }

ProgramResult run_program(const std::string &path, const std::vector<std::string> &argv,
                          const ProgramOptions &options) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + strerror(errno));
    }
    const std::vector<std::string> env = build_env(options);
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + strerror(errno));
    if (pid == 0) start(path, argv, env, options, in[0], out[1], err[1]);
    close(in[0]);
    close(out[1]);
    close(err[1]);

    ProgramResult result;
    size_t fed = 0;
    int to_child = in[1];
    if (options.input.empty()) {
        close(to_child);
        to_child = -1;
    }
    const long long deadline = now_ms() + options.timeout_seconds * 1000LL;
    int open_outputs = 2;
    while (open_outputs > 0 || to_child >= 0) {
        pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {to_child, POLLOUT, 0}};
        const long long left = deadline - now_ms();
        if (left <= 0) {
            kill(pid, SIGKILL);
            result.timed_out = true;
            break;
        }
        if (poll(fds, 3, static_cast<int>(left)) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                (i == 0 ? out[0] : err[0]) = -1;
                --open_outputs;
            }
        }
        if (to_child >= 0 && fds[2].revents != 0) {
            const ssize_t n = write(to_child, options.input.data() + fed, options.input.size() - fed);
            if (n > 0) fed += static_cast<size_t>(n);
            if (n < 0 && errno != EINTR && errno != EAGAIN) fed = options.input.size();
            if (fed == options.input.size()) {
                close(to_child);
                to_child = -1;
            }
        }
    }
    for (int fd : {out[0], err[0], to_child}) {
        if (fd >= 0) close(fd);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error(std::string("waitpid: ") + strerror(errno));
    }
    if (WIFEXITED(status)) {
        result.exited = true;
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

}  // namespace qvtest
