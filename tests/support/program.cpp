#include "tests/support/program.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace qvtest {

std::string program_path(const std::string &name) {
    return name.empty() || name[0] == '/' ? name : std::string(QV_PROGRAM_DIR) + "/" + name;
}

ProgramRun run_program(const std::string &program, const std::vector<std::string> &args,
                       const ProgramOptions &options) {
    ProgramRun run{-1, "", ""};
    const std::string path = program_path(program);
    std::vector<std::string> words{path};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0) return run;
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return run;
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return run;
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        signal(SIGPIPE, SIG_DFL);
        if (options.clear_env) clearenv();
        for (const std::string &e : options.env) {
            const size_t eq = e.find('=');
            if (eq == std::string::npos) {
                unsetenv(e.c_str());
            } else {
                setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
            }
        }
        if (options.user != nullptr) {
            const struct passwd *pw = getpwnam(options.user);
            if (pw == nullptr || setgroups(0, nullptr) != 0 ||
                setresgid(pw->pw_gid, pw->pw_gid, pw->pw_gid) != 0 ||
                setresuid(pw->pw_uid, pw->pw_uid, pw->pw_uid) != 0) {
                _exit(126);
            }
        }
        if (options.before_exec) options.before_exec();
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    size_t written = 0;
    if (options.input.empty()) {
        close(in[1]);
        in[1] = -1;
    }
    struct pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    std::string *sinks[2] = {&run.out, &run.err};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd >= 0 && fds[i].revents != 0) {
                char buffer[4096];
                const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    sinks[i]->append(buffer, static_cast<size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                }
            }
        }
        if (fds[2].fd >= 0 && fds[2].revents != 0) {
            const ssize_t n = write(fds[2].fd, options.input.data() + written,
                                    options.input.size() - written);
            if (n > 0) written += static_cast<size_t>(n);
            if ((n < 0 && errno != EINTR) || written == options.input.size()) {
                close(fds[2].fd);
                fds[2].fd = -1;
            }
        }
    }
    if (fds[2].fd >= 0) close(fds[2].fd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return run;
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

}  // namespace qvtest

namespace qvtest {

std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> children;
    const std::string task = std::to_string(pid);
    std::ifstream in("/proc/" + task + "/task/" + task + "/children");
    for (pid_t child; in >> child;) children.push_back(child);
    return children;
}

std::vector<pid_t> processes_holding(const std::string &path) {
    std::vector<pid_t> holders;
    DIR *proc = opendir("/proc");
    if (proc == nullptr) return holders;
    while (const struct dirent *entry = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
        if (pid <= 0 || pid == getpid()) continue;
        const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
        DIR *dir = opendir(fds.c_str());
        if (dir == nullptr) continue;
        while (const struct dirent *fd = readdir(dir)) {
            char target[4096];
            const ssize_t n = readlink((fds + "/" + fd->d_name).c_str(), target, sizeof target);
            if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) {
                holders.push_back(pid);
                break;
            }
        }
        closedir(dir);
    }
    closedir(proc);
    return holders;
}

void become_subreaper() {
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        throw std::runtime_error(std::string("PR_SET_CHILD_SUBREAPER: ") + strerror(errno));
    }
}

bool wait_adopted(int seconds, bool one) {
    const long long until = now_ms() + seconds * 1000LL;
    for (;;) {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid > 0) {
            if (one) return true;
            continue;
        }
        if (pid < 0) return true;  // ECHILD: nothing is left
        if (now_ms() > until) break;
        sleep_ms(20);
    }
    for (pid_t pid : children_of(getpid())) kill(pid, SIGKILL);
    while (waitpid(-1, nullptr, 0) > 0) {
    }
    return false;
}

}  // namespace qvtest
