// quorvane-sa-manager: reports and switches the SpamAssassin rule channel of the maker's rules.
//
//     quorvane-sa-manager -v|-s|-e|-d [-q]
//
// -v prints the installed SpamAssassin version, -s whether the channel is enabled, -e enables it
// (and starts SpamAssassin's update run), -d disables it (and removes its installed rules and
// restarts SpamAssassin's daemon). The answers are compact JSON on standard output without a line
// end; -q answers nothing but the exit status (-v still prints the version). A SpamAssassin older
// than 3.3.1 changes nothing and is answered with the status "unsupported" and exit status 0.
// Exit status 1 on a command-line error or a failed action. Runs with the caller's identity and
// logs to syslog.
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "library/hf_clibs.h"
#include "library/hf_fd.h"
#include "library/hf_json.h"
#include "tools/sa-manager/qvm_actions.h"
#include "tools/sa-manager/qvm_utils.h"

enum : uint32_t {
    SA_ACTION_NONE = 0,
    SA_ACTION_VERSION = 1,
    SA_ACTION_STATUS = 2,
    SA_ACTION_ENABLE = 3,
    SA_ACTION_DISABLE = 4,
};

struct sa_manager_options {
    uint32_t action;
    uint8_t quiet;
};

// The log's names of the actions, indexed by the action.
constexpr const char *sa_action_names[] = {"UNKNOWN", "VERSION", "STATUS", "ENABLE", "DISABLE"};

const char *sa_action_name(uint32_t action) {
    return action < sizeof sa_action_names / sizeof *sa_action_names ? sa_action_names[action]
                                                                       : sa_action_names[0];
}

// Prints the chosen action (a debugging aid).
void __print_options(const sa_manager_options *options) {
    printf("action  : %s\n", sa_action_name(options->action));
}

namespace {

void usage(const char *program) {
    fprintf(stderr, "Usage: %s -[vsed]\n\n", program);
    fputs("  Exactly one flag is set:\n", stderr);
    fputs("    -v <no arg> - display the SpamAssassin version\n", stderr);
    fputs("    -s <no arg> - whether the Harrowfield SpamAssassin rules are loaded\n", stderr);
    fputs("    -e <no arg> - enables the Harrowfield SpamAssassin rules\n", stderr);
    fputs("    -d <no arg> - disables the Harrowfield SpamAssassin rules\n\n", stderr);
    fputs("  and optional flag:\n", stderr);
    fputs("    -q <no arg> - run in quiet mode (for non embedded usage)\n\n", stderr);
}

// The options of the command line, or NULL after a complaint on standard error.
sa_manager_options *parse_options(int argc, char **argv) {
    if (argc < 2) {
        fputs("No arguments provided\n", stderr);
        return nullptr;
    }
    auto *options = static_cast<sa_manager_options *>(calloc(1, sizeof(sa_manager_options)));
    if (options == nullptr) {
        fputs("Failed to allocate options\n", stderr);
        return nullptr;
    }
    int letter;
    while ((letter = getopt(argc, argv, "vsedq")) != -1) {
        uint32_t action = SA_ACTION_NONE;
        switch (letter) {
        case 'v': action = SA_ACTION_VERSION; break;
        case 's': action = SA_ACTION_STATUS; break;
        case 'e': action = SA_ACTION_ENABLE; break;
        case 'd': action = SA_ACTION_DISABLE; break;
        case 'q': options->quiet = 1; continue;
        default: fputs("Unknown option\n", stderr); continue;
        }
        if (options->action != SA_ACTION_NONE) {
            fputs("Cannot set multiple flags\n", stderr);
            free(options);
            return nullptr;
        }
        options->action = action;
    }
    if (options->action == SA_ACTION_NONE) {
        fputs("Exactly one flag must be set\n", stderr);
        free(options);
        return nullptr;
    }
    return options;
}

struct json_deleter {
    void operator()(hf_json_node *node) const { hf_json_destroy_node(node); }
};

// Prints {"result":"success"} with the status member when one is given.
bool __dump_results_JSON(const char *status) {
    std::unique_ptr<hf_json_node, json_deleter> root(
        hf_json_create_node(nullptr, nullptr, nullptr, HF_JSON_OBJECT));
    if (!root || hf_json_create_node(root.get(), "result", "success", HF_JSON_STRING) == nullptr ||
        (status != nullptr &&
         hf_json_create_node(root.get(), "status", status, HF_JSON_STRING) == nullptr) ||
        !hf_json_print(stdout, root.get(), false) || fflush(stdout) != 0) {
        HF_LOG_ERRNO(ENOMEM);
        return false;
    }
    return true;
}

int answer(const sa_manager_options &options, const char *status) {
    if (options.quiet != 0 || __dump_results_JSON(status)) return 0;
    HF_LOG_ERROR("Failed to dump results in JSON to stdout");
    return 1;
}

int run(const sa_manager_options &options) {
    if (!is_spamassassin_version_supported()) {
        if (options.action == SA_ACTION_VERSION || options.quiet != 0) return 0;
        return answer(options, "unsupported");
    }
    switch (options.action) {
    case SA_ACTION_VERSION: {
        hf_unique_malloc<char> version(get_spamassassin_version());
        if (!version) return 1;
        fputs(version.get(), stdout);
        return fflush(stdout) == 0 ? 0 : 1;
    }
    case SA_ACTION_STATUS: {
        const int status = status_custom_spamassassin_channel(sa_rule_channel);
        if (status < 0) {
            HF_LOG_ERROR("Failed to check status of [%s]", sa_rule_channel);
            return 1;
        }
        return answer(options, status == 1 ? "enabled" : "disabled");
    }
    case SA_ACTION_ENABLE:
        if (!enable_custom_spamassassin_channel(sa_rule_channel)) {
            HF_LOG_ERROR("Failed to enabled [%s]", sa_rule_channel);
            return 1;
        }
        break;
    default:
        if (!disable_custom_spamassassin_channel(sa_rule_channel)) {
            HF_LOG_ERROR("Failed to disabled [%s]", sa_rule_channel);
            return 1;
        }
        break;
    }
    HF_LOG_DEBUG("Channel [%s] has been successfully [%s]", sa_rule_channel,
                 sa_action_name(options.action));
    return answer(options, nullptr);
}

}  // namespace

int main(int argc, char **argv) {
    umask(022);
    signal(SIGPIPE, SIG_IGN);
    openlog("quorvane-sa-manager", LOG_PID, LOG_MAIL);
    hf_set_log_callback(syslog);
    hf_unique_malloc<sa_manager_options> options(parse_options(argc, argv));
    if (!options) {
        HF_LOG_ERROR("Failed to parse command line arguments");
        usage(argv[0]);
        return 1;
    }
    return run(*options);
}
