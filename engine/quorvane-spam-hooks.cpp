/*
 * Answers the rules' yes-or-no questions about one SMTP session: whether a value of its state
 * stands in a list, range, pattern or block-map file, or whether a reverse name is a cloud
 * provider's. The public hooks choose the value, the file and the comparator, and mostly leave the
 * work to the helpers in the unnamed namespace. List hooks first turn the state's check context
 * into a tree and scan a file below it; pattern and map hooks build a path under the installation
 * root instead. The two reverse-name provider checks share the lookup result kept in the state, so
 * whichever runs first may do the DNS query for both.
 */
#include "engine/quorvane-spam-hooks.h"

#include <strings.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>

#include "blockmaps/lookup.h"
#include "common/qv_list_reader.h"
#include "common/quorvane-iprange.h"
#include "engine/quorvane-file.h"
#include "engine/qv_file_cache.h"
#include "engine/qv_list_index.h"
#include "engine/rule_client.h"
#include "library/hf_clibs.h"
#include "library/hf_fd.h"
#include "library/hf_file.h"
#include "library/hf_rfc.h"
#include "library/hf_root.h"
#include "library/tiny_rex.h"
#include "library/tiny_rex_storage.h"

namespace {

bool empty(const char *text) { return text == nullptr || *text == '\0'; }

// The level whose lists the state's checks read; false (EINVAL) when the state has none.
bool level_of(rule_site site, const smtp_state *state, qv_tree *tree) {
    // On false `*tree` is left unset, so callers must test the result before they use the tree.
    if (empty(state->config_dir)) {
        SITE_ERROR(site, "%s", strerror(EINVAL));
        return false;
    }
    *tree = smtp_state_tree(state);
    return true;
}

using list_scanner = bool (*)(const qv_tree *tree, const char *name, const char *value,
                              hf_entry_cmp cmp);

// `value` in the list `name` of the state's level.
bool in_level_list(rule_site site, const smtp_state *state, list_scanner scan, const char *name,
                   const char *value, hf_entry_cmp cmp) {
    qv_tree tree;
    // The order matters: the scan runs only once level_of has filled `tree`.
    return level_of(site, state, &tree) && scan(&tree, name, value, cmp);
}

// The hooks of slots 4, 5 and 13: a value that must be there, in a list of wildcard entries.
bool required_value_listed(rule_site site, smtp_state *state, const char *value,
                           const char *name) {
    // The hooks pass a null value when the state itself is null, so both cases end here with one
    // error line.
    if (state == nullptr || empty(value)) {
        SITE_ERROR(site, "%s", strerror(EINVAL));
        return false;
    }
    return in_level_list(site, state, __file_contains_line_in, name, value, __wildcardmatch);
}

// An IP in "<list>.lst" of the level, or for IPv4 in "<list>.range" of the same level.
bool ip_listed(const qv_tree *tree, const std::string &list, const char *ip) {
    // `list` comes without an extension because two files are derived from it: "ip_blacklist"
    // gives "ip_blacklist.lst" and "ip_blacklist.range". A hit in the text list saves reading the
    // ranges.
    if (__file_contains_line_in(tree, (list + ".lst").c_str(), ip, qv_equal_nocase)) return true;
    if (hf_is_ip(ip) != 2) return false;
    const std::string range = list + ".range";
    // When a copy is returned its answer is final, also when it records the file as not present;
    // only a null result leads to the direct read below.
    if (const qv_file_copy *copy = qv_level_file_copy(
            tree, range.c_str(), {QV_USER_RANGE_CAP, false}, ipr_open_for_lookup_at)) {
        return copy->present && ipr_bytes_contain_ip(copy->bytes, range.c_str(), ip);
    }
    // The descriptor of the level's directory closes itself on return, and a directory that cannot
    // be opened counts as not listed.
    hf_unique_fd dir = qv_tree_open_dir(tree);
    return dir && file_contains_ip_range_match_at(dir.get(), qv_tree_owner(tree), range.c_str(),
                                                  ip);
}

// The hooks of slots 10 and 11.
bool ip_hook(rule_site site, smtp_state *state, const char *list) {
    if (state == nullptr || empty(state->ip_addr)) {
        SITE_ERROR(site, "%s", strerror(EINVAL));
        return false;
    }
    qv_tree tree;
    return level_of(site, state, &tree) && ip_listed(&tree, list, state->ip_addr);
}

// The hooks of slots 14 and 15: the value at the administrator level, then at the state's.
template <typename Lookup>
bool auth_whitelisted(rule_site site, const smtp_state *state, const char *value,
                      Lookup listed) {
    // `value` is printed with %s, so callers must have ruled out null; both hooks do so before
    // they call.
    SITE_DEBUG(site, "checking for entry [%s] at global-level", value);
    // A hit at the administrator level ends the search, so the state's own level cannot undo it.
    if (listed(&QV_ADMIN_TREE)) return true;
    // A state without check context is no error here, unlike in level_of: the administrator's list
    // has already been searched and the answer is simply no.
    if (empty(state->config_dir)) return false;
    SITE_DEBUG(site, "checking for entry [%s] at user-level", value);
    const qv_tree tree = smtp_state_tree(state);
    return listed(&tree);
}

// The hooks of slots 1 to 3.
bool ptr_pattern_hook(rule_site site, smtp_state *state, const char *file) {
    if (state == nullptr) {
        SITE_ERROR(site, "%s", strerror(EINVAL));
        return false;
    }
    if (state->ptr_list == nullptr) return false;
    const std::string path = hf_root_path(std::string("/etc/quorvane/dynaregex/") + file);
    // Without the pattern file the answer is false before any name is looked at.
    if (!qv_cache_pattern_file_exists(path)) return false;
    return qv_every_ptr_name_matches(
        state, [&](const char *name) { return qv_cache_pattern_match(path, name); });
}

// A switch of the AUTH-stage checks in "/etc/quorvane/control/": on only when it holds 1.
bool switched_on(rule_site site, const char *name) {
    // The value must be exactly 1; a 0 or a 2 leaves the check off just the same.
    if (hf_file_to_int_in(&QV_ADMIN_TREE, (std::string("control/") + name).c_str()) == 1) {
        return true;
    }
    SITE_DEBUG(site, "rule disabled, skipping rule...");
    return false;
}

// The client's PTR names for slots 17 and 19, looked up now when no check of the request has.
bool ptr_names_known(rule_site site, smtp_state *state) {
    // Only the unknown state triggers a lookup. Each outcome is stored, a temporary failure too,
    // so a later check that finds it stored does not ask DNS again.
    if (state->rdns_resolves == RESOLVE_UNKNOWN) {
        const int rc = qv_lookup_client_ptr(state);
        // Result codes of the lookup: 0 is success, 2 and -2 are temporary failures, and any other
        // value is taken as the client having no reverse name.
        if (rc == 2 || rc == -2) {
            state->rdns_resolves = RESOLVE_TEMPFAIL;
            SITE_DEBUG(site, "DNS lookup failure - skipping");
            return false;
        }
        if (rc != 0) {
            state->rdns_resolves = RESOLVE_NO;
            SITE_DEBUG(site, "DNS NXDOMAIN. setting cache");
            return false;
        }
        state->rdns_resolves = RESOLVE_YES;
        SITE_DEBUG(site, "DNS lookup success. setting cache");
    }
    // Also reached when an earlier check stored the result. The test for names is needed besides
    // RESOLVE_YES because ptr_name_of_provider walks ptr_list without a null check of its own.
    if (state->rdns_resolves != RESOLVE_YES || !qv_has_ptr_names(state)) {
        SITE_DEBUG(site, "No PTR record to check, skipping rule...");
        return false;
    }
    return true;
}

// Lets a unique_ptr own the compiled expression, so it is freed on every return path, including a
// match in the middle of the loop.
struct trex_deleter {
    void operator()(TRex *exp) const { trex_destroy(exp); }
};

// True when a PTR name matches `before` + the escaped `domain` + "$", letter case ignored.
bool ptr_name_of_provider(const smtp_state *state, const char *before, const char *domain) {
    // Escaping makes the dots of the domain literal; unescaped, each would match any character. A
    // failure here or in the compilation below counts as no match.
    hf_unique_malloc<char> escaped(trex_escape(domain));
    if (escaped == nullptr) return false;
    const std::string pattern = std::string(before) + escaped.get() + "$";
    std::unique_ptr<TRex, trex_deleter> exp(trex_compile_ex(pattern.c_str(), 0));
    if (exp == nullptr) return false;
    for (char **name = state->ptr_list; *name != nullptr; ++name) {
        if (trex_match(exp.get(), *name)) return true;
    }
    return false;
}

// Slots 18 and 20: a public IPv4 client, the switch on, and the address in one of the maps.
bool block_map_hook(rule_site site, smtp_state *state, const char *control,
                    std::initializer_list<const char *> maps) {
    if (state == nullptr) {
        SITE_ERROR(site, "%s", strerror(EINVAL));
        return false;
    }
    uint32_t address = 0;
    // `address` holds a usable value only after qv_client_ipv4 has succeeded, which is why that
    // call comes last and the maps are read after it.
    if (!qv_public_client(site, state) || !switched_on(site, control) ||
        !qv_client_ipv4(site, state, &address)) {
        return false;
    }
    // The maps are tried in the order given and the first hit decides; one map that lists the
    // address is enough.
    for (const char *map : maps) {
        if (qv_cache_map_listed(hf_root_path(map).c_str(), address)) return true;
    }
    return false;
}

}  // namespace

