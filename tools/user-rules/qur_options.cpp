/*
 * Turns a command line into a checked rule_setting record, or refuses it with a complaint. The
 * getopt loop fills in the action, the type and the target, and `complete` then judges the record
 * as a whole. Rule names are looked up in the table here, while list numbers are looked up by a
 * child process whose answer comes back as collected strings. A refusal at any stage after
 * allocation frees the record, so the caller receives either a complete setting or null. Parsing
 * uses getopt's global state and so must not run in two threads at once.
 */
#include "tools/user-rules/qur_options.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/qv_home_owner.h"
#include "library/hf_clibs.h"
#include "library/hf_fd.h"
#include "library/hf_file.h"
#include "library/hf_root.h"

// The size comes from QUR_SERVER_POLICY_RULES in the header, so change both together. A constant
// larger than the number of names would leave null entries, which is_server_policy must not
// compare against.
const char *const server_policy_rules[QUR_SERVER_POLICY_RULES] = {
    "block_ip_in_addr",      "check_dynamic_reverse_dns_default",
    "check_dynamic_reverse_dns", "check_confirmed_dyna",
    "check_ip_reverse_dns",  "check_reverse_dns_list",
    "local_require_auth",    "fake_bounce_multi_rcpts",
    "require_helo",          "valid_helo_domain",
    "resolve_helo_domain",   "rfc_mail_from",
    "require_full_addr",     "valid_from_domain",
    "valid_ptr",
};

namespace {

// Both tables are indexed by the enum values of the header, so their order must follow those
// values. Entry 0 doubles as the answer for numbers out of range.
constexpr const char *kActionNames[] = {"UNKNOWN", "ENABLE", "DISABLE", "SET AS FLAGONLY"};
constexpr const char *kTypeNames[] = {"UNKNOWN", "SPAMRULE", "IP REPUTATION LIST"};
constexpr const char kListsFile[] = "/etc/quorvane/qbl/lists_to_update";
// How long the child that reads it may take.
constexpr unsigned kListsReadSeconds = 60;

bool is_server_policy(std::string_view name) {
    for (const char *rule : server_policy_rules) {
        if (name == rule) return true;
    }
    return false;
}

// The checks after the last option; false after a complaint.
bool complete(const rule_setting &setting) {
    // The cheap checks come first, so the child process is started only for a command line that is
    // otherwise in order.
    if (setting.action == QUR_ACTION_UNSET) {
        fputs("Exactly one boolean flag must be set\n", stderr);
        return false;
    }
    if (setting.type == QUR_TYPE_UNSET) {
        fputs("Either the spamrule or ip reputation list must be set\n", stderr);
        return false;
    }
    // The target is not null here: a set type means that the parser copied an argument, and a
    // failed copy ends the parse before this function is called.
    if (setting.type == QUR_TYPE_SPAMRULE && !is_server_policy(setting.target)) {
        fprintf(stderr, "the rule [%s] is not a server policy\n", setting.target);
        return false;
    }
    return setting.type != QUR_TYPE_IP_REPUTATION_LIST ||
           __check_ip_reputation_list(setting.target);
}

}  // namespace

const char *rule_action_name(int32_t action) {
    // The bound 4 is the length of kActionNames and must grow with it, as the 3 below must with
    // kTypeNames.
    return action >= 0 && action < 4 ? kActionNames[action] : kActionNames[0];
}

const char *rule_type_name(int32_t type) {
    return type >= 0 && type < 3 ? kTypeNames[type] : kTypeNames[0];
}

// Accepts null and half-filled records, since free ignores a null target; the parser relies on
// this when it gives up early.
void rule_setting_destroy(rule_setting *setting) {
    if (setting == nullptr) return;
    free(setting->target);
    free(setting);
}

void qur_usage(const char *program) {
    fprintf(stderr, "Usage: %s -[edf] -[si] <argument>\n\n", program);
    fputs("  Exactly one boolean flag is set:\n", stderr);
    fputs("    -e <no argument> - boolean flag to indicate 'Enable'\n", stderr);
    fputs("    -d <no argument> - boolean flag to indicate 'Disable'\n", stderr);
    fputs("    -f <no argument> - boolean flag to indicate 'Flag only'\n\n", stderr);
    fputs("  Either the spamrule or ip reputation list is set\n", stderr);
    fputs("    -s <name of spam rule to operate on>\n", stderr);
    fputs("    -i <number of IP reputation list to operate on>\n\n", stderr);
}

