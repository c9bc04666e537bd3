/*
 * Runs the rules against an SMTP session at connect, recipient, end of data and AUTH, and records
 * the outcome in the state as a hit name, a notice and a flag-only mark. Names from control files
 * or constants select descriptors, the descriptors' flags bar some kinds of client, the check
 * functions decide, and record_hit stores the result. The return values follow two conventions:
 * the recipient runners also return true when nothing fired, so their callers must look at the
 * state, while the stage, exemption and AUTH functions return true only for a hit. Passes that
 * depend on a configuration level set it first and do not restore the earlier one.
 */
#include "engine/quorvane-checks.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "blockmaps/lookup.h"
#include "engine/hfspamrule.h"
#include "engine/quorvane-default-rules.h"
#include "engine/quorvane-file.h"
#include "engine/qv_file_cache.h"
#include "engine/rbl_host_lookup.h"
#include "engine/rule_block_auth_amazon.h"
#include "engine/rule_block_auth_azure.h"
#include "engine/rule_block_auth_google.h"
#include "engine/rule_block_auth_tarn.h"
#include "engine/rule_country_auth.h"
#include "engine/rule_from_whitelist.h"
#include "engine/rule_ip_auth_whitelist.h"
#include "engine/rule_ip_whitelist.h"
#include "engine/rule_to_whitelist.h"
#include "engine/rule_user_auth_whitelist.h"
#include "library/hf_clibs.h"
#include "library/hf_file.h"
#include "library/hf_root.h"

namespace {

// The white lists of the exemption passes (they run in the order of the rule list).
constexpr char kExemptionRules[] = "ip_whitelist,from_whitelist,to_whitelist";
// Stored as the hit's rejection text although the client is let through, so an exemption also
// fills both halves of a hit.
constexpr char kWhitelisted[] = "whitelisted";
constexpr char kAuthFailed[] = "authorization failed";

bool empty(const char *text) { return text == nullptr || *text == '\0'; }

// A hit counts only with both halves. After admin_exempt has dropped the notice this is false,
// although the name is still there.
bool hit_recorded(const smtp_state *state) {
    return state->spam_hit != nullptr && state->rejection != nullptr;
}

// Owns a list of heap strings.
struct text_list {
    // The strings are released with free, so only lists of malloc strings may be put here, never
    // one whose entries point to descriptors.
    hf_list *list = nullptr;

    text_list() = default;
    explicit text_list(hf_list *owned) : list(owned) {}
    ~text_list() { hf_destroy_list(&list, free); }
    // A copy would free the same list twice.
    text_list(const text_list &) = delete;
    text_list &operator=(const text_list &) = delete;

