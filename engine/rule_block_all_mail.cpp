/*
 * Reads no field of the state; any non-null pointer is a hit.
 */
#include "engine/rule_block_all_mail.h"

#include <cerrno>
#include <cstring>

#include "library/hf_clibs.h"

bool rule_block_all_mail(smtp_state *state) {
    if (state == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    return true;
}