void __print_rule_setting(const rule_setting *setting) {
    if (setting == nullptr) return;
    printf("action   : %d\n", setting->action);
    printf("type     : %d\n", setting->type);
    printf("target   : %s\n", setting->target != nullptr ? setting->target : "none");
}

bool __check_ip_reputation_list(const char *target) {
    // The list lies in the service account's /etc/quorvane/, which that account may replace: a
    // child that is that account for good reads it and says only whether the target is there.
    std::vector<std::string> found;
    // Two results come back: the return value says whether the read worked, and `found` holds what
    // the child emitted. Both are needed to tell a failed read from a target that is not listed.
    const bool read = qv_read_as_service_account(
        kListsReadSeconds,
        [target](const qv_text_sink &emit) {
            const std::string path = hf_root_path(kListsFile);
            // A missing lists file is not a failure: the loop has nothing to read, the child
            // reports success, and the target is then refused as unlisted. A file that is present
            // but cannot be read makes the child fail instead.
            const bool present = hf_file_exists_ex(path.c_str(), HF_FTYPE_REG);
            size_t length = 0;
            hf_unique_malloc<char> data(present ? hf_file_get_contents_ex(path.c_str(), &length)
                                                : nullptr);
            if (present && !data) {
                fprintf(stderr, "Failed to get the contents of [%s]\n", path.c_str());
                return false;
            }
            std::string_view rest(data ? data.get() : "", data ? length : 0);
            while (!rest.empty()) {
                const size_t end = rest.find('\n');
                const std::string_view line = rest.substr(0, end);
                // Blank lines are skipped, so an empty argument cannot match one. Lines are
                // compared whole: for target "120" the line "12" is passed over and "120" matches.
                if (!line.empty() && line == target) {
                    HF_LOG_DEBUG("Found [%s] in [%s]", target, path.c_str());
                    // One match settles the question, so the rest of the file is not scanned.
                    return emit(line);
                }
                if (end == std::string_view::npos) break;
                rest.remove_prefix(end + 1);
            }
            return true;
        },
        &found);
    if (!read) return false;
    if (found.empty()) {
        fprintf(stderr, "the list [%s] is not a qbl list\n", target);
        return false;
    }
    return true;
}

rule_setting *qur_parse_options(int argc, char **argv) {
    if (argc < 2 || argv == nullptr) {
        fputs("No arguments provided\n", stderr);
        return nullptr;
    }
    // Zeroed memory means an unset action, an unset type and a null target, which both the
    // duplicate checks and rule_setting_destroy depend on.
    auto *setting = static_cast<rule_setting *>(calloc(1, sizeof(rule_setting)));
    if (setting == nullptr) {
        fputs("Failed to allocate options\n", stderr);
        return nullptr;
    }
    bool ok = true;
    int letter;
    // Starts getopt at the first argument again, even if something in the process has used it
    // before.
    optind = 1;
    while (ok && (letter = getopt(argc, argv, "edfs:i:")) != -1) {
        switch (letter) {
        case 'e':
        case 'd':
        case 'f':
            // Refuses any second action flag, also a repeated one such as "-e -e". The `break`
            // only leaves the switch; it is `ok` that ends the loop.
            if (setting->action != QUR_ACTION_UNSET) {
                fputs("Cannot set multiple boolean flags\n", stderr);
                ok = false;
                break;
            }
            setting->action = letter == 'e'   ? QUR_ACTION_ENABLE
                              : letter == 'd' ? QUR_ACTION_DISABLE
                                              : QUR_ACTION_FLAGONLY;
            break;
        case 's':
        case 'i':
            // This also keeps a second -s or -i from overwriting, and so leaking, the copy made
            // for the first.
            if (setting->type != QUR_TYPE_UNSET) {
                fputs("Cannot set both spamrule and ip reputation list\n", stderr);
                ok = false;
                break;
            }
            setting->type = letter == 's' ? QUR_TYPE_SPAMRULE : QUR_TYPE_IP_REPUTATION_LIST;
            // The record owns a copy of its own, so it does not depend on argv and can be released
            // with free.
            setting->target = strdup(optarg);
            if (setting->target == nullptr) {
                fputs("Failed to allocate options\n", stderr);
                ok = false;
            }
            break;
        default:
            fputs("Unknown option\n", stderr);
            break;
        }
    }
    // The order matters: after a failed parse the target may be null, and `complete` must not see
    // it.
    if (!ok || !complete(*setting)) {
        rule_setting_destroy(setting);
        return nullptr;
    }
    return setting;
}