bool dynaregex_hook(smtp_state *state) {
    return ptr_pattern_hook(RULE_SITE, state, "dyna.cregexes");
}

bool spamregex_hook(smtp_state *state) {
    return ptr_pattern_hook(RULE_SITE, state, "spam.cregexes");
}

bool confirmedregex_hook(smtp_state *state) {
    return ptr_pattern_hook(RULE_SITE, state, "confirmed.cregexes");
}

bool fromwhitelist_hook(smtp_state *state) {
    // The argument is evaluated before the helper can check the state, so the null test has to be
    // made here as well.
    return required_value_listed(RULE_SITE, state, state != nullptr ? state->mail_from : nullptr,
                                 "from_whitelist.lst");
}

bool fromblacklist_hook(smtp_state *state) {
    return required_value_listed(RULE_SITE, state, state != nullptr ? state->mail_from : nullptr,
                                 "from_blacklist.lst");
}

bool headerfromblacklist_hook(smtp_state *state) {
    if (state == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    const char *address = state->from_header_addr;
    // A null pointer must not reach %s, hence the substitute text; the empty test comes only after
    // this line.
    HF_LOG_INFO("in headerfromblacklist hook, operating on %s",
                address != nullptr ? address : "(null)");
    // A missing header address is an ordinary case with a debug line, whereas a missing mail_from
    // in the two hooks above is an error.
    if (empty(address)) {
        HF_LOG_DEBUG("Nothing to check as from header address is NULL or empty");
        return false;
    }
    return in_level_list(RULE_SITE, state, __file_contains_line_in, "from_blacklist.lst", address,
                         __wildcardmatch);
}

bool heloblacklist_hook(smtp_state *state) {
    if (state == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    // An empty HELO answers false silently, before the check context is looked at.
    return !empty(state->helo) && in_level_list(RULE_SITE, state, list_file_contains_line_in,
                                                "helo_blacklist.lst", state->helo,
                                                __wildcardmatch);
}

bool hostnameblacklist_hook(smtp_state *state) {
    if (state == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    // Guards the loop below, which needs a non-null list ending in a null pointer. A client
    // without names also returns before a missing check context could be reported.
    if (!qv_has_ptr_names(state)) return false;
    qv_tree tree;
    if (!level_of(RULE_SITE, state, &tree)) return false;
    // One listed name is enough here, while the pattern hooks of slots 1 to 3 need every name to
    // match.
    for (char **name = state->ptr_list; *name != nullptr; ++name) {
        if (**name != '\0' && list_file_contains_line_in(&tree, "hostname_blacklist.lst", *name,
                                                         __wildcardmatch)) {
            return true;
        }
    }
    return false;
}

bool ipwhitelist_hook(smtp_state *state) { return ip_hook(RULE_SITE, state, "ip_whitelist"); }

bool ipblacklist_hook(smtp_state *state) { return ip_hook(RULE_SITE, state, "ip_blacklist"); }

bool countryblacklist_hook(smtp_state *state) {
    if (state == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    return !empty(state->country) && in_level_list(RULE_SITE, state, __file_contains_line_in,
                                                   "country_blacklist.lst", state->country,
                                                   qv_equal_nocase);
}

bool towhitelist_hook(smtp_state *state) {
    return required_value_listed(RULE_SITE, state, state != nullptr ? state->rcpt_to : nullptr,
                                 "to_whitelist.lst");
}

bool ipauthwhitelist_hook(smtp_state *state) {
    if (state == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    const char *ip = state->ip_addr;
    if (empty(ip)) {
        HF_LOG_DEBUG("IP is empty or NULL-nothing to check");
        return false;
    }
    // The lambda may run twice, once for each level, and each run covers both the text list and
    // the range file of that level.
    return auth_whitelisted(RULE_SITE, state, ip, [&](const qv_tree *tree) {
        return ip_listed(tree, "ip_auth_whitelist", ip);
    });
}

bool userauthwhitelist_hook(smtp_state *state) {
    if (state == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    const char *user = state->auth_user;
    if (empty(user)) {
        HF_LOG_DEBUG("Authentication user is empty or NULL-nothing to check");
        return false;
    }
    return auth_whitelisted(RULE_SITE, state, user, [&](const qv_tree *tree) {
        return __file_contains_line_in(tree, "user_auth_whitelist.lst", user, __wildcardmatch);
    });
}

bool attachmentblacklist_hook(smtp_state *state) {
    if (state == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (state->attachments_list == nullptr) {
        HF_LOG_DEBUG("Nothing to check as attachments list is NULL or empty");
        return false;
    }
    qv_tree tree;
    if (!level_of(RULE_SITE, state, &tree)) return false;
    // Each named attachment causes its own scan of the list file until one matches, so the cost
    // grows with attachments times entries.
    for (const hf_list *entry = state->attachments_list; entry != nullptr; entry = entry->next) {
        const auto *name = static_cast<const char *>(entry->data);
        // Skipped here because __attachment_match would otherwise write an error line for every
        // list entry it is given with an empty name.
        if (empty(name)) continue;
        HF_LOG_DEBUG("Checking attachment extension blacklist for [%s]", name);
        if (__file_contains_line_in(&tree, "attachment_extensions_blacklist.lst", name,
                                    __attachment_match)) {
            return true;
        }
    }
    return false;
}

bool authamazon_hook(smtp_state *state) {
    if (state == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    const rule_site site = RULE_SITE;
    // The DNS lookup stands last, so clients that are not public and installations with the switch
    // off never cause one.
    if (!qv_public_client(site, state) || !switched_on(site, "block_auth_amazon") ||
        !ptr_names_known(site, state)) {
        return false;
    }
    // The prefix allows one optional digit: ".compute." and ".compute-1." fit it, ".compute-12."
    // does not.
    return ptr_name_of_provider(state, "\\.compute(\\-[0-9])?\\.", QV_AMAZON_COMPUTE_DOMAIN);
}

bool authazure_hook(smtp_state *state) {
    return block_map_hook(RULE_SITE, state, "block_auth_azure", {"/var/cache/qbl/44"});
}

bool authgoogle_hook(smtp_state *state) {
    if (state == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    const rule_site site = RULE_SITE;
    if (!switched_on(site, "block_auth_google") || !qv_public_client(site, state) ||
        !ptr_names_known(site, state)) {
        return false;
    }
    // The prefix wants four dotted groups of one to three digits at the start, then "bc":
    // "4.3.2.1.bc." fits. Only the digit count is tested, so a group of 999 passes too.
    return ptr_name_of_provider(state,
                                "^[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}\\.bc\\.",
                                QV_GOOGLE_COMPUTE_DOMAIN);
}

bool authtarn_hook(smtp_state *state) {
    return block_map_hook(RULE_SITE, state, "block_auth_tarn",
                          {"/var/cache/qbl/43", "/var/cache/qbl/45"});
}

// Follows the strcmp convention the list scanners expect, so 0 means a match; returning a plain
// true for a hit would invert the blacklist.
int __attachment_match(const char *entry, const char *name) {
    if (empty(entry) || empty(name)) {
        HF_LOG_ERRNO(EINVAL);
        return 1;
    }
    HF_LOG_DEBUG("Checking whether blacklist entry [%s] matches attachment extension [%s]", entry,
                 name);
    const size_t entry_length = strlen(entry);
    const size_t name_length = strlen(name);
    // Must precede the subtraction below: with entry "docx" and name "js", 2 - 4 would wrap around
    // in size_t and the pointer would leave the string.
    if (entry_length > name_length) return 1;
    // Compares only the tail of the name: for "report.pdf" (10) and "pdf" (3) it starts at offset
    // 7. With equal lengths the offset is 0 and the whole name is compared.
    return strcasecmp(name + name_length - entry_length, entry) == 0 ? 0 : 1;
}
