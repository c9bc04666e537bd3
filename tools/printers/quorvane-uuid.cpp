// quorvane-uuid: prints a fresh lower-case UUID, without a line end, for a caller that reads it
// through a pipe. Takes no arguments and logs nothing. Exit status 0, or 1 when no UUID could be
// made or written.
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "common/uuid.h"

int main() {
    umask(022);
    signal(SIGPIPE, SIG_IGN);
    char *uuid = uuid_v1();
    if (uuid == nullptr) return 1;
    const bool written = fputs(uuid, stdout) >= 0 && fflush(stdout) == 0;
    free(uuid);
    return written ? 0 : 1;
}
