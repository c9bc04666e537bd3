// The command line of quorvane-user-rules: exactly one of -e (enable), -d (disable) and -f
// (flag only), and either -s with the name of a server-policy rule or -i with the number of an
// IP reputation list (a block map the block-list downloader fetches).
//
// qur_parse_options reads argv with the system's getopt ("edfs:i:") into a new rule_setting that
// the caller frees with rule_setting_destroy. The arguments are untrusted: a rule name must be
// one of server_policy_rules and a list number a whole line of the downloader's lists file
// "/etc/quorvane/qbl/lists_to_update" (compared whole). Every complaint goes to standard error;
// a refused command line gives NULL.
#pragma once

#include <cstdint>

enum : int32_t {
    QUR_ACTION_UNSET = 0,
    QUR_ACTION_ENABLE = 1,    // -e
    QUR_ACTION_DISABLE = 2,   // -d
    QUR_ACTION_FLAGONLY = 3,  // -f
};

enum : int32_t {
    QUR_TYPE_UNSET = 0,
    QUR_TYPE_SPAMRULE = 1,             // -s
    QUR_TYPE_IP_REPUTATION_LIST = 2,   // -i
};

struct rule_setting {
    int32_t action;  // QUR_ACTION_*
    int32_t type;    // QUR_TYPE_*
    char *target;    // the argument of -s or -i (owned)
};

// The rules that -s accepts.
inline constexpr int QUR_SERVER_POLICY_RULES = 15;
extern const char *const server_policy_rules[QUR_SERVER_POLICY_RULES];

// Display names of an action and a type ("UNKNOWN" for a value out of range).
const char *rule_action_name(int32_t action);
const char *rule_type_name(int32_t type);

rule_setting *qur_parse_options(int argc, char **argv);
void rule_setting_destroy(rule_setting *setting);
// Writes the usage text to standard error.
void qur_usage(const char *program);
// Prints the record on standard output (a debugging aid).
void __print_rule_setting(const rule_setting *setting);
// True when `target` is a line of the lists file, which a child that is the service account for
// good reads; complaints on standard error.
bool __check_ip_reputation_list(const char *target);
