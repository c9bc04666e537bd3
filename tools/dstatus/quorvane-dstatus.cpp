// quorvane-dstatus: the command-line front end of the domain protection database.
//
//     quorvane-dstatus -a <domain> -h <home> | -d <domain> | -q <domain> | -r -h <home> | -D
//
// -a protects the domain for the hosting user whose home is given (an absolute path of an
// existing directory that is not a symbolic link), -d removes its protection, -q prints the home
// of a protected domain, -r removes every domain of a home (also of one that is gone), -D prints
// every protected domain with its home. Runs as the service account (started by root or by that
// account). Exit status 0 on success, after -q and -D whatever they found, and after a
// command-line error (reported with the usage on standard error); 1 when an operation fails (its
// message on standard error) or the account cannot be taken.
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "engine/quorvane-ds-funcs.h"
#include "library/hf_clibs.h"
#include "library/hf_fd.h"
#include "library/hf_file.h"
#include "tools/dstatus/ds-backend.h"

namespace {

constexpr const char kHomeRefused[] =
    "Invalid home path: it must be the absolute path of an existing directory that is not a "
    "symbolic link";

struct options_deleter {
    void operator()(dstatus_options *options) const { dstatus_options_destroy(options); }
};

// A home that a domain may be protected for: an absolute path naming a directory itself, not a
// link to one (the engine later works below it as root and as the service account).
bool valid_home(const char *home) {
    if (home[0] != '/') return false;
    std::string path(home);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Runs the operation; the message to report, or "" when there is none.
std::string run(const dstatus_options &options) {
    const char *message = nullptr;
    switch (options.operation) {
    case DS_OP_ADD:
        message = valid_home(options.home) ? protectDomain(options.domain, options.home, true)
                                           : kHomeRefused;
        break;
    case DS_OP_DELETE:
        message = unprotectDomain(options.domain);
        break;
    case DS_OP_QUERY:
        if (hf_unique_malloc<char> home{isDomainProtected(options.domain)}) {
            printf("%s\n", home.get());
        }
        break;
    case DS_OP_REMOVE_HOME: {
        hf_unique_malloc<char> failures(unprotectHome(options.home));
        return failures ? std::string(failures.get()) : std::string();
    }
    default:
        dumpStatus();
        break;
    }
    return message != nullptr ? std::string(message) : std::string();
}

}  // namespace

int main(int argc, char **argv) {
    hf_open_std_fds();
    signal(SIGPIPE, SIG_IGN);
    dstatus_options *parsed = nullptr;
    switch (load_options(argc, argv, &parsed)) {
    case dstatus_parse::failed: return 1;
    case dstatus_parse::usage: return 0;
    case dstatus_parse::ok: break;
    }
    std::unique_ptr<dstatus_options, options_deleter> options(parsed);

    const bool debug = getenv("VERBOSEDEBUG") != nullptr;
    if (debug) {
        hf_set_log_callback(hf_log_to_stderr);
    } else {
        openlog("quorvane-dstatus", LOG_PID, LOG_MAIL);
        hf_set_log_callback(syslog);
    }
    if (!hf_set_run_as_with_group("quorvane")) {
        HF_LOG_ERROR("failed to set run time user %s", "quorvane");
        return 1;
    }
    umask(022);

    const std::string message = run(*options);
    options.reset();
    if (fflush(stdout) != 0) HF_LOG_ERROR("Failed to write the answer: %s", strerror(errno));
    if (!debug) closelog();
    if (!message.empty()) {
        fprintf(stderr, "%s\n", message.c_str());
        return 1;
    }
    return 0;
}