    // Hands the list to the caller and leaves null behind, so the destructor no longer frees it.
    hf_list *release() { return std::exchange(list, nullptr); }
};

// A name list of the administrator's tree ("/etc/quorvane/" + name); NULL when missing or empty.
hf_list *admin_names(const char *name) { return hf_file_to_list_in(&QV_ADMIN_TREE, name); }

// A user tree without a home directory is treated as no user at all.
bool has_home(const qv_tree *user) { return user != nullptr && !empty(user->home); }

// Moves the state's check context to the user's level, or with NULL to the administrator's.
bool set_level(smtp_state *state, const qv_tree *user) {
    // Callers give up when this fails; going on would run the rules with the level of an earlier
    // pass.
    return has_home(user) ? smtp_state_set_level(state, user->home, user->owner)
                          : smtp_state_set_level(state, nullptr, 0);
}

// Exact, case-sensitive match; the first descriptor of that name wins. A null list gives NULL, as
// does an unknown name.
const spam_rule *find_rule(hf_list *rules, const char *name) {
    for (const hf_list *entry = rules; entry != nullptr; entry = entry->next) {
        const auto *rule = static_cast<const spam_rule *>(entry->data);
        if (rule != nullptr && rule->name != nullptr && strcmp(rule->name, name) == 0) return rule;
    }
    return nullptr;
}

// --- Which clients a descriptor admits -----------------------------------------------------------

enum class client_kind { ndr, mua, localhost, ipv6 };

// One kind of client a descriptor may bar, with what a runner says when it does.
struct client_bar {
    client_kind kind;
    // The recipient runner puts this in front of a longer sentence, while the block list runners
    // log it as the whole line, so the wording differs between the tables.
    const char *said;
};

// Two conditions must meet: the session is of that kind and the descriptor's flag is 0. A bounce
// is kept from from_whitelist, whose allow_ndr is 0, but not from to_whitelist, where it is 1.
bool bars(const spam_rule *rule, const smtp_state *state, client_kind kind) {
    switch (kind) {
    case client_kind::ndr:
        return state->ndr != 0 && rule->allow_ndr == 0;
    case client_kind::mua:
        return state->mua != 0 && rule->allow_mua == 0;
    case client_kind::localhost:
        return state->localhost != 0 && rule->allow_localhost == 0;
    case client_kind::ipv6:
        return state->ipv6 != 0 && rule->allow_ipv6 == 0;
    }
    return false;
}

// The first entry of `order` that keeps the rule from this client, or NULL. Whether a rule runs
// does not depend on the order; what the runner says does.
const client_bar *first_bar(const spam_rule *rule, const smtp_state *state,
                            std::span<const client_bar> order) {
    // For an authenticated IPv6 session, block_lists is barred on both counts: kQblBars reports
    // IPv6, which it lists earlier, and kRuleBars would report MUA.
    for (const client_bar &bar : order) {
        if (bars(rule, state, bar.kind)) return &bar;
    }
    return nullptr;
}

// Rules of the recipient runner; each text is followed by " and rule [name] should not run...".
constexpr client_bar kRuleBars[] = {
    {client_kind::ndr, "state is NDR"},
    {client_kind::mua, "state is MUA"},
    {client_kind::localhost, "address is LOCALHOST"},
    {client_kind::ipv6, "source address is IPv6"},
};
constexpr client_bar kQblBars[] = {
    {client_kind::localhost, "connection detected as LOCALHOST: returning"},
    {client_kind::ipv6, "connection detected as IPv6: returning"},
    {client_kind::ndr, "connection detected as NDR: returning"},
    {client_kind::mua, "connection detected as MUA: returning"},
};
constexpr client_bar kRblBars[] = {
    {client_kind::ndr, "connection detected as NDR"},
    {client_kind::mua, "connection detected as MUA"},
    {client_kind::localhost, "connection detected as LOCALHOST"},
    {client_kind::ipv6, "connection detected as IPV6"},
};

// Valid as a plain yes or no because kRuleBars names all four kinds; a new client_kind has to be
// added there, or it would bar nothing here.
bool admits(const spam_rule *rule, const smtp_state *state) {
    return first_bar(rule, state, kRuleBars) == nullptr;
}

// --- Recording a hit -----------------------------------------------------------------------------

enum class recorded { rejecting, flagging, dropped, failed };

// Records the hit `name` of `rule` with the rule's notice: a rejecting hit replaces whatever was
// recorded; a flag-only hit is recorded only while nothing is (else dropped). A hit whose notice
// or name cannot be made leaves no hit recorded.
recorded record_hit(smtp_state *state, const spam_rule *rule, const char *name, bool flag_only) {
    // Either half is enough to block a flag-only hit, so the bare name left by an
    // administrator-level exemption is not overwritten.
    if (flag_only && (state->spam_hit != nullptr || state->rejection != nullptr)) {
        return recorded::dropped;
    }
    hf_unique_malloc<char> notice(
        build_rejection_notice(rule, state, rule_hook_table.rejection_text_provider));
    // The name is copied only when there is a notice, so null here covers both failures. The
    // missing notice was already logged by build_rejection_notice, hence the narrower test for the
    // error line.
    hf_unique_malloc<char> copy(notice != nullptr ? strdup(name) : nullptr);
    if (notice != nullptr && copy == nullptr) HF_LOG_ERRNO(ENOMEM);
    // Clears before the failure test, so a failed rejecting hit also removes a flag-only hit
    // recorded earlier.
    smtp_state_clear_hit(state);
    if (copy == nullptr) return recorded::failed;
    // From here on the state owns both strings and releases them as malloc memory.
    state->spam_hit = copy.release();
    state->rejection = notice.release();
    state->flag_only = flag_only ? 1 : 0;
    return flag_only ? recorded::flagging : recorded::rejecting;
}

// Whether a recorded hit ends a recipient runner, and with which result: a rejecting hit ends it
// with true, a failure with false; a flag-only or dropped hit lets the run go on.
std::optional<bool> run_ends(recorded outcome) {
    if (outcome == recorded::rejecting) return true;
    if (outcome == recorded::failed) return false;
    return std::nullopt;
}

// Replaces the hit by a fixed name and text (exemptions and the AUTH checks); true once set.
bool set_fixed_hit(smtp_state *state, const char *name, const char *text) {
    // Both copies are made before the old hit is cleared, so running out of memory leaves the
    // earlier hit as it was, unlike in record_hit.
    char *name_copy = strdup(name);
    char *text_copy = strdup(text);
    if (name_copy == nullptr || text_copy == nullptr) {
        free(name_copy);
        free(text_copy);
        HF_LOG_ERRNO(ENOMEM);
        return false;
    }
    smtp_state_clear_hit(state);
    state->spam_hit = name_copy;
    state->rejection = text_copy;
    return true;
}

// --- The passes of fixed rule sets ---------------------------------------------------------------

// Runs the rules named by `set` (names separated by ',') at the level of `user` (NULL: the
// administrator's) through run_spam_checks_r; true when a hit is recorded afterwards.
bool set_fires(smtp_state *state, const qv_tree *user, const char *set, hf_list *rules,
               const char *conversion_failure) {
    // The list is built anew for each call and freed on every return; the runner only reads it.
    text_list names(qv_rule_set_list(set));
    if (names.list == nullptr) {
        HF_LOG_DEBUG("%s", conversion_failure);
        return false;
    }
    if (!set_level(state, user)) return false;
    HF_LOG_DEBUG("calling run_spam_check_r");
    // The runner returns true for a run without a hit as well, so its result only rules out
    // failure and the state has to show whether something fired.
    return run_spam_checks_r(state, names.list, rules) && hit_recorded(state);
}

// The administrator-level exemption: the white list's name stays, its notice goes.
bool admin_exempt(smtp_state *state, hf_list *rules) {
    if (!set_fires(state, nullptr, kExemptionRules, rules,
                   "failed to convert exemption rules to list")) {
        return false;
    }
    // Without the notice the state no longer passes for a rejection, while the name still tells
    // which white list matched.
    free(state->rejection);
    state->rejection = nullptr;
    // A white list that is also named in the level's flag-only file would have been recorded as
    // flag-only; an exemption carries no such mark.
    state->flag_only = 0;
    return true;
}

// --- The stage runs ------------------------------------------------------------------------------

// The rules of `names`, in list order; the first that fires replaces the hit and ends the run.
bool stage_run(smtp_state *state, hf_list *names, hf_list *rules) {
    if (state == nullptr || names == nullptr || rules == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    // Here the names drive the order, not the registry as in run_spam_checks_r: with "b,a" rule b
    // is tried first. An entry without data ends the run.
    for (const hf_list *entry = names; entry != nullptr && entry->data != nullptr;
         entry = entry->next) {
        const auto *name = static_cast<const char *>(entry->data);
        const spam_rule *rule = find_rule(rules, name);
        if (rule == nullptr) {
            HF_LOG_ERROR("Rule definition does not exist for [%s] rule", name);
            continue;
        }
        // Rules such as block_lists have no check function, as their test lives elsewhere; naming
        // one in a stage file gives an error line and the run goes on.
        if (rule->eval == nullptr) {
            HF_LOG_ERROR("Rule definition missing evaluation function for [%s] rule", name);
            continue;
        }
        // The client flags are tested first, so the check function of a barred rule is not called.
        if (!admits(rule, state) || !rule->eval(state)) continue;
        // The first rule that fires ends the run even if its notice cannot be made; the result is
        // then false and no hit is left.
        return record_hit(state, rule, rule->name, false) == recorded::rejecting;
    }
    return false;
}

// True when rcpt_list holds recipients and to_whitelist fires for each of them, tried as rcpt_to.
bool every_recipient_whitelisted(smtp_state *state) {
    // Needed because the loop starts from true: without recipients it would otherwise report that
    // all are white-listed.
    if (state->rcpt_list == nullptr) return false;
    // The rule reads its address from rcpt_to, so each recipient is lent to that field in turn.
    // The saved pointer must go back before returning, or the state would hold a pointer owned by
    // rcpt_list.
    char *const saved = state->rcpt_to;
    bool all = true;
    for (const hf_list *entry = state->rcpt_list; entry != nullptr && all; entry = entry->next) {
        state->rcpt_to = static_cast<char *>(entry->data);
        // One recipient who is not listed settles the answer and stops the loop.
        all = rule_to_whitelist(state);
    }
    state->rcpt_to = saved;
    return all;
}

}  // namespace

// --- Recipient stage -----------------------------------------------------------------------------

bool run_spam_checks_r(smtp_state *state, hf_list *names, hf_list *rules) {
    // A null state is the caller's error and gives false; absent names or rules mean there is
    // nothing to check, which counts as a completed run.
    if (state == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (names == nullptr || rules == nullptr) {
        HF_LOG_DEBUG("either rules was empty / NULL or rule definition structure empty");
        return true;
    }
    text_list flag_only;
    // Without a configuration directory the flag-only list stays empty, so each hit is a rejecting
    // one.
    if (!empty(state->config_dir)) {
        const qv_tree level = smtp_state_tree(state);
        flag_only.list = hf_file_to_list_in(&level, "control/rules.flagonly");
    }
    // The walk goes over the descriptors and looks each one up in the names, so registration order
    // decides and the order in the control file does not. A name without a descriptor passes
    // unnoticed.
    for (const hf_list *entry = rules; entry != nullptr; entry = entry->next) {
        const auto *rule = static_cast<const spam_rule *>(entry->data);
        if (rule == nullptr || rule->name == nullptr) {
            HF_LOG_DEBUG("NULL data on rule list");
            continue;
        }
        HF_LOG_DEBUG("Checking rule [%s]", rule->name);
        if (!hf_list_contains_string(names, rule->name, false)) {
            HF_LOG_DEBUG("failed to find rule [%s] on list", rule->name);
            continue;
        }
        if (const client_bar *bar = first_bar(rule, state, kRuleBars)) {
            HF_LOG_DEBUG("%s and rule [%s] should not run for that state... skipping", bar->said,
                         rule->name);
            continue;
        }
        HF_LOG_DEBUG("running rule [%s]", rule->name);
        // A missing check function is no error here: block_lists may well be among the enabled
        // names and is tested by run_qbl_checks_r.
        if (rule->eval == nullptr || !rule->eval(state)) continue;
        // If rules a and b are flag-only and c is not, and all three fire in that order, a is
        // recorded, b is dropped, and c replaces a and ends the run.
        const bool flag = hf_list_contains_string(flag_only.list, rule->name, false);
        // The condition tests whether there is a result, not whether it is true: a failed record
        // yields false and still ends the run.
        if (const std::optional<bool> end = run_ends(record_hit(state, rule, rule->name, flag))) {
            return *end;
        }
    }
    HF_LOG_DEBUG("end of checks, returning true");
    return true;
}

bool run_spam_checks(smtp_state *state, hf_list *names) {
    return run_spam_checks_r(state, names, rule_list);
}

bool run_qbl_checks_r(smtp_state *state, hf_list *names, hf_list *rules) {
    if (state == nullptr || empty(state->ip_addr)) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (names == nullptr) {
        HF_LOG_DEBUG("nothing to check. returning");
        return true;
    }
    // The descriptor has no check function; it supplies the client flags and the notice, and its
    // absence from the list switches the check off.
    const spam_rule *rule = find_rule(rules, "block_lists");
    if (rule == nullptr) {
        HF_LOG_DEBUG("block_lists not enabled, returning");
        return true;
    }
    if (const client_bar *bar = first_bar(rule, state, kQblBars)) {
        HF_LOG_DEBUG("%s", bar->said);
        return true;
    }
    text_list hits;
    // True from lookupMaps leads on to recording; false ends the check without a hit.
    if (!lookupMaps(hf_root_path(QBL_MAP_DIR).c_str(), names, state->ip_addr, &hits.list,
                    qv_cache_map_listed)) {
        return true;
    }
    // The hit name carries the lists that matched: for lists x and y it becomes "block_list
    // (x,y)".
    std::string text = "block_list (";
    bool flag = false;
    if (!empty(state->config_dir)) {
        const qv_tree level = smtp_state_tree(state);
        text_list flag_only(hf_file_to_list_in(&level, "control/qbl.flagonly"));
        // Flag-only needs a non-empty file that names each list that matched. With x and y matched
        // and only x in the file, the loop stops at y with flag false, and the hit rejects.
        flag = flag_only.list != nullptr;
        for (const hf_list *hit = hits.list; hit != nullptr && flag; hit = hit->next) {
            flag = hf_list_contains_string(flag_only.list, static_cast<const char *>(hit->data),
                                           true);
        }
    }
    for (const hf_list *hit = hits.list; hit != nullptr; hit = hit->next) {
        if (hit != hits.list) text += ',';
        text += static_cast<const char *>(hit->data);
    }
    text += ')';
    // A flag-only or dropped hit also gives true, so the result says that recording worked and not
    // that the client is refused.
    return record_hit(state, rule, text.c_str(), flag) != recorded::failed;
}

bool run_qbl_checks(smtp_state *state, hf_list *names) {
    return run_qbl_checks_r(state, names, rule_list);
}

bool run_rbl_checks_r(smtp_state *state, hf_list *zones, hf_list *rules) {
    if (state == nullptr || empty(state->ip_addr)) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    const spam_rule *rule = find_rule(rules, "block_rbl_lists");
    if (rule == nullptr) {
        HF_LOG_DEBUG("block_rbl_lists not enabled");
        return true;
    }
    if (const client_bar *bar = first_bar(rule, state, kRblBars)) {
        HF_LOG_DEBUG("%s", bar->said);
        return true;
    }
    if (zones == nullptr) {
        HF_LOG_DEBUG("no lists to check");
        return true;
    }
    // Read from the administrator's tree whatever level the state is at, while the block list
    // check above takes its flag-only file from the current level.
    text_list flag_only(admin_names("control/rbl.flagonly"));
    for (const hf_list *entry = zones; entry != nullptr; entry = entry->next) {
        const auto *zone = static_cast<const char *>(entry->data);
        // Zones are asked one by one in list order, and blank entries are passed over without a
        // lookup.
        if (empty(zone) || !is_rbl_hit(state, zone)) continue;
        const std::string text = std::string("block_rbl_lists (") + zone + ")";
        const bool flag = hf_list_contains_string(flag_only.list, zone, true);
        // A rejecting zone ends the loop, which spares the remaining lookups. After a flag-only
        // zone the search goes on, since a later rejecting one must still be able to replace it.
        if (const std::optional<bool> end = run_ends(record_hit(state, rule, text.c_str(), flag))) {
            return *end;
        }
    }
    return true;
}

bool run_rbl_checks(smtp_state *state, hf_list *zones) {
    return run_rbl_checks_r(state, zones, rule_list);
}

bool global_qbl_r(smtp_state *state, hf_list *rules) {
    if (state == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    // An earlier exemption pass may have left the state at a user's level, which would make the
    // run below read that user's flag-only file.
    if (!set_level(state, nullptr)) return false;
    text_list names(admin_names("control/qbl.enabled"));
    return run_qbl_checks_r(state, names.list, rules);
}

bool global_qbl(smtp_state *state) { return global_qbl_r(state, rule_list); }

bool global_rbl_r(smtp_state *state, hf_list *rules) {
    if (state == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    // No level is set here: both the zones and the flag-only list are read straight from the
    // administrator's tree.
    text_list zones(admin_names("rbl.enabled"));
    return run_rbl_checks_r(state, zones.list, rules);
}

bool global_rbl(smtp_state *state) { return global_rbl_r(state, rule_list); }

bool global_spam_hit_r(smtp_state *state, hf_list *rules) {
    if (state == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (!set_level(state, nullptr)) return false;
    text_list names;
    // An empty rules.enabled enables nothing; only a missing one means the default set.
    if (qv_admin_file_exists("control/rules.enabled")) {
        names.list = admin_names("control/rules.enabled");
    } else if ((names.list = qv_default_rule_list()) == nullptr) {
        return false;
    }
    // The names in QV_BLACKLIST_RULES are added whichever way the list came about, so those rules
    // are looked for even when rules.enabled is present but empty.
    if (!hf_list_from_string_by_char(&names.list, QV_BLACKLIST_RULES, strlen(QV_BLACKLIST_RULES),
                                     ',')) {
        return false;
    }
    return run_spam_checks_r(state, names.list, rules);
}

bool global_spam_hit(smtp_state *state) { return global_spam_hit_r(state, rule_list); }

bool global_exempt(smtp_state *state) {
    if (state == nullptr) {
        HF_LOG_DEBUG("%s", strerror(EINVAL));
        return false;
    }
    // Only the administrator's white lists are asked; is_exempt_r is the one that goes on to the
    // user's.
    return admin_exempt(state, rule_list);
}

bool is_exempt_r(smtp_state *state, const qv_tree *user, hf_list *rules) {
    HF_LOG_DEBUG("function is_exempt_r");
    if (state == nullptr) {
        HF_LOG_DEBUG("%s", strerror(EINVAL));
        return false;
    }
    if (rules == nullptr) {
        HF_LOG_DEBUG("rules is null");
        return false;
    }
    // The administrator's lists come first, and a match there makes the user's unnecessary.
    if (admin_exempt(state, rules)) return true;
    // A complete hit already in the state would make set_fires report an exemption with no white
    // list firing, so the user pass is left out then.
    if (!has_home(user) || hit_recorded(state)) return false;
    HF_LOG_DEBUG("checking for exemptions in user dir [%s]", qv_tree_path(user, nullptr).c_str());
    // Unlike at the administrator's level, the hit keeps its notice and its flag-only mark, and
    // the state stays at the user's level.
    return set_fires(state, user, kExemptionRules, rules,
                     "failed to convert exemption rules to list");
}

bool is_exempt(smtp_state *state, const qv_tree *user) {
    HF_LOG_DEBUG("function is_exempt - passing on to is_exempt_r");
    return is_exempt_r(state, user, rule_list);
}

bool is_disabled_recipient_user(smtp_state *state, const qv_tree *user) {
    HF_LOG_DEBUG("function is_disabled_recipient_user");
    if (state == nullptr) {
        HF_LOG_DEBUG("%s", strerror(EINVAL));
        return false;
    }
    if (!has_home(user)) return false;
    if (rule_list == nullptr) {
        HF_LOG_DEBUG("No rules to run");
        return false;
    }
    // Restricted to to_whitelist at the user's own level: true means that this rule left a hit for
    // the recipient.
    return set_fires(state, user, "to_whitelist", rule_list, "failed to create rule list");
}

bool is_smtp_blacklist(smtp_state *state) {
    HF_LOG_DEBUG("function is_smtp_blacklist");
    if (state == nullptr) {
        HF_LOG_DEBUG("%s", strerror(EINVAL));
        return false;
    }
    if (rule_list == nullptr) {
        HF_LOG_DEBUG("rules is empty: no rules to run");
        return false;
    }
    if (!set_fires(state, nullptr, QV_BLACKLIST_RULES, rule_list,
                   "failed list_from_string_by_char")) {
        return false;
    }
    // These hits are to count as rejections even if the level's flag-only file names the rule.
    state->flag_only = 0;
    return true;
}

// --- Connect, end-of-data and AUTH stages --------------------------------------------------------

bool is_connect_exempt(smtp_state *state) {
    if (state == nullptr) {
        HF_LOG_DEBUG("%s", strerror(EINVAL));
        return false;
    }
    // Calls the check function directly, so neither the descriptor's client flags nor an enabled
    // list applies. False also covers a match that could not be recorded for lack of memory.
    return rule_ip_whitelist(state) && set_fixed_hit(state, "ip_whitelist", kWhitelisted);
}

bool run_connect_checks(smtp_state *state, hf_list *rules) {
    if (state == nullptr) {
        HF_LOG_DEBUG("%s", strerror(EINVAL));
        return false;
    }
    text_list names(admin_names("control/connect_rules.enabled"));
    // A missing or empty file turns the connect stage off; there is no default set to fall back
    // on.
    if (names.list == nullptr) return false;
    // The caller's descriptors take precedence, and null means the process-wide registry.
    if (!run_connect_checks_r(state, names.list, rules != nullptr ? rules : rule_list)) {
        return false;
    }
    state->flag_only = 0;
    return true;
}

bool run_connect_checks_r(smtp_state *state, hf_list *names, hf_list *rules) {
    return stage_run(state, names, rules);
}

bool is_data_exempt(smtp_state *state, bool labels) {
    if (state == nullptr) {
        HF_LOG_DEBUG("%s", strerror(EINVAL));
        return false;
    }
    // Sender address, then envelope sender, then recipients: the first match gives the recorded
    // name. With labels set, an address match is recorded as "ip_whitelist_global" instead of
    // "ip_whitelist"; the test itself is the same.
    if (rule_ip_whitelist(state)) {
        return set_fixed_hit(state, labels ? "ip_whitelist_global" : "ip_whitelist",
                             kWhitelisted);
    }
    if (rule_from_whitelist(state)) {
        return set_fixed_hit(state, labels ? "from_whitelist_global" : "from_whitelist",
                             kWhitelisted);
    }
    // The verdict covers the message as a whole, so a single recipient outside the white list is
    // enough to withhold the exemption.
    if (every_recipient_whitelisted(state)) {
        return set_fixed_hit(state, labels ? "to_whitelist_user" : "to_whitelist", kWhitelisted);
    }
    return false;
}

bool run_data_checks(smtp_state *state) {
    if (state == nullptr) {
        HF_LOG_DEBUG("%s", strerror(EINVAL));
        return false;
    }
    text_list rejecting(admin_names("control/data_rules.enabled"));
    // QV_DATA_RULES joins the administrator's names, so this pass has rules to run without a
    // control file too.
    if (!hf_list_from_string_by_char(&rejecting.list, QV_DATA_RULES, strlen(QV_DATA_RULES), ',')) {
        return false;
    }
    // The rejecting rules go first and end the function when one fires; a flagging rule run
    // afterwards would replace their hit, since stage_run overwrites.
    if (run_data_checks_r(state, rejecting.list, rule_list)) {
        state->flag_only = 0;
        return true;
    }
    text_list flagging(admin_names("control/data_rules.flagged"));
    if (flagging.list == nullptr || !run_data_checks_r(state, flagging.list, rule_list)) {
        return false;
    }
    // stage_run records each hit as rejecting, so the mark has to be set after it and not before.
    state->flag_only = 1;
    return true;
}

bool run_data_checks_r(smtp_state *state, hf_list *names, hf_list *rules) {
    return stage_run(state, names, rules);
}

bool is_auth_exempt(smtp_state *state) {
    if (state == nullptr) {
        HF_LOG_DEBUG("%s", strerror(EINVAL));
        return false;
    }
    // The address is asked before the user name list, so a session on both is recorded under
    // "ip_auth_whitelist".
    if (rule_ip_auth_whitelist(state)) {
        return set_fixed_hit(state, "ip_auth_whitelist", kWhitelisted);
    }
    if (rule_user_auth_whitelist(state)) {
        return set_fixed_hit(state, "user_auth_whitelist", kWhitelisted);
    }
    return false;
}

bool run_auth_checks(smtp_state *state, bool skip_providers) {
    if (state == nullptr) {
        HF_LOG_DEBUG("%s", strerror(EINVAL));
        return false;
    }
    // The country check runs regardless of skip_providers, which leaves out only the table below.
    if (rule_country_auth(state)) return set_fixed_hit(state, "country_auth", kAuthFailed);
    if (skip_providers) return false;
    static constexpr struct {
        const char *name;
        rule_eval check;
    } providers[] = {
        {"block_auth_azure", rule_block_auth_azure},
        {"block_auth_amazon", rule_block_auth_amazon},
        {"block_auth_google", rule_block_auth_google},
        {"block_auth_tarn", rule_block_auth_tarn},
    };
    // The table order decides which name is recorded when several would match. The first match
    // returns even if recording it fails, and the rest are not tried.
    for (const auto &provider : providers) {
        if (provider.check(state)) return set_fixed_hit(state, provider.name, kAuthFailed);
    }
    return false;
}

// --- Replay --------------------------------------------------------------------------------------

bool run_all_qbl_checks(smtp_state *state, hf_list *rules, hf_list **hits) {
    if (state == nullptr || empty(state->ip_addr) || rules == nullptr || hits == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    const spam_rule *rule = find_rule(rules, "block_lists");
    if (rule == nullptr) {
        HF_LOG_ERROR("Missing block lists rule");
        return false;
    }
    // A barred client is a completed check without a result: *hits is not written, so the caller
    // should set it to null beforehand.
    if (!admits(rule, state)) return true;
    text_list names(admin_names("qbl/lists_to_update"));
    // The second path is tried when the first file is missing or has no entries.
    if (names.list == nullptr) names.list = admin_names("qbl/control/lists_to_update");
    if (names.list == nullptr) {
        HF_LOG_ERROR("Failed to load list of QBL");
        return false;
    }
    text_list found;
    // The result is not needed: with no match the found list stays empty and the caller gets null
    // with true. The matches go to the caller, who owns the list, and no hit is recorded in the
    // state.
    lookupMaps(hf_root_path(QBL_MAP_DIR).c_str(), names.list, state->ip_addr, &found.list,
               qv_cache_map_listed);
    *hits = found.release();
    return true;
}

bool run_all_spam_checks(smtp_state *state, hf_list *rules, hf_list **hits) {
    if (state == nullptr || rules == nullptr || hits == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    text_list found;
    // Takes no list of enabled names and does not stop at a match: each admitted descriptor with a
    // check function is run, except block_all_mail, and the matches are gathered without calling
    // record_hit.
    for (const hf_list *entry = rules; entry != nullptr; entry = entry->next) {
        const auto *rule = static_cast<const spam_rule *>(entry->data);
        if (rule == nullptr || rule->name == nullptr || rule->eval == nullptr ||
            strcmp(rule->name, "block_all_mail") == 0 || !admits(rule, state)) {
            continue;
        }
        // The check function runs before the name is looked up, so rules that are not reportable
        // are evaluated too and only their match is discarded.
        if (!rule->eval(state) || !__is_reportable_rule(rule->name)) continue;
        // The name is copied with its terminator, so the result outlives the descriptors and can
        // be released with free.
        if (hf_append_list_entry(&found.list, rule->name, strlen(rule->name) + 1, true) < 0) {
            HF_LOG_ERROR("Failed to append [%s] to list of spam hits", rule->name);
            // The names gathered so far are freed by the destructor, and *hits keeps its old
            // value.
            return false;
        }
    }
    *hits = found.release();
    return true;
}

bool __is_reportable_rule(const char *name) {
    if (name == nullptr) return false;
    std::string_view rest = QV_REPORTABLE_RULES;
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        // Compares whole names: in "a,bc" the name "b" matches neither "a" nor "bc". When no comma
        // is left, substr takes the whole rest, so the last name needs none after it.
        if (rest.substr(0, comma) == name) return true;
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    return false;
}
