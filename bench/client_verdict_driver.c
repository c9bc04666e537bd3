/* The timing driver of bench/client_verdict.sh: starts programs again and again the way the mail
 * server does (fork, exec, read the output, wait) and reports what that costs.
 *
 *   client_verdict_driver spawn <runs> <expected> <program> [args...] [::: <program> [args...]]...
 *       the programs take turns, one run at a time, so that a change of the machine's load
 *       weighs on each alike; one line per program: "p50_us p99_us failed"; words NAME=value in
 *       front of a program are set in its environment (for example its installation root)
 *   client_verdict_driver burst <clients> <runs> <expected> <program> [args...]
 *       <clients> processes at once, <runs> runs in all: "verdicts_per_second failed"
 *   client_verdict_driver mixed <clients> <senders> <runs> <socket> <expected> <program> [args...]
 *       <clients> processes as in burst, and beside them <senders> statistics senders, each
 *       sending stage-6 packets to the daemon's <socket> one after the other as the content
 *       scanner's reporter does, and waiting for the daemon to close the connection (it has then
 *       counted the packet). The senders stop when the <runs> verdicts are done:
 *       "verdicts_per_second failed packets_per_second failed_packets packets_sent", the packet
 *       rate counting the packets done before the verdicts were; packets_sent counts them all.
 *
 * A run fails when the program does not exit 0 or its output does not begin with <expected>
 * ("" accepts anything). */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/un.h>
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

/* Starts <clients> processes that run the program <runs> times in all; each writes the number of
 * its failed runs to <report> when it is done. */
static void start_clients(int clients, int runs, const char *expected, char **argv, int report) {
    for (int c = 0; c < clients; ++c) {
        if (fork() == 0) {
            int mine = runs / clients + (c < runs % clients), bad = 0;
            for (int i = 0; i < mine; ++i) bad += !run_once(argv, expected);
            if (write(report, &bad, sizeof bad) != sizeof bad) _exit(1);
            _exit(0);
        }
    }
}

/* The failed runs the clients report, once all of them are done. */
static int failed_runs(int report) {
    int failed = 0;
    for (int bad; read(report, &bad, sizeof bad) == sizeof bad;) failed += bad;
    return failed;
}

static int burst(int clients, int runs, const char *expected, char **argv) {
    int report[2];
    if (pipe(report) != 0) return 1;
    double start = now_us();
    start_clients(clients, runs, expected, argv, report[1]);
    close(report[1]);
    int failed = failed_runs(report[0]);
    while (wait(NULL) > 0) {
    }
    printf("%.0f %d\n", runs / ((now_us() - start) / 1e6), failed);
    return 0;
}

/* Appends a field to the packet being built. */
static size_t put(unsigned char *packet, size_t at, const void *field, size_t length) {
    memcpy(packet + at, field, length);
    return at + length;
}

/* A statistics packet as the reporter sends it, in the host's byte order without padding: id,
 * stage 6, two 37-byte UUID fields, the recipient, three scores, the evade flag and three rules
 * with their scores (each text a 16-bit length and its bytes). Returns its length. */
static size_t stats_packet(unsigned char *packet) {
    static const char *const rules[] = {"HF_URI_SHORTENER", "HF_FREEMAIL_REPLYTO",
                                        "HF_BULK_HEADERS"};
    const uint16_t id = 0xF3EA;
    const uint8_t stage = 6, evade = 0;
    const float threshold = 5.0f, other = 1.5f, maker = 3.5f;
    const int32_t count = 3;
    char suuid[37] = "0f6b8c1e-3a2d-4e5f-9a7b-1c2d3e4f5a6b";
    char tuuid[37] = "7e1d2c3b-4a5f-4e6d-8c7b-9a0b1c2d3e4f";
    const char *to = "bob@protected.example";
    uint16_t length = (uint16_t)strlen(to);
    size_t at = put(packet, 0, &id, sizeof id);
    at = put(packet, at, &stage, sizeof stage);
    at = put(packet, at, suuid, sizeof suuid);
    at = put(packet, at, tuuid, sizeof tuuid);
    at = put(packet, at, &length, sizeof length);
    at = put(packet, at, to, length);
    at = put(packet, at, &threshold, sizeof threshold);
    at = put(packet, at, &other, sizeof other);
    at = put(packet, at, &maker, sizeof maker);
    at = put(packet, at, &evade, sizeof evade);
    at = put(packet, at, &count, sizeof count);
    for (int r = 0; r < count; ++r) {
        length = (uint16_t)strlen(rules[r]);
        at = put(packet, at, &length, sizeof length);
        at = put(packet, at, rules[r], length);
        at = put(packet, at, &maker, sizeof maker);
    }
    return at;
}

