// definitions_refresh: fetches one definition file from the update mirrors and installs it (the
// compiled PTR-pattern files, the known sender forgery definitions, the GeoIP database). Run by
// root or by the service account; started by root (also with root kept behind the service
// account), it becomes the service account for good before anything else, so that nothing
// that handles what a mirror sent can take root back. Exit status 0 when a new file was
// installed or the mirrors had no update; 1 otherwise.
#include <pwd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "library/hf_clibs.h"
#include "library/hf_file.h"
#include "tools/definitions_refresh/update_funcs.h"

int main(int argc, char **argv) {
    hf_open_std_fds();
    openlog("definitions_refresh", LOG_PID, LOG_MAIL);
    hf_set_log_callback(syslog);

    // Run by root or by the service account itself.
    const uid_t uid = getuid();
    if (uid != 0) {
        const struct passwd *pw = getpwnam("quorvane");
        if (pw == nullptr || pw->pw_uid != uid) {
            HF_LOG_ERROR("invalid run as user: %d", static_cast<int>(uid));
            return 1;
        }
    }
    if (!hf_give_up_root("quorvane")) return 1;
    printf("Update Definitions Running...\n");

    const std::unique_ptr<update_options> options = handle_args(argc, argv);
    if (!valid_options(options.get())) {
        print_usage(argc > 0 ? argv[0] : nullptr);
        return 1;
    }
    umask(022);
    return download_update(*options) ? 0 : 1;
}
