/*
 * Completes a session state in place and turns a list of strings into a JSON array. The state is
 * filled in a fixed order: sender, address kind, reverse names, level. The reverse lookup depends
 * on the routable flag set just before it, and a false return can leave earlier changes in the
 * state.
 */
#include "client/quorvane-replay.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine/hfspamrule.h"
#include "library/hf_clibs.h"
#include "library/hf_dns.h"
#include "library/hf_rfc.h"

namespace {

bool is_bounce_sender(const char *from) {
    // The literal text "(null)", in any letter case, counts as no sender.
    return from == nullptr || *from == '\0' || strcasecmp(from, "(null)") == 0;
}

// The client's reverse names into the state; false when the answer held no name.
bool look_up_reverse_names(smtp_state *state) {
    char **names = nullptr;
    const int rc =
        hf_lookup_reverse_dns(&names, state->ip_addr, rule_hook_table.dns_option, 0);
    if (rc == 0) {
        if (names == nullptr || names[0] == nullptr) {
            hf_dns_destroy_names(names);
            HF_LOG_ERROR("Reverse lookup of [%s] answered without a name", state->ip_addr);
            return false;
        }
        // Stored first, because rdns is read back from ptr_list and must not be freed on its own.
        smtp_state_set_ptr_list(state, names);
        state->rdns = state->ptr_list[0];
        state->rdns_resolves = RESOLVE_YES;
        return true;
    }
    hf_dns_destroy_names(names);
    // A failed lookup is a result, not an error: rc 2 or -2 gives RESOLVE_TEMPFAIL, another
    // nonzero rc such as 1 gives RESOLVE_NO, and processing goes on.
    state->rdns_resolves = rc == 2 || rc == -2 ? RESOLVE_TEMPFAIL : RESOLVE_NO;
    return true;
}

}  // namespace

bool __process_state(smtp_state *state) {
    if (state == nullptr || state->ip_addr == nullptr || *state->ip_addr == '\0') {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (is_bounce_sender(state->mail_from)) {
        // Copied before the old sender is freed, so a failed strdup leaves mail_from intact.
        char *bounce = strdup("bounce message");
        if (bounce == nullptr) {
            HF_REPORT_ENOMEM();
            return false;
        }
        free(state->mail_from);
        state->mail_from = bounce;
        state->ndr = 1;
    }
    state->localhost = hf_is_localhost(state->ip_addr) ? 1 : 0;
    state->ipv6 = hf_is_ipv6(state->ip_addr) ? 1 : 0;
    state->routable = hf_is_unroutable_ip(state->ip_addr) ? 0 : 1;
    if (state->routable != 0 && state->rdns_resolves == RESOLVE_UNKNOWN && state->rdns == nullptr &&
        !look_up_reverse_names(state)) {
        return false;
    }
    if (!smtp_state_set_level(state, nullptr, 0)) {
        HF_REPORT_ENOMEM();
        return false;
    }
    return true;
}

bool add_hits_array(const char *name, const hf_list *list, hf_json_node *parent) {
    // Built without a parent, so a failure halfway can free the array alone.
    hf_json_node *array = hf_json_create_node_array_ex(nullptr, name, nullptr);
    if (array == nullptr) return false;
    for (const hf_list *entry = list; entry != nullptr; entry = entry->next) {
        if (hf_json_create_node_string_ex(array, nullptr, static_cast<const char *>(entry->data)) ==
            nullptr) {
            hf_json_destroy_node(array);
            return false;
        }
    }
    if (!hf_json_add_node(parent, array)) {
        hf_json_destroy_node(array);
        return false;
    }
    return true;
}
