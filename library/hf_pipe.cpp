#include "library/hf_pipe.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "library/hf_clibs.h"
#include "library/hf_nulltermlist.h"
#include "library/hf_stringutils.h"

namespace {

void close_if_open(int *fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

void close_all(hf_pipe_t *p) {
    close_if_open(&p->from_child[0]);
    close_if_open(&p->from_child[1]);
    close_if_open(&p->to_child[0]);
    close_if_open(&p->to_child[1]);
}

// A pipe whose ends lie above the standard descriptors: with 0, 1 or 2 closed at start, the
// system would hand those out, and the child's own redirections would then close them again.
bool make_pipe(int ends[2]) {
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    for (int i = 0; i < 2; ++i) {
        if (ends[i] > STDERR_FILENO) continue;
        const int moved = fcntl(ends[i], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (moved < 0) {
            const int err = errno;
            close(ends[0]);
            close(ends[1]);
            errno = err;
            return false;
        }
        close(ends[i]);
        ends[i] = moved;
    }
    return true;
}

// The argument vector: the base name of the path as it is, then the words of `args`. A blank
// inside quotes is carried through the split as ';' (which the argument string cannot hold) and
// turned back afterwards. Ends the child on failure.
char **build_argv(const char *path, const char *args) {
    const char *slash = strrchr(path, '/');
    char *name = strdup(slash != nullptr ? slash + 1 : path);
    char **argv = nullptr;
    if (name == nullptr || hf_lstcat(&argv, name) == nullptr) {
        HF_REPORT_ENOMEM();
        _exit(1);
    }
    if (args == nullptr) return argv;

    char *text = strdup(args);
    if (text == nullptr) {
        HF_REPORT_ENOMEM();
        _exit(1);
    }
    bool quoted = false;
    for (char *p = text; *p != '\0'; ++p) {
        if (*p == ' ' && quoted) {
            *p = ';';
        } else if (*p == '"') {
            *p = ' ';
            quoted = !quoted;
        }
    }
    char **words = nullptr;
    if (!hf_lstsplode_ex(&words, text, ' ', false)) {
        HF_LOG_ERROR("Failed to explode the string into a list");
        _exit(1);
    }
    free(text);
    for (size_t i = 0; i < hf_lstlen(words); ++i) {
        if (!hf_str_replace_smaller(words[i], ";", " ")) {
            HF_LOG_ERROR("Failed to replace semicolons with spaces");
            _exit(1);
        }
    }
    if (words != nullptr && hf_lstappend(&argv, words) == nullptr) _exit(1);
    free(words);
    return argv;
}

[[noreturn]] void run_child(hf_pipe_t *p, const char *path, const char *args) {
    if (dup2(p->to_child[0], STDIN_FILENO) < 0 || dup2(p->from_child[1], STDOUT_FILENO) < 0) {
        const int err = errno;
        close_all(p);
        close(STDIN_FILENO);
        close(STDOUT_FILENO);
        HF_LOG_ERROR("error duplicating stdin/stdout: %s", strerror(err));
        _exit(1);
    }
    close_all(p);
    // A caller that ignores SIGPIPE must not pass that on to the program it starts.
    signal(SIGPIPE, SIG_DFL);
    char **argv = build_argv(path, args);
    execv(path, argv);
    const int err = errno;
    std::string command(argv[0]);
    if (args != nullptr) command.append(" ").append(args);
    HF_LOG_ERROR("execv(%s, %s) failed: %s", path, command.c_str(), strerror(err));
    _exit(1);
}

}  // namespace

hf_pipe_t *hf_init_pipe(const char *path, const char *args) {
    if (path == nullptr || *path == '\0') {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    if (args != nullptr && strchr(args, ';') != nullptr) {
        HF_LOG_ERROR("You may not use semicolons in hf_pipe arguments");
        return nullptr;
    }
    auto *p = static_cast<hf_pipe_t *>(HF_CALLOC(1, sizeof(hf_pipe_t)));
    if (p == nullptr) return nullptr;
    p->from_child[0] = p->from_child[1] = p->to_child[0] = p->to_child[1] = -1;
    if (!make_pipe(p->from_child) || !make_pipe(p->to_child)) {
        HF_LOG_ERROR("failed to create pipes: %s", strerror(errno));
        close_all(p);
        free(p);
        return nullptr;
    }
    fflush(nullptr);
    p->pid = fork();
    if (p->pid < 0) {
        HF_LOG_ERROR("failed to fork: %s", strerror(errno));
        close_all(p);
        free(p);
        return nullptr;
    }
    if (p->pid == 0) run_child(p, path, args);
    close_if_open(&p->to_child[0]);
    close_if_open(&p->from_child[1]);
    return p;
}

int hf_clean_pipe(hf_pipe_t *p) {
    if (p == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return -1;
    }
    close_all(p);
    int status = 0;
    pid_t done;
    while ((done = waitpid(p->pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (done != p->pid) {
        HF_LOG_ERROR("Failed to waitpid(): %s", strerror(errno));
        free(p);
        return -1;
    }
    free(p);
    if (WIFEXITED(status)) {
        HF_LOG_DEBUG("got exit code [%d] => [%d]", status, WEXITSTATUS(status));
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        HF_LOG_DEBUG("Killed with signal [%d] => [%d]", WTERMSIG(status), 128 + WTERMSIG(status));
        return 128 + WTERMSIG(status);
    }
    HF_LOG_ERROR("never should reach here...");
    return -1;
}

int hf_pipe(const char *path, const char *args, hf_pipe_callback reader, hf_pipe_callback writer,
            void *data) {
    HF_LOG_DEBUG("preparing to pipe for program [%s] with args [%s]", path != nullptr ? path : "",
                 args != nullptr ? args : "");
    hf_pipe_t *p = hf_init_pipe(path, args);
    if (p == nullptr) return -1;
    if (writer != nullptr) writer(p->to_child[1], data);
    close_if_open(&p->to_child[1]);
    if (reader != nullptr) {
        const int fd = p->from_child[0];
        p->from_child[0] = -1;
        reader(fd, data);
    }
    return hf_clean_pipe(p);
}

int hf_pipe_write_fd(const hf_pipe_t *p) { return p != nullptr ? p->to_child[1] : -1; }

int hf_pipe_read_fd(const hf_pipe_t *p) { return p != nullptr ? p->from_child[0] : -1; }
