/*
 * Combines up to three access lists, from system, domain and user, into one and remembers which of
 * them were present. Loading reads the same file name from each directory and hands the results to
 * `br_cacl_collate`, which merges them in that order into a fresh record holding the caller's
 * default. How conflicts are settled is left to `br_acl_merge`. The combined record owns its inner
 * list, and both are released together.
 */
#include "engine/br_cascading_acl.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

#include "library/hf_clibs.h"

namespace {

// The record comes from calloc and owns two maps, so the default `delete` of a unique_ptr would be
// wrong for it.
struct acl_deleter {
    void operator()(br_acl *acl) const { br_acl_destroy(acl); }
};
using unique_acl = std::unique_ptr<br_acl, acl_deleter>;

struct cacl_deleter {
    void operator()(br_cacl *cacl) const { br_cacl_destroy(cacl); }
};
using unique_cacl = std::unique_ptr<br_cacl, cacl_deleter>;

}  // namespace

br_cacl *br_cacl_create(int default_action, int default_level) {
    br_cacl *cacl = static_cast<br_cacl *>(calloc(1, sizeof(br_cacl)));
    if (cacl == nullptr) {
        HF_REPORT_ENOMEM();
        return nullptr;
    }
    cacl->acl = br_acl_create(default_action, default_level);
    if (cacl->acl == nullptr) {
        // Only the outer record exists at this point, so there is no inner list to destroy.
        free(cacl);
        return nullptr;
    }
    return cacl;
}

void br_cacl_destroy(br_cacl *cacl) {
    if (cacl == nullptr) return;
    br_acl_destroy(cacl->acl);
    free(cacl);
}

br_cacl *br_cacl_copy(const br_cacl *cacl) {
    if (cacl == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    br_cacl *copy = static_cast<br_cacl *>(calloc(1, sizeof(br_cacl)));
    if (copy == nullptr) {
        HF_REPORT_ENOMEM();
        return nullptr;
    }
    copy->acl = br_acl_copy(cacl->acl);
    if (copy->acl == nullptr) {
        HF_LOG_ERROR("Failed to copy acl object inside cacl object");
        free(copy);
        return nullptr;
    }
    // Without this the zeroed copy would report that no level was loaded.
    copy->loaded = cacl->loaded;
    return copy;
}

// Takes over all three lists, any of which may be NULL. They are destroyed on every way out,
// failures included, so the caller must not use or free them afterwards.
br_cacl *br_cacl_collate(br_acl *system, br_acl *domain, br_acl *user, int default_action,
                         int default_level, bool simplify) {
    struct level {
        unique_acl acl;
        uint8_t bit;
        const char *error;
    };
    // Wrapped before the first possible return, so that even a failed create below releases the
    // lists.
    const level levels[] = {
        {unique_acl(system), BR_CACL_LOADED_SYSTEM, "Error collating system cacl"},
        {unique_acl(domain), BR_CACL_LOADED_DOMAIN, "Error collating domain cacl"},
        {unique_acl(user), BR_CACL_LOADED_USER, "Error collating user cacl"},
    };
    unique_cacl cacl(br_cacl_create(default_action, default_level));
    if (cacl == nullptr) {
        HF_LOG_ERROR("Failed to create default cacl object");
        return nullptr;
    }
    for (const level &l : levels) {
        if (l.acl == nullptr) continue;
        // A NULL list is skipped and leaves its bit clear: with no domain list, only the system
        // and user bits are set.
        cacl->loaded |= l.bit;
        // `simplify` acts after each merge and not once at the end, so the next level meets a
        // target that is already reduced.
        if (!br_acl_merge(cacl->acl, l.acl.get(), simplify)) {
            HF_LOG_ERROR("%s", l.error);
            return nullptr;
        }
    }
    return cacl.release();
}

br_cacl *br_cacl_load(const char *name, const char *system_dir, const char *domain_dir,
                      const char *user_dir, int default_action, int default_level, bool simplify) {
    if (name == nullptr || *name == '\0') {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    const auto load = [name](const char *dir, int level) -> br_acl * {
        // A file without a "*" line counts as allowing by default, and the merge takes over only a
        // deny default. The caller's `default_action` therefore stands unless some file says
        // "*:deny".
        return dir != nullptr ? br_acl_load_dir(name, dir, BR_ACL_ALLOW, level) : nullptr;
    };
    return br_cacl_collate(load(system_dir, ACL_LEVEL_SYSTEM), load(domain_dir, ACL_LEVEL_DOMAIN),
                           load(user_dir, ACL_LEVEL_USER), default_action, default_level,
                           simplify);
}

// Returns the "meta" node, not the list. The list itself is written only when there is a parent,
// as a "value" node placed before "meta".
hf_json_node *br_cacl_to_json(hf_json_node *parent, const br_cacl *cacl) {
    if (cacl == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    hf_json_node *meta = hf_json_create_node_object_ex(nullptr, "meta", nullptr);
    bool built = meta != nullptr;
    for (const auto &[name, bit] : {std::pair{"loaded_sys", BR_CACL_LOADED_SYSTEM},
                                    {"loaded_dom", BR_CACL_LOADED_DOMAIN},
                                    {"loaded_usr", BR_CACL_LOADED_USER}}) {
        // After the first failure the remaining members are not attempted, and the node is dropped
        // below.
        built = built && hf_json_create_node_bool_ex(meta, name, (cacl->loaded & bit) != 0);
    }
    if (!built) {
        hf_json_destroy_node(meta);
        return nullptr;
    }
    if (parent != nullptr) {
        if (br_acl_to_json(parent, cacl->acl) == nullptr) {
            hf_json_destroy_node(meta);
            return nullptr;
        }
        if (!hf_json_add_node(parent, meta)) {
            HF_LOG_ERROR("Error appending new node to parent node");
            hf_json_destroy_node(meta);
            return nullptr;
        }
    }
    return meta;
}
