/*
 * Cuts the domain out of an address and has the shared list scanner compare it with the listed
 * lines through same_domain.
 */
#include "common/is_local_domain.h"

#include <strings.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/common_libs.h"
#include "library/hf_clibs.h"
#include "library/hf_root.h"

namespace {

int same_domain(const char *line, const char *domain) { return strcasecmp(line, domain); }

}  // namespace

bool is_local_domain(const char *address) {
    if (address == nullptr || *address == '\0') {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    const char *at = strchr(address, '@');
    // For "user@" at[1] is the terminator, so no empty domain is looked up; "a@b@c" is looked up
    // as "b@c".
    if (at == nullptr || at[1] == '\0') return false;
    const std::string dir = hf_root_path(QV_LOCAL_DOMAINS_DIR);
    return qv_file_contains_line(dir.c_str(), QV_LOCAL_DOMAINS_FILE, at + 1, same_domain);
}
