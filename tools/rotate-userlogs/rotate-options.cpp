/*
 * Fills the process-wide record of log names from the command line and checks each name before the
 * caller may use it. A parse first frees the names of an earlier one, then lets the option parser
 * store the new list in the record, where it stays until the next parse or the end of the process.
 */
#include "tools/rotate-userlogs/rotate-options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "library/hf_clibs.h"
#include "library/hf_opt.h"

rotate_options rotate_opts;

namespace {

struct opts_deleter {
    void operator()(hf_opts *opts) const { hf_opts_destroy(opts); }
};

// A name that can stand as the last component of a path.
bool one_component(std::string_view name) {
    // "mail.log" passes; "a/b" and ".." would leave the logs directory and are refused.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

}  // namespace

void rotate_options_cleanup() { hf_lstdestroy(&rotate_opts.files, free); }

bool parse_rotate_options(int argc, char **argv) {
    if (argc < 1 || argv == nullptr || argv[0] == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    // Static, so that repeated parses register the exit handler once.
    static bool registered = false;
    if (!registered) {
        if (atexit(rotate_options_cleanup) != 0) {
            HF_LOG_ERROR("Failed to register atexit handler");
            return false;
        }
        // Set only after success, so a failed registration is tried again by the next call.
        registered = true;
    }
    rotate_options_cleanup();
    std::unique_ptr<hf_opts, opts_deleter> opts(hf_opts_create(nullptr, nullptr));
    if (!opts ||
        !hf_opts_add(opts.get(), "file", 'f',
                     "Name of a log file in each user's quorvane/logs/ (repeatable)",
                     HF_OPT_LIST | HF_OPT_REQUIRED, rotate_options, files) ||
        !__hf_opts_add(opts.get(), "help", 'h', "Prints this usage", HF_OPT_HELP, 0)) {
        HF_LOG_ERROR("Failed to initialize options");
        return false;
    }
    if (!hf_opts_getopt_ex(opts.get(), &rotate_opts, nullptr, argc, argv)) return false;
    // One bad name refuses the whole command line; the names stay in the record until the cleanup.
    for (char **name = rotate_opts.files; name != nullptr && *name != nullptr; ++name) {
        if (!one_component(*name)) {
            fprintf(stderr, "Invalid log file name [%s]\n", *name);
            hf_opts_usage(opts.get(), argv[0], stderr);
            return false;
        }
    }
    return true;
}
