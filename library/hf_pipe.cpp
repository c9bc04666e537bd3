/*
 * Runs a child program with its standard input and output tied to two pipes and reduces the way it
 * ended to one number. hf_pipe drives the exchange: hf_init_pipe builds the argument vector, opens
 * the pipes and starts the child, the writer runs, then the reader, and hf_clean_pipe waits and
 * frees. The four descriptors in the record are the shared state; -1 marks an end that is closed
 * or handed away, so cleanup does not close a number twice.
 */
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
#include "library/hf_fd.h"
#include "library/hf_nulltermlist.h"
#include "library/hf_spawn.h"
#include "library/hf_stringutils.h"

namespace {

// Storing -1 makes a second call for the same end do nothing; a stale number could by then belong
// to another file.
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

// One of the record's pipes (hf_make_pipe).
bool make_pipe(int ends[2]) {
    hf_unique_fd read_end, write_end;
    if (!hf_make_pipe(&read_end, &write_end)) return false;
    ends[0] = read_end.release();
    ends[1] = write_end.release();
    return true;
}

// The argument vector: the base name of the path as it is, then the words of `args`. A blank
// inside quotes is carried through the split as ';' (which the argument string cannot hold) and
// turned back afterwards. NULL (logged) on failure; the caller frees the list and its words.
char **build_argv(const char *path, const char *args) {
    const char *slash = strrchr(path, '/');
    char *name = strdup(slash != nullptr ? slash + 1 : path);
    char **argv = nullptr;
    if (name == nullptr || hf_lstcat(&argv, name) == nullptr) {
        free(name);
        HF_REPORT_ENOMEM();
        return nullptr;
    }
    if (args == nullptr) return argv;

    hf_unique_malloc<char> text(strdup(args));
    if (!text) {
        HF_REPORT_ENOMEM();
        hf_lstdestroy(&argv, free);
        return nullptr;
    }
    // Quotes become blanks and quoted blanks become ';', so a plain split at blanks is enough: `-t
    // "a b" c` reads `-t  a;b  c` before the split. An unclosed quote holds to the end of the
    // text.
    bool quoted = false;
    for (char *p = text.get(); *p != '\0'; ++p) {
        if (*p == ' ' && quoted) {
            *p = ';';
        } else if (*p == '"') {
            *p = ' ';
            quoted = !quoted;
        }
    }
    char **words = nullptr;
    if (!hf_lstsplode_ex(&words, text.get(), ' ', false)) {
        HF_LOG_ERROR("Failed to explode the string into a list");
        hf_lstdestroy(&argv, free);
        return nullptr;
    }
    for (size_t i = 0; i < hf_lstlen(words); ++i) {
        if (!hf_str_replace_smaller(words[i], ";", " ")) {
            HF_LOG_ERROR("Failed to replace semicolons with spaces");
            hf_lstdestroy(&words, free);
            hf_lstdestroy(&argv, free);
            return nullptr;
        }
    }
    // After the append the strings belong to argv, so the free() below releases just the array
    // that held their pointers.
    if (words != nullptr && hf_lstappend(&argv, words) == nullptr) {
        hf_lstdestroy(&words, free);
        hf_lstdestroy(&argv, free);
        return nullptr;
    }
    free(words);
    return argv;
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
    char **argv = build_argv(path, args);
    if (argv == nullptr) return nullptr;
    auto *p = static_cast<hf_pipe_t *>(HF_CALLOC(1, sizeof(hf_pipe_t)));
    if (p == nullptr) {
        hf_lstdestroy(&argv, free);
        return nullptr;
    }
    // Zero is a valid descriptor: without these -1 values, close_all after a failed make_pipe
    // would close the caller's standard input.
    p->from_child[0] = p->from_child[1] = p->to_child[0] = p->to_child[1] = -1;
    p->child = hf_spawned{};
    if (!make_pipe(p->from_child) || !make_pipe(p->to_child)) {
        HF_LOG_ERROR("failed to create pipes: %s", strerror(errno));
        close_all(p);
        free(p);
        hf_lstdestroy(&argv, free);
        return nullptr;
    }
    hf_spawn_options options;
    options.input = p->to_child[0];
    options.output = p->from_child[1];
    const bool started = hf_spawn(path, argv, options, &p->child);
    if (!started) {
        // errno is saved first because building the message allocates memory and may change it.
        const int err = errno;
        std::string command(argv[0]);
        if (args != nullptr) command.append(" ").append(args);
        HF_LOG_ERROR("execv(%s, %s) failed: %s", path, command.c_str(), strerror(err));
    }
    hf_lstdestroy(&argv, free);
    if (!started) {
        close_all(p);
        free(p);
        return nullptr;
    }
    // These two ends are the child's, which has its own copies by now. If from_child[1] stayed
    // open here, the reader would never see end of file, because a pipe ends when its last write
    // end closes.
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
    const int status = hf_spawn_wait(&p->child);
    free(p);
    if (status < 0) return -1;
    if (WIFEXITED(status)) {
        HF_LOG_DEBUG("got exit code [%d] => [%d]", status, WEXITSTATUS(status));
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        HF_LOG_DEBUG("Killed with signal [%d] => [%d]", WTERMSIG(status), 128 + WTERMSIG(status));
        // A child ended by signal 9, for instance, gives 137.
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
    // The writer is done before the reader starts. Closing here gives the child its end of input,
    // which a program that reads to the end needs before it can finish.
    close_if_open(&p->to_child[1]);
    if (reader != nullptr) {
        // The record forgets this end before the reader gets it; hf_clean_pipe would otherwise
        // close the same number again after the reader has closed it.
        const int fd = p->from_child[0];
        p->from_child[0] = -1;
        reader(fd, data);
    }
    return hf_clean_pipe(p);
}

int hf_pipe_write_fd(const hf_pipe_t *p) { return p != nullptr ? p->to_child[1] : -1; }

int hf_pipe_read_fd(const hf_pipe_t *p) { return p != nullptr ? p->from_child[0] : -1; }
