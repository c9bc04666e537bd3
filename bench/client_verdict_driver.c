/* The timing driver of bench/client_verdict.sh: starts programs again and again the way the mail
 * server does (fork, exec, read the output, wait) and reports what that costs.
 *
 *   client_verdict_driver spawn <runs> <expected> <program> [args...] [::: <program> [args...]]...
 *       the programs take turns, one run at a time, so that a change of the machine's load
 *       weighs on each alike; one line per program: "p50_us p99_us failed"; words NAME=value in
 *       front of a program are set in its environment (for example its installation root)
 *   client_verdict_driver burst <clients> <runs> <expected> <program> [args...]
 *       <clients> processes at once, <runs> runs in all: "verdicts_per_second failed"
 *
 * A run fails when the program does not exit 0 or its output does not begin with <expected>
 * ("" accepts anything). */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { kMaxPrograms = 8 };

static double now_us(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

/* One run; 1 when it gave the expected output and exit status 0. */
static int run_once(char **argv, const char *expected) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return 0;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        for (; argv[0] != NULL && argv[0][0] != '/' && strchr(argv[0], '=') != NULL; ++argv) {
            putenv(argv[0]);
        }
        execv(argv[0], argv);
        _exit(127);
    }
    close(out[1]);
    char buffer[512];
    size_t got = 0;
    ssize_t n;
    while ((n = read(out[0], buffer + got, sizeof buffer - 1 - got)) > 0) {
        got += (size_t)n;
        if (got == sizeof buffer - 1) got = 0;
    }
    close(out[0]);
    buffer[got] = '\0';
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return 0;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
           strncmp(buffer, expected, strlen(expected)) == 0;
}

static int compare(const void *a, const void *b) {
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

static int spawn(int runs, const char *expected, char **words) {
    char **programs[kMaxPrograms];
    int count = 0;
    programs[count++] = words;
    for (char **w = words; *w != NULL; ++w) {
        if (strcmp(*w, ":::") == 0 && count < kMaxPrograms) {
            *w = NULL;
            programs[count++] = w + 1;
        }
    }
    double *times[kMaxPrograms];
    int failed[kMaxPrograms] = {0};
    for (int p = 0; p < count; ++p) times[p] = calloc((size_t)runs, sizeof(double));
    for (int i = 0; i < runs; ++i) {
        for (int p = 0; p < count; ++p) {
            double start = now_us();
            failed[p] += !run_once(programs[p], expected);
            times[p][i] = now_us() - start;
        }
    }
    for (int p = 0; p < count; ++p) {
        qsort(times[p], (size_t)runs, sizeof(double), compare);
        printf("%.0f %.0f %d\n", times[p][runs / 2], times[p][runs * 99 / 100], failed[p]);
    }
    return 0;
}

static int burst(int clients, int runs, const char *expected, char **argv) {
    int report[2], failed = 0;
    if (pipe(report) != 0) return 1;
    double start = now_us();
    for (int c = 0; c < clients; ++c) {
        if (fork() == 0) {
            int mine = runs / clients + (c < runs % clients), bad = 0;
            for (int i = 0; i < mine; ++i) bad += !run_once(argv, expected);
            if (write(report[1], &bad, sizeof bad) != sizeof bad) _exit(1);
            _exit(0);
        }
    }
    close(report[1]);
    for (int bad; read(report[0], &bad, sizeof bad) == sizeof bad;) failed += bad;
    while (wait(NULL) > 0) {
    }
    printf("%.0f %d\n", runs / ((now_us() - start) / 1e6), failed);
    return 0;
}

int main(int argc, char **argv) {
    if (argc >= 5 && strcmp(argv[1], "spawn") == 0) return spawn(atoi(argv[2]), argv[3], argv + 4);
    if (argc >= 6 && strcmp(argv[1], "burst") == 0) {
        return burst(atoi(argv[2]), atoi(argv[3]), argv[4], argv + 5);
    }
    fprintf(stderr,
            "usage: %s spawn <runs> <expected> <program> [args...] [::: <program> [args...]]...\n"
            "       %s burst <clients> <runs> <expected> <program> [args...]\n",
            argv[0], argv[0]);
    return 2;
}
