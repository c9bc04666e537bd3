#include "daemon/qvd-spam.h"

#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/hf_geoip.h"
#include "common/is_local_domain.h"
#include "common/quorvane-iprange.h"
#include "daemon/quorvane-rlentry.h"
#include "daemon/quorvane-rlfuncs.h"
#include "daemon/qvd-funcs.h"
#include "daemon/qvd-packet.h"
#include "engine/hfspamrule.h"
#include "engine/quorvane-checks.h"
#include "engine/quorvane-default-rules.h"
#include "engine/quorvane-ds-funcs.h"
#include "engine/quorvane-file.h"
#include "engine/quorvane-log.h"
#include "library/hf_clibs.h"
#include "library/hf_dns.h"
#include "library/hf_fd.h"
#include "library/hf_list.h"
#include "library/hf_rfc.h"
#include "library/hf_root.h"
#include "library/hf_stringutils.h"

namespace {

constexpr char kAdminDir[] = "/etc/quorvane/";

bool empty(const char *text) { return text == nullptr || *text == '\0'; }

// An integer setting of the administrator's control directory; 0 when missing.
int setting(const char *name) {
    return hf_file_to_int(hf_root_path(RL_CONTROL_DIR).c_str(), name);
}
// A rate-limit setting, read as the rate limiter reads it (negative values give 0).
long rate_setting(const char *name) {
    return load_control_int(hf_root_path(RL_CONTROL_DIR).c_str(), name);
}

bool is_bounce_sender(const char *from) { return empty(from) || strcasecmp(from, "(null)") == 0; }

// The registered rule of that exact name, or NULL.
const spam_rule *find_rule(const char *name) {
    for (const hf_list *entry = rule_list; entry != nullptr; entry = entry->next) {
        const auto *rule = static_cast<const spam_rule *>(entry->data);
        if (rule != nullptr && rule->name != nullptr && strcmp(rule->name, name) == 0) return rule;
    }
    return nullptr;
}

// The state's hit: both texts set.
bool has_hit(const smtp_state *state) {
    return state->spam_hit != nullptr && state->rejection != nullptr;
}

// Records the rule's hit (its name and notice) in place of any other.
bool record_rule_hit(smtp_state *state, const spam_rule *rule) {
    hf_unique_malloc<char> notice(
        build_rejection_notice(rule, state, rule_hook_table.rejection_text_provider));
    hf_unique_malloc<char> name(strdup(rule->name));
    if (notice == nullptr || name == nullptr) {
        if (name == nullptr) HF_LOG_ERRNO(ENOMEM);
        return false;
    }
    smtp_state_clear_hit(state);
    state->spam_hit = name.release();
    state->rejection = notice.release();
    return true;
}

// The per-recipient log line, through the slot the daemon fills.
void recipient_log(smtp_state *state, const char *reason, uint32_t type) {
    if (rule_hook_table.recipient_log_hook != nullptr) {
        rule_hook_table.recipient_log_hook(state, reason, type);
    } else {
        log_recipient_message(state, reason, type);
    }
}

// Appends a level label to the hit's name when labels are on.
void add_label(smtp_state *state, bool labels, const char *label) {
    if (labels && label != nullptr && state->spam_hit != nullptr) {
        hf_strcat(&state->spam_hit, label);
    }
}

// A hosting user's level: the home (without its "quorvane/" directory) and its owner.
struct user_level {
    std::string home;
    uid_t owner = 0;
    bool known = false;
    // The level as the list layer takes it; it borrows `home`.
    qv_tree tree() const { return {home.c_str(), owner}; }
};

// The level of a configuration directory "<home>/quorvane/": the home must be a directory
// itself, not a link to one, and its owner is the user whose files the level may hold.
user_level level_of(const char *config_dir) {
    user_level level;
    if (empty(config_dir)) return level;
    std::string_view dir(config_dir);
    while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
    constexpr std::string_view kTree = "/quorvane";
    if (dir.size() <= kTree.size() || dir.substr(dir.size() - kTree.size()) != kTree) {
        HF_LOG_ERROR("not a user configuration directory: %s", config_dir);
        return level;
    }
    dir.remove_suffix(kTree.size());
    level.home = std::string(dir.empty() ? "/" : dir);
    struct stat st {};
    if (lstat(level.home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        HF_LOG_ERROR("home directory %s is not a directory", level.home.c_str());
        return level;
    }
    level.owner = st.st_uid;
    level.known = true;
    return level;
}

// The hosting users' trees one request uses, and which of them stand in its way. A tree that is
// there but cannot be reached (a home or a directory of it that the service account may not
// search, a link, a directory of another owner) is reported once per request and home, with
// what is in the way, and the request does without what it would have used of it: the user's
// level (the tree and its control/), or the user's copies of the logs and counters. A user
// without a tree, or a tree without control/, is an empty level there, as ever, and is not
// reported.
class request_trees {
public:
    // True when the user level can be used: its settings come from the tree and its control/.
    bool usable(const user_level &level) {
        return level.known && reachable(level, nullptr) && reachable(level, "control");
    }

    // Takes out of the state's log directories those that cannot be reached.
    void drop_unreachable_logs(smtp_state *state) {
        for (hf_list *entry = state->log_prefix; entry != nullptr;) {
            hf_list *next = entry->next;
            if (!log_dir_reachable(static_cast<const char *>(entry->data))) {
                hf_list_remove_ex(&state->log_prefix, entry, true, free);
            }
            entry = next;
        }
    }

private:
    // A log directory "<home>/quorvane/logs" of the state's list.
    bool log_dir_reachable(const char *dir) {
        std::string_view path(dir != nullptr ? dir : "");
        while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
        constexpr std::string_view kLogs = "/logs";
        if (path.size() <= kLogs.size() || path.substr(path.size() - kLogs.size()) != kLogs) {
            return true;
        }
        const std::string config_dir(path.substr(0, path.size() - kLogs.size()));
        const user_level level = level_of(config_dir.c_str());
        return !level.known || reachable(level, "logs");
    }

    bool reachable(const user_level &level, const char *relpath) {
        for (const std::string &home : reported_) {
            if (home == level.home) return false;
        }
        const qv_tree tree = level.tree();
        std::string reason;
        if (qv_tree_reachable(&tree, relpath, &reason)) return true;
        HF_LOG_ERROR("Cannot reach the quorvane tree of home [%s]: %s", level.home.c_str(),
                     reason.c_str());
        reported_.push_back(level.home);
        return false;
    }

    std::vector<std::string> reported_;
};

// Moves the state's check context to the user's level.
bool enter_user_level(smtp_state *state, const user_level &level) {
    return level.known && smtp_state_set_level(state, level.home.c_str(), level.owner);
}

// The start of the user-level checks of `caller`: the state moves to the level of the
// configuration directory `home`, which goes to *level.
bool enter_home(const char *caller, smtp_state *state, const char *home, user_level *level) {
    if (state == nullptr || empty(home)) {
        hf_log_error(caller, __FILE_NAME__, __LINE__, "%s", strerror(EINVAL));
        return false;
    }
    *level = level_of(home);
    return enter_user_level(state, *level);
}

bool enter_admin_level(smtp_state *state) { return smtp_state_set_level(state, nullptr, 0); }

// The state's log directories, each listed once in the order first added. The recipients of a
// message (and so their homes) come from outside: the directories listed are kept in a set and
// new ones appended at the list's kept tail, so that adding one costs the same however many are
// listed. While one is in use, the list changes only through it.
class log_dirs {
public:
    explicit log_dirs(smtp_state *state) : out_(&state->log_prefix) {
        for (const hf_list *entry = state->log_prefix; entry != nullptr; entry = entry->next) {
            if (entry->data != nullptr) listed_.emplace(static_cast<const char *>(entry->data));
        }
    }
    // Adds "<home>logs" unless it is listed already; false when memory runs out.
    bool add(const char *home) {
        if (empty(home)) return true;
        hf_unique_malloc<char> dir(__build_path(home, "logs"));
        if (dir == nullptr) return false;
        const auto [place, added] = listed_.emplace(dir.get());
        if (!added) return true;
        if (out_.append(dir.get(), strlen(dir.get()) + 1, false) <= 0) {
            listed_.erase(place);
            return false;
        }
        dir.release();
        return true;
    }

private:
    hf_list_appender out_;
    std::unordered_set<std::string> listed_;
};

// The reverse names of the client, when not looked up yet.
void reverse_lookup(smtp_state *state) {
    if (state->rdns_resolves != RESOLVE_UNKNOWN || state->ptr_list != nullptr) return;
    char **names = nullptr;
    const int rc = hf_lookup_reverse_dns(&names, state->ip_addr, rule_hook_table.dns_option, 0);
    if (rc == 0 && names != nullptr && names[0] != nullptr) {
        state->rdns_resolves = RESOLVE_YES;
    } else if (rc == 0 || rc == 2 || rc == -2) {
        state->rdns_resolves = RESOLVE_TEMPFAIL;
    } else {
        state->rdns_resolves = RESOLVE_NO;
    }
    smtp_state_set_ptr_list(state, names);
}

void look_up_country(smtp_state *state) {
    char *country = hf_get_country_code(hf_root_path(HF_GEOIP_DATABASE).c_str(), state->ip_addr);
    if (country == nullptr) return;
    free(state->country);
    state->country = country;
}

// The client data of the connect and authentication verdicts: the country always, the reverse
// names only for a routable client.
void connection_lookups(smtp_state *state) {
    look_up_country(state);
    state->routable = !hf_is_unroutable_ip(state->ip_addr);
    if (state->routable) reverse_lookup(state);
}

void apply_penalties(const smtp_state *state, bool inbound_exempt, bool outbound_exempt,
                     bool inbound_only = false) {
    if (!inbound_exempt) add_spam_amount(RL_INBOUND, state->ip_addr);
    if (!inbound_only && !outbound_exempt) add_spam_amount(RL_OUTBOUND, state->auth_user);
}

// What a rate-limit step decided.
enum class limit_outcome {
    not_limited,  // the event is queued and the checks go on
    blocked,      // the rule's hit is recorded and logged: not passed
    failed,       // limited, but the hit could not be recorded: passed
};

// The rate-limit step of one direction: the rule "inbound" (client IP) or "outbound" (AUTH
// user) with its count limit and block timeout.
limit_outcome rate_limit_step(smtp_state *state, uint32_t *verdict, int direction) {
    const bool inbound = direction == RL_INBOUND;
    const char *key = inbound ? state->ip_addr : state->auth_user;
    const spam_rule *rule = find_rule(inbound ? "inbound" : "outbound");
    const long limit = rate_setting(inbound ? "rl_count_limit" : "ra_count_limit");
    const long timeout = rate_setting(inbound ? "rl_block_timeout" : "ra_block_timeout");
    *verdict = RESPONSE_PASSED;
    if (rule == nullptr || !is_rate_limited(direction, key, limit, timeout)) {
        increment_ratelimit(direction, key, 1);
        return limit_outcome::not_limited;
    }
    if (!record_rule_hit(state, rule)) return limit_outcome::failed;
    recipient_log(state, state->spam_hit, inbound ? LOG_TYPE_RATELIMIT_IN : LOG_TYPE_RATELIMIT_OUT);
    if (!inbound && setting("ra_block_notify") != 0) notify_outbound_ratelimit(key);
    *verdict = RESPONSE_NOT_PASSED;
    return limit_outcome::blocked;
}

limit_outcome __test_inbound_ratelimited(smtp_state *state, uint32_t *verdict) {
    HF_LOG_DEBUG("checking if IP rate limited");
    return rate_limit_step(state, verdict, RL_INBOUND);
}

limit_outcome __check_outbound_ratelimited(smtp_state *state, uint32_t *verdict) {
    HF_LOG_DEBUG("checking if auth rate limited");
    return rate_limit_step(state, verdict, RL_OUTBOUND);
}

// A hit moved out of the state while later checks run.
struct held_hit {
    char *spam_hit = nullptr;
    char *rejection = nullptr;
    ~held_hit() { drop(); }
    bool held() const { return spam_hit != nullptr; }
    void take(smtp_state *state) {
        spam_hit = state->spam_hit;
        rejection = state->rejection;
        state->spam_hit = nullptr;
        state->rejection = nullptr;
        state->flag_only = 0;
    }
    void put_back(smtp_state *state) {
        smtp_state_clear_hit(state);
        state->spam_hit = spam_hit;
        state->rejection = rejection;
        state->flag_only = 1;
        spam_hit = nullptr;
        rejection = nullptr;
    }
    void drop() {
        free(spam_hit);
        free(rejection);
        spam_hit = nullptr;
        rejection = nullptr;
    }
};

// One of the block and flag checks of the recipient verdict.
struct block_step {
    bool (*run)(smtp_state *state, const char *home);
    const char *label;
    const char *before;  // debug line before the check, or NULL
    const char *hit;     // debug line after a hit
    const char *miss;    // debug line after no hit
    bool user;           // runs only for a recipient with a hosting user
    bool inbound_only;   // a blocking hit takes only the inbound penalty
};

bool run_global_qbl(smtp_state *state, const char *) { return global_qbl(state); }
bool run_global_spam_hit(smtp_state *state, const char *) { return global_spam_hit(state); }
bool run_global_rbl(smtp_state *state, const char *) { return global_rbl(state); }

constexpr block_step kBlockSteps[] = {
    {run_global_qbl, "-global", nullptr, "triggered global QBL hit",
     "session does not trigger global QBL hits", false, true},
    {run_global_spam_hit, "_global", nullptr, "Triggered global Spam Check",
     "session does not trigger global spam checks", false, false},
    {user_qbl, "-user", "checking against 'per user' QBL", "Triggered user QBL list",
     "message is not on user qbl lists", true, false},
    {user_spam_hit, "_user", nullptr, "Triggered user spam rule", "no user spam rules triggered",
     true, false},
    {run_global_rbl, nullptr, "testing RBL hits", "Triggered RBL",
     "message does not trigger RBL hit", false, false},
};

// The name list of a user's control file; with `digits_only`, names that are not all digits
// are left out.
hf_list *user_names(const user_level &level, const char *file, bool digits_only) {
    const qv_tree tree = level.tree();
    hf_list *names = hf_file_to_list_in(&tree, file);
    if (!digits_only) return names;
    hf_list *entry = names;
    while (entry != nullptr) {
        hf_list *next = entry->next;
        const auto *name = static_cast<const char *>(entry->data);
        if (name == nullptr || *name == '\0' ||
            strspn(name, "0123456789") != strlen(name)) {
            HF_LOG_DEBUG("skipping block list name that is not a list number in %s", file);
            hf_list_remove_ex(&names, entry, true, free);
        }
        entry = next;
    }
    return names;
}

}  // namespace

bool __populate_state(smtp_state *state) {
    if (state == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (is_bounce_sender(state->mail_from)) {
        state->ndr = 1;
        HF_LOG_DEBUG("NDR status detected as true");
    }
    state->localhost = hf_is_localhost(state->ip_addr);
    state->ipv6 = hf_is_ipv6(state->ip_addr);
    state->routable = !hf_is_unroutable_ip(state->ip_addr);
    if (state->country == nullptr) look_up_country(state);
    reverse_lookup(state);
    return true;
}

char *__fetch_user_home(const char *address) {
    const char *at = address != nullptr ? strchr(address, '@') : nullptr;
    if (at == nullptr || at[1] == '\0') return nullptr;
    hf_unique_malloc<char> domain(strdup(at + 1));
    if (domain == nullptr) {
        HF_LOG_ERRNO(ENOMEM);
        return nullptr;
    }
    hf_lower_ascii(domain.get());
    hf_unique_malloc<char> home(isDomainProtected(domain.get()));
    HF_LOG_DEBUG("fetched path user_home for domain %s as %s", domain.get(),
                 home != nullptr ? home.get() : "NULL");
    if (home == nullptr) return nullptr;
    std::string dir(home.get());
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    dir += "/quorvane/";
    char *config_dir = strdup(dir.c_str());
    if (config_dir == nullptr) {
        HF_LOG_ERRNO(ENOMEM);
        return nullptr;
    }
    HF_LOG_DEBUG("after update use_home is now %s", config_dir);
    return config_dir;
}

bool __assemble_log_paths(const char *home, smtp_state *state) {
    if (state == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    hf_unique_malloc<char> sender_home(__fetch_user_home(state->mail_from));
    hf_unique_malloc<char> auth_home(__fetch_user_home(state->auth_user));
    log_dirs dirs(state);
    if (!dirs.add(home) || !dirs.add(sender_home.get()) || !dirs.add(auth_home.get())) {
        HF_LOG_ERRNO(ENOMEM);
        hf_destroy_list(&state->log_prefix, free);
        return false;
    }
    return true;
}

bool is_inbound_ratelimit_exempt(const smtp_state *state) {
    if (state == nullptr) return false;
    if (state->ipv6 || state->localhost || !empty(state->auth_user) || state->mua) return true;
    return !empty(state->ip_addr) && __file_contains_line(hf_root_path(kAdminDir).c_str(),
                                                          "rl_whitelist.lst", state->ip_addr,
                                                          strcmp);
}

bool is_outbound_ratelimit_exempt(const char *recipient, const char *auth_user) {
    if (empty(auth_user)) return true;
    if (__file_contains_line(hf_root_path(kAdminDir).c_str(), "ra_whitelist.lst", auth_user,
                             __wildcardmatch)) {
        return true;
    }
    return setting("ra_exclude_internal") != 0 && !empty(recipient) && is_local_domain(recipient);
}

void add_spam_amount(int direction, const char *key) {
    const long n = rate_setting(direction == RL_OUTBOUND ? "ra_spam_amount" : "rl_spam_amount");
    const int amount = n >= 1 && n <= 256 ? static_cast<int>(n - 1) : 255;
    if (amount == 0) return;
    increment_ratelimit(direction, key, amount);
}

bool user_qbl(smtp_state *state, const char *home) {
    user_level level;
    if (!enter_home(__func__, state, home, &level)) return false;
    if (find_rule("block_lists") == nullptr) return true;
    hf_list *names = user_names(level, "control/qbl.enabled", true);
    const bool ran = run_qbl_checks(state, names);
    hf_destroy_list(&names, free);
    return ran;
}

bool user_spam_hit(smtp_state *state, const char *home) {
    user_level level;
    if (!enter_home(__func__, state, home, &level)) return false;
    hf_list *names = user_names(level, "control/rules.enabled", false);
    bool ran = hf_list_from_string_by_char(&names, QV_BLACKLIST_RULES, strlen(QV_BLACKLIST_RULES),
                                           ',');
    if (ran) ran = run_spam_checks(state, names);
    hf_destroy_list(&names, free);
    return ran;
}

bool check_recipient_hits(smtp_state *state, const char *home) {
    if (state == nullptr) return false;
    for (const block_step &step : kBlockSteps) {
        if (step.user && empty(home)) continue;
        if (!step.run(state, home)) return false;
        if (has_hit(state)) return true;
    }
    return false;
}

bool is_connect_block(smtp_state *state, uint32_t *verdict) {
    if (state == nullptr || verdict == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (state->state != SMTP_STAGE_INIT || state->port == nullptr ||
        strcmp(state->port, "25") != 0) {
        return false;
    }
    connection_lookups(state);
    if (!enter_admin_level(state)) return false;
    if (is_connect_exempt(state)) {
        *verdict = RESPONSE_EXEMPT;
        return true;
    }
    if (run_connect_checks(state, nullptr)) {
        recipient_log(state, state->spam_hit, LOG_TYPE_SPAM);
        *verdict = RESPONSE_NOT_PASSED;
        return true;
    }
    *verdict = RESPONSE_PASSED;
    return true;
}

bool is_auth_block(smtp_state *state) {
    if (state == nullptr) return false;
    connection_lookups(state);
    const bool submission_port = state->port != nullptr && strcmp(state->port, "25") != 0;
    bool skip_providers = false;
    if (state->state == SMTP_STAGE_AUTH) {
        hf_unique_malloc<char> home(__fetch_user_home(state->auth_user));
        if (home == nullptr && submission_port) {
            log_auth_message(state, AUTH_LOG_PASS, nullptr);
            return false;
        }
        if (home != nullptr) {
            request_trees trees;
            const user_level level = level_of(home.get());
            if (trees.usable(level)) enter_user_level(state, level);
        }
        skip_providers = submission_port;
    }
    if (is_auth_exempt(state)) {
        log_auth_message(state, AUTH_LOG_EXEMPT, state->spam_hit);
        return false;
    }
    if (run_auth_checks(state, skip_providers)) {
        log_auth_message(state, AUTH_LOG_BLOCK, state->spam_hit);
        return true;
    }
    log_auth_message(state, AUTH_LOG_PASS, nullptr);
    return false;
}

bool is_spam(smtp_state *state, uint32_t *verdict) {
    if (state == nullptr || verdict == nullptr) return false;
    // The recipient's, the sender's and the AUTH user's domains are each looked up once.
    qv_domain_answers answers;
    reset_smtp_state(state);
    if (!enter_admin_level(state)) return false;
    hf_unique_malloc<char> home(__fetch_user_home(state->rcpt_to));
    if (!__assemble_log_paths(home.get(), state)) return false;
    request_trees trees;
    trees.drop_unreachable_logs(state);
    __populate_state(state);

    if (is_builtin_exempt_ip(state->ip_addr)) {
        // No answer: the recipient passes without a verdict.
        recipient_log(state, nullptr, LOG_TYPE_HAM);
        return false;
    }
    const bool inbound_exempt = is_inbound_ratelimit_exempt(state);
    const bool outbound_exempt = is_outbound_ratelimit_exempt(state->rcpt_to, state->auth_user);
    const bool labels = setting("log_flag_label") != 0;

    if (!inbound_exempt) {
        const limit_outcome outcome = __test_inbound_ratelimited(state, verdict);
        if (outcome != limit_outcome::not_limited) return outcome == limit_outcome::blocked;
    }
    if (!outbound_exempt) {
        const limit_outcome outcome = __check_outbound_ratelimited(state, verdict);
        if (outcome != limit_outcome::not_limited) return outcome == limit_outcome::blocked;
    }
    HF_LOG_DEBUG("message is not rate limited");

    // A home whose level cannot be had (no longer a directory of its own, or a tree in the way)
    // is no user level.
    const user_level level = level_of(home.get());
    if (!trees.usable(level)) home.reset();
    const qv_tree user_tree = level.tree();
    const qv_tree *user = home != nullptr ? &user_tree : nullptr;
    const auto exempt_end = [&](const char *label) {
        add_label(state, labels, label);
        recipient_log(state, state->spam_hit, LOG_TYPE_EXEMPT);
        *verdict = RESPONSE_EXEMPT;
        return false;
    };
    if (global_exempt(state)) {
        HF_LOG_DEBUG("message flagged as exempt at global admin level");
        return exempt_end("_global");
    }
    if (is_disabled_recipient_user(state, user)) {
        HF_LOG_DEBUG("recipient is disabled from protection at user level");
        return exempt_end("_user");
    }
    if (is_smtp_blacklist(state)) {
        HF_LOG_DEBUG("message is blacklisted at global admin level");
        add_label(state, labels, "_global");
        recipient_log(state, state->spam_hit, LOG_TYPE_SPAM);
        apply_penalties(state, inbound_exempt, outbound_exempt);
        *verdict = RESPONSE_NOT_PASSED;
        return true;
    }
    if (is_exempt(state, user)) {
        HF_LOG_DEBUG("message flagged as exempt");
        return exempt_end("_user");
    }
    HF_LOG_DEBUG("session is not exempt");

    held_hit held;
    const auto quarantine = [&](bool penalties) {
        if (penalties) apply_penalties(state, inbound_exempt, outbound_exempt);
        held.put_back(state);
        *verdict = RESPONSE_QUARANTINE;
        recipient_log(state, state->spam_hit, LOG_TYPE_QUARANTINE);
        return true;
    };
    for (const block_step &step : kBlockSteps) {
        if (step.user && home == nullptr) continue;
        if (step.before != nullptr) HF_LOG_DEBUG("%s", step.before);
        if (!step.run(state, home.get())) {
            // An error never rejects by itself: a held hit still quarantines.
            return held.held() ? quarantine(false) : false;
        }
        if (!has_hit(state)) {
            HF_LOG_DEBUG("%s", step.miss);
            continue;
        }
        HF_LOG_DEBUG("%s", step.hit);
        add_label(state, labels, step.label);
        if (!state->flag_only) {
            held.drop();
            apply_penalties(state, inbound_exempt, outbound_exempt, step.inbound_only);
            recipient_log(state, state->spam_hit, LOG_TYPE_SPAM);
            *verdict = RESPONSE_NOT_PASSED;
            return true;
        }
        if (held.held()) {
            smtp_state_clear_hit(state);
        } else {
            held.take(state);
        }
    }
    if (held.held()) return quarantine(true);
    recipient_log(state, nullptr, state->ndr ? LOG_TYPE_NDR : LOG_TYPE_HAM);
    *verdict = RESPONSE_PASSED;
    return false;
}

bool is_data_block(smtp_state *state, uint32_t *verdict) {
    if (state == nullptr || verdict == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (state->state != SMTP_STAGE_DATAEND) return false;
    // Each distinct domain of the sender, the AUTH user and the recipients is looked up once.
    qv_domain_answers answers;
    reset_smtp_state(state);
    if (!__populate_state(state) || !enter_admin_level(state) ||
        !__assemble_log_paths(nullptr, state)) {
        return false;
    }
    const bool inbound_exempt = is_inbound_ratelimit_exempt(state);
    bool outbound_exempt = is_outbound_ratelimit_exempt(state->rcpt_to, state->auth_user);
    const bool exclude_internal = setting("ra_exclude_internal") != 0;
    // The configuration directory of each recipient's hosting user ("" for none), by position.
    std::vector<std::string> homes;
    log_dirs dirs(state);
    for (const hf_list *entry = state->rcpt_list; entry != nullptr; entry = entry->next) {
        const auto *recipient = static_cast<const char *>(entry->data);
        homes.emplace_back();
        if (empty(recipient)) continue;
        if (exclude_internal && !outbound_exempt && is_local_domain(recipient)) {
            outbound_exempt = true;
        }
        hf_unique_malloc<char> home(__fetch_user_home(recipient));
        if (!dirs.add(home.get())) {
            HF_LOG_ERRNO(ENOMEM);
            return false;
        }
        if (home != nullptr) homes.back() = home.get();
    }
    request_trees trees;
    trees.drop_unreachable_logs(state);
    const bool labels = setting("log_flag_label") != 0;
    if (is_builtin_exempt_ip(state->ip_addr)) {
        log_data_message_hook(state, nullptr, LOG_TYPE_HAM);
        *verdict = RESPONSE_PASSED;
        return true;
    }
    if (is_data_exempt(state, labels)) {
        log_data_message_hook(state, state->spam_hit, LOG_TYPE_EXEMPT);
        *verdict = RESPONSE_EXEMPT;
        return true;
    }

    int exempt = 0;
    int hit = 0;
    int clean = 0;
    size_t position = 0;
    char *const saved_rcpt = state->rcpt_to;
    for (const hf_list *entry = state->rcpt_list; entry != nullptr; entry = entry->next) {
        auto *recipient = static_cast<char *>(entry->data);
        const std::string &home = homes[position++];
        if (empty(recipient)) continue;
        // Borrowed for the recipient's checks, which never replace it.
        state->rcpt_to = recipient;
        smtp_state_clear_hit(state);
        const user_level level = level_of(home.c_str());
        const bool usable = trees.usable(level);
        const qv_tree user_tree = level.tree();
        if (usable && is_exempt(state, &user_tree)) {
            ++exempt;
        } else if (check_recipient_hits(state, usable ? home.c_str() : nullptr)) {
            ++hit;
        } else {
            ++clean;
        }
        state->rcpt_to = saved_rcpt;
    }

    // The data checks start from a state without a recipient's hit, at the administrator level.
    smtp_state_clear_hit(state);
    if (enter_admin_level(state) && run_data_checks(state)) {
        add_label(state, labels, "_global");
        if (state->flag_only) {
            log_data_message_hook(state, state->spam_hit, LOG_TYPE_QUARANTINE);
            *verdict = RESPONSE_QUARANTINE;
        } else {
            log_data_message_hook(state, state->spam_hit, LOG_TYPE_SPAM);
            *verdict = RESPONSE_NOT_PASSED;
        }
        // The recipients' stage counted them as passed or exempt; the message was not.
        const int counted = static_cast<int>(homes.size()) - hit;
        for (int i = 0; i < counted; ++i) {
            apply_penalties(state, inbound_exempt, outbound_exempt);
            __add_message_counters(state, LOG_TYPE_SPAM);
        }
        for (int i = 0; i < clean; ++i) __sub_message_counters(state, LOG_TYPE_HAM);
        for (int i = 0; i < exempt; ++i) __sub_message_counters(state, LOG_TYPE_EXEMPT);
        return true;
    }
    log_data_message_hook(state, nullptr, LOG_TYPE_HAM);
    *verdict = RESPONSE_PASSED;
    return true;
}
