/*
 * Turns a freshly generated binary UUID into a heap copy of its text.
 */
#include "common/uuid.h"

#include <uuid/uuid.h>

#include <cstdlib>
#include <cstring>

#include "library/hf_clibs.h"

char *uuid_v1() {
    uuid_t uuid;
    uuid_generate(uuid);
    // uuid_generate returns no status, so an all-zero result is taken as failure.
    if (uuid_is_null(uuid) != 0) {
        HF_LOG_ERROR("Failed to generate uuid");
        return nullptr;
    }
    char text[37] = {};
    uuid_unparse_lower(uuid, text);
    if (text[0] == '\0') {
        HF_LOG_ERROR("Failed to unparse uuid");
        return nullptr;
    }
    char *copy = strdup(text);
    if (copy == nullptr) HF_REPORT_ENOMEM();
    return copy;
}
