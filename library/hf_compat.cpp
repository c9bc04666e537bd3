#include "library/hf_compat.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "library/hf_clibs.h"

bool __getenv(const char *name, char **out) {
    if (name == nullptr || *name == '\0' || out == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    HF_LOG_DEBUG("Seeking variable %s", name);
    const char *value = getenv(name);
    if (value == nullptr) {
        HF_LOG_DEBUG("variable [%s] not found", name);
        return false;
    }
    char *copy = strdup(value);
    if (copy == nullptr) {
        HF_LOG_ERRNO(ENOMEM);
        return false;
    }
    HF_LOG_DEBUG("variable [%s] found [%s]", name, copy);
    free(*out);
    *out = copy;
    return true;
}
