// quorvane-dstatus: the command-line front end of the domain protection database.
//
//     quorvane-dstatus -a <domain> -h <home> | -d <domain> | -q <domain> | -r -h <home> | -D
//
// -a protects the domain for the hosting user whose home is given (only a hosting user's own
// home, as the password database has it, is accepted, and stored in its normal form:
// qv_check_home), -d removes its protection, -q prints the home of a protected domain, -r
// removes every domain of a home as it was stored (also of one that is gone), -D prints every
// protected domain with its home. The service account writes the database, so -q and -D print
// its homes and domains with their control characters as '?' (what is stored and compared stays
// as it is). Runs as the service account for good (started by root or by that account). Exit
// status 0 on success, after -q and -D whatever they found, and after a command-line error
// (reported with the usage on standard error); 1 when an operation fails (its message on standard
// error) or the account cannot be taken.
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

#include "common/qv_home_owner.h"
#include "engine/quorvane-ds-funcs.h"
#include "library/hf_clibs.h"
#include "library/hf_fd.h"
#include "library/hf_file.h"
#include "library/hf_stringutils.h"
#include "tools/dstatus/ds-backend.h"

namespace {

struct options_deleter {
    void operator()(dstatus_options *options) const { dstatus_options_destroy(options); }
};

// Protects the domain for the home when it is a hosting user's own home (qv_check_home), which
// is stored in its normal form; the message to report, or NULL.
const char *protect(const dstatus_options &options, std::string *refusal) {
    std::string home;
    std::string reason;
    if (qv_check_home(options.home, &home, nullptr, &reason) == qv_home_verdict::trusted) {
        return protectDomain(options.domain, home.c_str(), true);
    }
    *refusal = "Invalid home path [" + std::string(options.home) + "]: it " + reason +
               "; only a hosting user's own home directory, as the password database has it, "
               "can protect a domain";
    return refusal->c_str();
}

// Runs the operation; the message to report, or "" when there is none.
std::string run(const dstatus_options &options) {
    const char *message = nullptr;
    std::string refusal;
    switch (options.operation) {
    case DS_OP_ADD:
        message = protect(options, &refusal);
        break;
    case DS_OP_DELETE:
        message = unprotectDomain(options.domain);
        break;
    case DS_OP_QUERY:
        if (hf_unique_malloc<char> home{isDomainProtected(options.domain)}) {
            hf_mask_controls(home.get());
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
    // Nothing here needs root: the database and its mirror are the service account's, read and
    // written as that account for good.
    if (!hf_set_run_as("quorvane") || !hf_give_up_root("quorvane")) {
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