/* One packet sent on a new connection; 1 when the daemon took it whole and closed. */
static int send_stats(const char *socket_path, const unsigned char *packet, size_t length) {
    struct sockaddr_un address = {.sun_family = AF_UNIX};
    if (strlen(socket_path) >= sizeof address.sun_path) return 0;
    strcpy(address.sun_path, socket_path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    int ok = connect(fd, (struct sockaddr *)&address, sizeof address) == 0 &&
             write(fd, packet, length) == (ssize_t)length;
    char byte;
    /* No answer comes: the end of the connection says the child is done. */
    ok = ok && read(fd, &byte, 1) == 0;
    close(fd);
    return ok;
}

/* True once the read end of `stop` sees its writer gone. */
static int stopped(int stop) {
    struct pollfd p = {.fd = stop, .events = POLLIN};
    return poll(&p, 1, 0) == 1;
}

static int mixed(int clients, int senders, int runs, const char *socket_path,
                 const char *expected, char **argv) {
    int report[2], stop[2], tally[2];
    if (pipe2(stop, O_CLOEXEC) != 0 || pipe2(tally, O_CLOEXEC) != 0) return 1;
    unsigned char packet[512];
    const size_t length = stats_packet(packet);
    for (int s = 0; s < senders; ++s) {
        if (fork() == 0) {
            close(stop[1]);
            /* done: before the verdicts ended; sent: all of them. */
            int counts[3] = {0, 0, 0};
            while (!stopped(stop[0])) {
                int ok = send_stats(socket_path, packet, length);
                counts[0] += ok && !stopped(stop[0]);
                counts[1] += !ok;
                counts[2] += ok;
            }
            if (write(tally[1], counts, sizeof counts) != sizeof counts) _exit(1);
            _exit(0);
        }
    }
    close(stop[0]);
    close(tally[1]);
    if (pipe2(report, O_CLOEXEC) != 0) return 1;
    double start = now_us();
    start_clients(clients, runs, expected, argv, report[1]);
    close(report[1]);
    int failed = failed_runs(report[0]);
    double seconds = (now_us() - start) / 1e6;
    close(stop[1]);
    int done = 0, lost = 0, sent = 0;
    for (int counts[3]; read(tally[0], counts, sizeof counts) == sizeof counts;) {
        done += counts[0];
        lost += counts[1];
        sent += counts[2];
    }
    while (wait(NULL) > 0) {
    }
    printf("%.0f %d %.0f %d %d\n", runs / seconds, failed, done / seconds, lost, sent);
    return 0;
}

int main(int argc, char **argv) {
    if (argc >= 5 && strcmp(argv[1], "spawn") == 0) return spawn(atoi(argv[2]), argv[3], argv + 4);
    if (argc >= 6 && strcmp(argv[1], "burst") == 0) {
        return burst(atoi(argv[2]), atoi(argv[3]), argv[4], argv + 5);
    }
    if (argc >= 8 && strcmp(argv[1], "mixed") == 0) {
        return mixed(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]), argv[5], argv[6], argv + 7);
    }
    fprintf(stderr,
            "usage: %s spawn <runs> <expected> <program> [args...] [::: <program> [args...]]...\n"
            "       %s burst <clients> <runs> <expected> <program> [args...]\n"
            "       %s mixed <clients> <senders> <runs> <socket> <expected> <program> [args...]\n",
            argv[0], argv[0], argv[0]);
    return 2;
}
