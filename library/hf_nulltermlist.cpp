/*
 * Cuts a text at a separator character by scanning with strchr, and appends a heap copy of each
 * piece it keeps to a NULL-terminated array.
 */
#include "library/hf_nulltermlist.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "library/hf_clibs.h"

bool hf_lstsplode_ex(char ***array, const char *text, char separator, bool keep_empty) {
    if (array == nullptr || text == nullptr || separator == '\0') {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    // Empty text adds nothing, even with `keep_empty`. Otherwise "a,,b" split at ',' gives "a",
    // "", "b" with `keep_empty` and "a", "b" without.
    if (*text == '\0') return true;
    const char *start = text;
    for (;;) {
        const char *end = strchr(start, separator);
        const size_t length = end != nullptr ? static_cast<size_t>(end - start) : strlen(start);
        if (length > 0 || keep_empty) {
            char *field = strndup(start, length);
            if (field == nullptr) {
                HF_REPORT_ENOMEM();
                return false;
            }
            if (hf_lstcat(array, field) == nullptr) {
                free(field);
                HF_LOG_ERROR("Failed to append entry to list");
                return false;
            }
        }
        if (end == nullptr) return true;
        start = end + 1;
    }
}
