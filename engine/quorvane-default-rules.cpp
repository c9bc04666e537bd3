/*
 * Splits a comma-separated set text into a list the caller owns, all or nothing.
 */
#include "engine/quorvane-default-rules.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "library/hf_clibs.h"

hf_list *qv_rule_set_list(const char *set) {
    if (set == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    hf_list *names = nullptr;
    if (!hf_list_from_string_by_char(&names, set, strlen(set), ',')) {
        // Names added before the failure are released too, so no partial set escapes.
        hf_destroy_list(&names, free);
        return nullptr;
    }
    return names;
}

hf_list *qv_default_rule_list() { return qv_rule_set_list(QV_DEFAULT_RULES); }
