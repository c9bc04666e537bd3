#include "engine/quorvane-default-rules.h"

#include <cstdlib>

hf_list *qv_default_rule_list() {
    hf_list *names = nullptr;
    if (!hf_list_from_string_by_char(&names, QV_DEFAULT_RULES, sizeof QV_DEFAULT_RULES - 1, ',')) {
        hf_destroy_list(&names, free);
        return nullptr;
    }
    return names;
}
