// quorvane-red-flags: the configuration and health check of the server and of the product, for
// the administrator (list form) and the control panel (JSON, usually into its preset file).
//
//     quorvane-red-flags -p|-f -l|-j
//
// Exit status 0 after a written report; 1 after an option error (the help option included) or
// when the record or the report could not be made or written.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "library/hf_clibs.h"
#include "tools/quorvane-red-flags/qn_red_flags_report.h"
#include "tools/quorvane-red-flags/qn_utils.h"

namespace {

// Descriptors 0 to 2 are open, so nothing the report opens can become one of them.
void open_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0) continue;
        if (open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) _exit(1);
    }
}

}  // namespace

int main(int argc, char **argv) {
    open_standard_descriptors();
    umask(022);
    signal(SIGPIPE, SIG_IGN);
    openlog("quorvane-red-flags", LOG_PID, LOG_MAIL);
    hf_set_log_callback(syslog);

    red_flags_options options{};
    if (!parse_red_flags_options(&options, argc, argv)) return 1;
    // The checks run outside programs; they find what this path holds, whatever cron passed.
    setenv("PATH", QN_FIXED_PATH, 1);

    red_flags *flags = create_red_flags();
    if (flags == nullptr) return 1;
    retrieve_red_flags(flags);
    const bool written = write_red_flags(flags, options);
    free_red_flags(flags);
    return written ? 0 : 1;
}
