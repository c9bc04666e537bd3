// quorvane-panel-version: prints the installed control panel's version exactly as the panel's
// own program reports it ("cpanel -V"), for a caller that reads it through a pipe. The panel's
// program needs root, so the service account runs this one through the privileged launcher.
// Takes no arguments and logs nothing. Exit status 0 when run by root and the panel's program
// exited with 0; 1 otherwise (also when it could not be started or a signal ended it).
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "library/hf_pipe.h"
#include "library/hf_root.h"

namespace {

// Copies the panel program's output to standard output, byte for byte.
void copy_output(int fd, void *) {
    FILE *in = fdopen(fd, "r");
    if (in == nullptr) {
        close(fd);
        return;
    }
    int c;
    while ((c = getc(in)) != EOF) putchar(c);
    fclose(in);
}

}  // namespace

int main() {
    umask(022);
    signal(SIGPIPE, SIG_IGN);
    if (getuid() != 0) return 1;
    const std::string panel = hf_root_path("/usr/local/cpanel/cpanel");
    const int status = hf_pipe(panel.c_str(), "-V", copy_output, nullptr, nullptr);
    if (fflush(stdout) != 0) return 1;
    return status == 0 ? 0 : 1;
}
