/*
 * Turns a session's client address and a zone into one DNS A query and scans the answers for a
 * block-list code. The hit test gets its query name from the name builder, owns that string from
 * then on and frees it as soon as the query returns. Both entry points check the address
 * themselves, so neither relies on the other having been called first.
 */
#include "engine/rbl_host_lookup.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "engine/hfspamrule.h"
#include "library/hf_clibs.h"
#include "library/hf_dns.h"
#include "library/hf_list.h"
#include "library/hf_stringutils.h"

namespace {

bool has_ip(const smtp_state *state) {
    return state != nullptr && state->ip_addr != nullptr && *state->ip_addr != '\0';
}

// The zone without one final dot; empty when nothing is left.
std::string_view bare_zone(const char *zone) {
    // The view points into the caller's zone string and lives no longer than it. Just one dot
    // goes: "bl.example.." keeps its first, and "." becomes empty, which the caller refuses.
    std::string_view bare = zone != nullptr ? zone : "";
    if (!bare.empty() && bare.back() == '.') bare.remove_suffix(1);
    return bare;
}

}  // namespace

char *quorvane_rbl_host(const smtp_state *state, const char *zone) {
    if (!has_ip(state)) {
        HF_LOG_ERROR("Provided state does not have a valid IP address");
        return nullptr;
    }
    const std::string_view bare = bare_zone(zone);
    if (bare.empty()) {
        HF_LOG_ERROR("Provided RBL list is not valid");
        return nullptr;
    }
    unsigned char octets[4];
    if (inet_pton(AF_INET, state->ip_addr, octets) != 1) {
        HF_LOG_ERROR("Failed to parse ip address for octets");
        return nullptr;
    }
    char *name = nullptr;
    if (hf_asprintf(&name, "%u.%u.%u.%u.%.*s.", octets[3], octets[2], octets[1], octets[0],
                    static_cast<int>(bare.size()), bare.data()) < 0) {
        HF_LOG_ERROR("Failed generating rbl lookup string");
        return nullptr;
    }
    return name;
}

bool is_rbl_hit(const smtp_state *state, const char *zone) {
    if (!has_ip(state) || zone == nullptr || *zone == '\0') {
        HF_LOG_ERROR("Provided state does not have a valid IP address");
        return false;
    }
    char *name = quorvane_rbl_host(state, zone);
    if (name == nullptr || *name == '\0') {
        free(name);
        HF_LOG_ERROR("Failure generating RBL host string");
        return false;
    }
    hf_list *answers = nullptr;
    const int rc = hf_fetch_A(name, rule_hook_table.dns_option, &answers);
    free(name);
    bool listed = false;
    if (rc == 0) {
        // A failed query skips the scan and leaves the result false; otherwise the first matching
        // answer ends it.
        for (const hf_list *entry = answers; entry != nullptr && !listed; entry = entry->next) {
            const char *address = static_cast<const char *>(entry->data);
            listed = address != nullptr && strncmp(address, "127.0.0.", 8) == 0;
        }
    }
    // Runs after a failed query too, so the list pointer has to start out null.
    hf_destroy_list(&answers, free);
    return listed;
}
