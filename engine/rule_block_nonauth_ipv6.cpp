/*
 * Decides from flags already set in the state; the address text itself is not parsed.
 */
#include "engine/rule_block_nonauth_ipv6.h"

#include <cerrno>
#include <cstring>

#include "library/hf_clibs.h"

bool rule_block_nonauth_ipv6(smtp_state *state) {
    if (state == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    // Only the pointer is tested, so an empty address string still goes on to the flags.
    if (state->ip_addr == nullptr) {
        HF_LOG_DEBUG("no IP address found. Can't run test");
        return false;
    }
    if (state->ipv6 && !state->mua && !state->localhost) {
        HF_LOG_DEBUG("non authentication ipv6 connection detected");
        return true;
    }
    return false;
}
