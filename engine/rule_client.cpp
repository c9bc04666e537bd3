/*
 * Supplies the client checks and the cached reverse lookup that the rules build on. A PTR rule
 * goes through the client check, then rdns_resolves, and reaches the DNS only while that field is
 * RESOLVE_UNKNOWN; the outcome is written back for the next rule. Block-map rules take a separate
 * path that turns the address text into a number and tests it against a map.
 */
#include "engine/rule_client.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "engine/qv_file_cache.h"
#include "library/hf_clibs.h"
#include "library/hf_dns.h"
#include "library/hf_root.h"
#include "library/tiny_rex_storage.h"

// Leaves rdns_resolves alone, so the caller must set it from the result or the next rule will look
// up again.
int qv_lookup_client_ptr(smtp_state *state) {
    if (state == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return -2;
    }
    char **names = nullptr;
    const int rc = hf_lookup_reverse_dns(&names, state->ip_addr, rule_hook_table.dns_option, 0);
    if (rc == 0) {
        smtp_state_set_ptr_list(state, names);
    } else {
        // Names that are not handed to the state are released here, so both branches dispose of
        // the array.
        hf_dns_destroy_names(names);
    }
    return rc;
}

bool qv_has_ptr_names(const smtp_state *state) {
    return state != nullptr && state->ptr_list != nullptr && state->ptr_list[0] != nullptr;
}

// The state must not be null; callers check that first.
bool qv_ptr_client(rule_site site, const smtp_state *state) {
    if (state->ip_addr == nullptr || *state->ip_addr == '\0') {
        SITE_DEBUG(site, "no IP address found. Can't run test");
        return false;
    }
    if (state->routable == 0) {
        SITE_DEBUG(site, "IP address is not routable, skipping rule...");
        return false;
    }
    return true;
}

bool qv_ptr_prologue(rule_site site, smtp_state *state, ptr_without_names without_names) {
    if (!qv_ptr_client(site, state)) return false;
    switch (state->rdns_resolves) {
        case RESOLVE_YES:
            // YES alone does not prove that there are names: check_ip_reverse_dns sets it on any
            // result of 0 without looking at the list.
            if (qv_has_ptr_names(state)) return true;
            SITE_DEBUG(site, "cache shows DNS lookup error. Skipping test");
            return false;
        case RESOLVE_NO:
            SITE_DEBUG(site, "cache shows PTR is NXDOMAIN. Can't run test");
            return false;
        case RESOLVE_UNKNOWN:
            break;
        default:
            SITE_DEBUG(site, "cache shows PTR is temporarily unavailable");
            return false;
    }
    const int rc = qv_lookup_client_ptr(state);
    // Both results are final answers, so they are cached as NO; 2 and -2 fall through to TEMPFAIL.
    if (rc == 1 || rc == -1) {
        SITE_DEBUG(site, "DNS NXDOMAIN. setting cache");
        state->rdns_resolves = RESOLVE_NO;
        return false;
    }
    // With result 0 and an empty list, go_on caches YES and returns true, while the other two
    // modes cache TEMPFAIL and return false.
    if (rc == 0 && (qv_has_ptr_names(state) || without_names == ptr_without_names::go_on)) {
        SITE_DEBUG(site, "DNS lookup success. setting cache");
        state->rdns_resolves = RESOLVE_YES;
        return true;
    }
    state->rdns_resolves = RESOLVE_TEMPFAIL;
    if (rc == 0 && without_names == ptr_without_names::tempfail_misspelt) {
        SITE_DEBUG(site, "DNS lookupo failure - skipping");
    } else {
        SITE_DEBUG(site, "DNS lookup failure - skipping");
    }
    return false;
}

bool qv_ptr_hook_rule(rule_site site, smtp_state *state, ptr_without_names without_names,
                      rule_hook hook) {
    if (state == nullptr) {
        SITE_ERROR(site, "%s", strerror(EINVAL));
        return false;
    }
    // The order matters: the prologue fills ptr_list before the hook runs, and it runs, caching
    // its result, even when the slot is empty.
    return qv_ptr_prologue(site, state, without_names) && hook != nullptr && hook(state);
}

bool qv_every_ptr_name_matches(smtp_state *state,
                               const std::function<bool(const char *name)> &matches) {
    if (!qv_has_ptr_names(state)) return false;
    const std::string exempt = hf_root_path("/etc/quorvane/dynaregex/exempt.cregexes");
    for (char **name = state->ptr_list; *name != nullptr; ++name) {
        // The exempt patterns are consulted only for a name that `matches` accepted. With two
        // names where the first passes and the second is refused, rdns becomes the second and the
        // result is false.
        if (!matches(*name) || qv_cache_pattern_match(exempt, *name)) {
            state->rdns = *name;
            return false;
        }
    }
    return true;
}

bool qv_public_client(rule_site site, const smtp_state *state) {
    if (state->ip_addr == nullptr || *state->ip_addr == '\0') {
        SITE_DEBUG(site, "Nothing to check as the ip address is NULL or empty");
        return false;
    }
    if (state->ipv6 != 0) {
        SITE_DEBUG(site, "IP address is IPv6, skipping rule...");
        return false;
    }
    if (state->routable == 0) {
        SITE_DEBUG(site, "IP address is not routable, skipping rule...");
        return false;
    }
    return true;
}

bool qv_connection_map_listed(rule_site site, const smtp_state *state, const char *map) {
    if (state == nullptr || map == nullptr) {
        SITE_ERROR(site, "%s", strerror(EINVAL));
        return false;
    }
    if (state->ip_addr == nullptr || *state->ip_addr == '\0') {
        SITE_DEBUG(site, "Nothing to check as the ip address is NULL or empty");
        return false;
    }
    // The port is compared as text, so only the exact string "25" passes.
    if (state->port == nullptr || strcmp(state->port, "25") != 0) {
        SITE_DEBUG(site, "Not port 25, skipping rule...");
        return false;
    }
    // IPv6 and unroutable clients drop out before the conversion, so each gets its own debug line
    // rather than the conversion failure.
    uint32_t address = 0;
    if (!qv_public_client(site, state) || !qv_client_ipv4(site, state, &address)) return false;
    return qv_cache_map_listed(hf_root_path(map).c_str(), address);
}

bool qv_client_ipv4(rule_site site, const smtp_state *state, uint32_t *address) {
    in_addr ip{};
    if (state == nullptr || state->ip_addr == nullptr ||
        hf_inet_pton(AF_INET, state->ip_addr, &ip) != 1) {
        SITE_DEBUG(site,
                   "failed to convert ip address from string to numeric, skipping rule...");
        return false;
    }
    *address = ip.s_addr;
    return true;
}
