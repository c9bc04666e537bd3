// quorvane-rotate-userlogs: rotates every hosting user's copies of the message logs.
//
//     quorvane-rotate-userlogs -f <log name> [-f <log name>]...
//
// For every distinct home of the domain protection text list and every name given, the
// product's rotation script is run on <home>/quorvane/logs/<name> with the identity of the
// home's owner, for good. Started by root (or by the service account, which then runs the script
// as itself). The list is read by a child that has become the service account for good; the
// parent keeps root, reading nothing, only to hand each home to a child that becomes its owner
// and to copy what that child and its script print to its own output (rotate-funcs.h).
// Exit status 0 once the options were accepted, whatever the rotations did; 1 when the service
// account is missing, another account starts it, or the options are refused (also after -h).
// Logs to syslog.
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <csignal>

#include "library/hf_clibs.h"
#include "library/hf_file.h"
#include "library/hf_safe.h"
#include "tools/rotate-userlogs/rotate-funcs.h"
#include "tools/rotate-userlogs/rotate-options.h"

int main(int argc, char **argv) {
    umask(022);
    hf_open_std_fds();
    signal(SIGPIPE, SIG_IGN);
    openlog("quorvane-rotate-userlogs", LOG_PID, LOG_MAIL);
    hf_set_log_callback(syslog);
    const uid_t caller = getuid();
    if (hf_service_uid() == static_cast<uid_t>(-1) || (caller != 0 && caller != hf_service_uid())) {
        HF_LOG_ERROR("Failed to set run as user: %s", "quorvane");
        return 1;
    }
    if (!parse_rotate_options(argc, argv)) return 1;
    rotate_logs(rotate_opts.files);
    return 0;
}
