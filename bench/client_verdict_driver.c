/* The timing driver of bench/client_verdict.sh: starts a program again and again the way the
 * mail server does (fork, exec, read its output, wait) and reports what that costs.
 *
 *   client_verdict_driver spawn <runs> <expected> <program> [args...]
 *       one run after the other: "p50_us p99_us failed"
 *   client_verdict_driver burst <clients> <runs> <expected> <program> [args...]
 *       <clients> processes at once, <runs> runs in all: "verdicts_per_second failed"
 *
 * A run fails when the program's output does not begin with <expected> ("" accepts anything)
 * or it does not exit 0. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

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

int main(int argc, char **argv) {
    if (argc >= 5 && strcmp(argv[1], "spawn") == 0) {
        int runs = atoi(argv[2]), failed = 0;
        double *times = calloc((size_t)runs, sizeof *times);
        for (int i = 0; i < runs; ++i) {
            double start = now_us();
            failed += !run_once(argv + 4, argv[3]);
            times[i] = now_us() - start;
        }
        qsort(times, (size_t)runs, sizeof *times, compare);
        printf("%.0f %.0f %d\n", times[runs / 2], times[runs * 99 / 100], failed);
        return 0;
    }
    if (argc >= 6 && strcmp(argv[1], "burst") == 0) {
        int clients = atoi(argv[2]), runs = atoi(argv[3]), failed = 0;
        int report[2];
        if (pipe(report) != 0) return 1;
        double start = now_us();
        for (int c = 0; c < clients; ++c) {
            if (fork() == 0) {
                int mine = runs / clients + (c < runs % clients), bad = 0;
                for (int i = 0; i < mine; ++i) bad += !run_once(argv + 5, argv[4]);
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
    fprintf(stderr, "usage: %s spawn <runs> <expected> <program> [args...]\n"
                    "       %s burst <clients> <runs> <expected> <program> [args...]\n",
            argv[0], argv[0]);
    return 2;
}
