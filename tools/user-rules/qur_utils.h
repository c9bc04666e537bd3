// The hosting users quorvane-user-rules visits: the distinct home directories of the domain
// protection database, and the paths of their rule settings.
//
// load_home_directories walks the database read-only under its readers' lock and hands back a
// new hf_list of heap copies of the homes (each string with its NUL, in the order a cursor first
// meets them; homes are compared whole), which the caller frees with hf_destroy_list(&list,
// free). The stored homes are untrusted text; failures are logged and give false.
#pragma once

struct hf_list;

bool load_home_directories(const char *path, hf_list **list);
// home + suffix as a new heap string, or NULL (logged).
char *build_user_rules_dir_path(const char *home, const char *suffix);
