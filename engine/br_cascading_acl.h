// Cascading access lists: the same ACL file read at up to three configuration levels (system,
// domain, user) and merged into one, in that order, so that a lower level can add denials but
// never lift one.
//
// Each level's file is loaded with the default action allow and the level's bit (1 system,
// 2 domain, 4 user); a missing or malformed file at one level leaves that level out and the
// others still count. When no level loaded, the result has no entries and the caller's default.
//
// Ownership: a `br_cacl` belongs to the caller and is released with `br_cacl_destroy`.
// `br_cacl_collate` takes over the per-level ACLs it is given and releases them whatever happens.
// A JSON node from `br_cacl_to_json` belongs to its parent, or to the caller without one.
//
// Untrusted input: the ACL files. `br_cacl_load` reads files by path, so it serves directories
// the caller trusts; a file in a hosting user's tree is opened by the caller without following
// links and loaded with `br_acl_load_fd`, and the levels are then joined with `br_cacl_collate`.
//
// Failures are error lines through the log calls and a NULL result; nothing built is left over.
#pragma once

#include <cstdint>

#include "engine/br_acl.h"
#include "library/hf_json.h"

// Bits of `br_cacl::loaded`.
constexpr uint8_t BR_CACL_LOADED_SYSTEM = 1;
constexpr uint8_t BR_CACL_LOADED_DOMAIN = 2;
constexpr uint8_t BR_CACL_LOADED_USER = 4;

struct br_cacl {
    br_acl *acl;     // the merged list
    uint8_t loaded;  // which levels' files loaded
};

br_cacl *br_cacl_create(int default_action, int default_level);
void br_cacl_destroy(br_cacl *cacl);
br_cacl *br_cacl_copy(const br_cacl *cacl);

// Loads `name` from each given directory (NULL: that level is not looked at) and merges the
// levels, simplifying after each merge when asked.
br_cacl *br_cacl_load(const char *name, const char *system_dir, const char *domain_dir,
                      const char *user_dir, int default_action, int default_level, bool simplify);
// Merges per-level ACLs already loaded (NULL: that level has no file) into a new cascading ACL
// of the given default; the three are released in every case.
br_cacl *br_cacl_collate(br_acl *system, br_acl *domain, br_acl *user, int default_action,
                         int default_level, bool simplify);

// The object node "meta" of the booleans "loaded_sys", "loaded_dom" and "loaded_usr"; with a
// parent, the ACL's "value" node and then "meta" are added to it.
hf_json_node *br_cacl_to_json(hf_json_node *parent, const br_cacl *cacl);
