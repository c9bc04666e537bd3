#include "engine/rule_country_auth.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "common/hf_geoip.h"
#include "common/qv_list_reader.h"
#include "engine/br_acl.h"
#include "engine/br_cascading_acl.h"
#include "engine/quorvane-file.h"
#include "engine/qv_file_cache.h"
#include "engine/rule_support.h"
#include "library/hf_clibs.h"
#include "library/hf_fd.h"
#include "library/hf_file.h"
#include "library/hf_root.h"
#include "library/hf_safe.h"

namespace {

struct cacl_deleter {
    void operator()(br_cacl *cacl) const { br_cacl_destroy(cacl); }
};
using unique_cacl = std::unique_ptr<br_cacl, cacl_deleter>;

// The file `name` of the "control" directory of the level, opened for reading without following
// a link, as a regular file of the level's owner. Empty with errno ENOENT when it is missing or of
// another type; a link, hard link or wrong owner is reported.
hf_unique_fd open_control_file(const qv_tree &tree, const char *name) {
    const hf_unique_fd dir = qv_tree_open_dir(&tree, "control");
    if (!dir) return {};
    return hf_open_below_at(dir.get(), name, O_RDONLY, 0, qv_tree_owner(&tree), true);
}

// The access list of one level; NULL when it has none or it cannot be loaded. A hosting user's
// is read up to its cap (the rest is ignored, and said once).
br_acl *load_level(const qv_tree &tree, int level) {
    const std::string name = std::string("control/") + QV_COUNTRY_AUTH_ACL;
    const std::string shown = qv_tree_path(&tree, name.c_str());
    if (const qv_file_copy *copy =
            qv_level_file_copy(&tree, name.c_str(), {QV_USER_ACL_CAP, true})) {
        if (!copy->present) return nullptr;
        if (copy->capped) qv_report_capped(shown.c_str(), QV_USER_ACL_CAP);
        return br_acl_load_text(copy->bytes.data(), copy->bytes.size(), shown.c_str(),
                                BR_ACL_ALLOW, level, nullptr);
    }
    const hf_unique_fd fd = open_control_file(tree, QV_COUNTRY_AUTH_ACL);
    if (!fd) return nullptr;
    if (tree.home == nullptr) {
        return br_acl_load_fd(fd.get(), shown.c_str(), BR_ACL_ALLOW, level, nullptr);
    }
    std::string text;
    bool capped = false;
    if (!qv_read_capped(fd.get(), QV_USER_ACL_CAP, &text, &capped)) {
        HF_LOG_ERROR("Failed to get file contents [%s]: %s", shown.c_str(), strerror(errno));
        return nullptr;
    }
    if (capped) qv_report_capped(shown.c_str(), QV_USER_ACL_CAP);
    return br_acl_load_text(text.data(), text.size(), shown.c_str(), BR_ACL_ALLOW, level,
                            nullptr);
}

// The server's own country: nullopt when the administrator set none, "" when the file cannot be
// read or holds nothing but white space, else its trimmed content.
std::optional<std::string> default_server_country() {
    const std::string name = std::string("control/") + QV_DEFAULT_SERVER_COUNTRY;
    std::string code;
    if (const qv_file_copy *copy =
            qv_level_file_copy(&QV_ADMIN_TREE, name.c_str(), qv_admin_read_rule())) {
        if (!copy->present) return std::nullopt;
        code = copy->bytes;
    } else {
        const hf_unique_fd fd = open_control_file(QV_ADMIN_TREE, QV_DEFAULT_SERVER_COUNTRY);
        if (!fd) {
            if (errno == ENOENT) return std::nullopt;
            return std::string();
        }
        size_t length = 0;
        const hf_unique_malloc<char> content(hf_fd_get_contents_ex(fd.get(), &length));
        if (content == nullptr) return std::string();
        code.assign(content.get(), length);
    }
    const size_t first = code.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos) return std::string();
    code.erase(code.find_last_not_of(" \t\r\n\v\f") + 1);
    code.erase(0, first);
    return code;
}

// Makes the server's own country allowed in the list. False on a failure, which is logged.
bool allow_server_country(br_acl *acl, const std::string &code) {
    int defaulted = 0;
    const int action = br_acl_check_ex(acl, code.c_str(), &defaulted);
    if (action < 0) {
        HF_LOG_DEBUG("Failed to lookup default ip country against country auth ACL");
        return false;
    }
    if (action == BR_ACL_ALLOW) return true;
    if ((!defaulted && !br_acl_remove(acl, code.c_str(), BR_ACL_DENY)) ||
        !br_acl_add(acl, code.c_str(), BR_ACL_ALLOW, ACL_LEVEL_SYSTEM)) {
        HF_LOG_DEBUG("Failed to move default ip country from blocked to allowed list");
        return false;
    }
    return true;
}

}  // namespace

bool rule_country_auth(smtp_state *state) {
    if (state == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (state->country == nullptr && rule_has_text(state->ip_addr)) {
        const std::string database = hf_root_path(HF_GEOIP_DATABASE);
        state->country = hf_get_country_code(database.c_str(), state->ip_addr);
    }
    if (!rule_country_known(RULE_SITE, state->country)) return false;

    br_acl *domain = nullptr;
    if (state->config_dir != nullptr) {
        domain = load_level(smtp_state_tree(state), ACL_LEVEL_DOMAIN);
    }
    const unique_cacl cacl(br_cacl_collate(load_level(QV_ADMIN_TREE, ACL_LEVEL_SYSTEM), domain,
                                           nullptr, BR_ACL_ALLOW, ACL_LEVEL_DOMAIN, true));
    if (cacl == nullptr) {
        HF_LOG_DEBUG("Failed to load the country auth CACL");
        return false;
    }

    if (const std::optional<std::string> code = default_server_country()) {
        if (code->empty()) {
            HF_LOG_DEBUG("Failed to get contents of default ip country control file");
            return false;
        }
        if (!allow_server_country(cacl->acl, *code)) return false;
    }

    switch (br_acl_check_ex(cacl->acl, state->country, nullptr)) {
        case BR_ACL_DENY:
            return true;
        case BR_ACL_ALLOW:
            return false;
        default:
            HF_LOG_DEBUG("Failed to lookup the ip country against country auth CACL");
            return false;
    }
}
