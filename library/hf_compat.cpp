/*
 * Looks up environment variables, either as a heap copy that replaces the caller's string or as a
 * number that can lower a limit.
 */
#include "library/hf_compat.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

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
    // The old string goes only after the copy succeeded; it must be null or come from malloc.
    free(*out);
    *out = copy;
    return true;
}

long long hf_limit_lowered_by_env(const char *name, long long limit) {
    const char *text = name != nullptr ? secure_getenv(name) : nullptr;
    if (text == nullptr) return limit;
    const std::string_view view(text);
    long long lower = 0;
    // With limit 600, "300" gives 300 and "900" gives 600; "30s" stops before the end of the text,
    // so 600 stays.
    const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), lower);
    if (error != std::errc() || end != view.data() + view.size() || lower <= 0) return limit;
    return lower < limit ? lower : limit;
}
