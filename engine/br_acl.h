// Access lists: upper-cased keys (country codes in `country_auth.acl`) mapped to allow or deny,
// with a default action for every other key, each entry remembering the configuration levels it
// came from.
//
// File form: one entry per LF-ended line, "key:action" with both parts trimmed, the action
// "allow" or "deny" in any letter case, the key "*" setting the default action; a line holding
// '#' anywhere is a comment. A line without ':' (an empty one too) or with another action word
// fails the whole file, and so does an empty file; the line break that ends the last line starts
// no further entry, and a line that repeats an entry already read adds nothing. A file that names
// one key both ways puts it in both maps, and then allow wins.
//
// Ownership: every record returned (`br_acl_create`, `br_acl_copy`, the loaders) belongs to the
// caller and is released with `br_acl_destroy`; strings from `br_acl_to_string` are freed with
// free(); a JSON node from `br_acl_to_json` belongs to its parent, or to the caller without one.
// Level names are constants.
//
// Untrusted input: the content of an ACL file (a hosting user may write one) and the keys
// checked against it. The loaders read a file by path, from a descriptor the caller opened (so a
// file in a user's tree can be opened without following links first), or from text in memory.
//
// Failures are error lines through the log calls (bad arguments with the text for EINVAL,
// exhausted memory with the text for ENOMEM) and results: NULL, false or -1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "library/hf_hashmap.h"
#include "library/hf_json.h"

// Bits of the levels an entry came from.
enum acl_level : int {
    ACL_LEVEL_SYSTEM = 1,
    ACL_LEVEL_DOMAIN = 2,
    ACL_LEVEL_USER = 4,
};

// Actions: of an entry, of the default, and the results of a check.
constexpr int BR_ACL_DENY = 0;
constexpr int BR_ACL_ALLOW = 1;
constexpr int BR_ACL_UNSET = -1;

struct br_acl {
    hf_hashmap *allowed;  // upper-cased key -> level bits, an inline 8-byte value
    hf_hashmap *denied;
    int wildcard;        // default action: 1 allow, 0 deny, -1 unset
    int wildcard_level;  // level bits of the default action
};

// "(S)", "(D)", "(SD)", "(U)", "(SU)", "(DU)", "(SDU)"; "(?)" for any other value.
const char *br_acl_level_name(int level);

br_acl *br_acl_create(int default_action, int default_level);
void br_acl_destroy(br_acl *acl);
br_acl *br_acl_copy(const br_acl *acl);

// The ACL of the file at `path`. A path that is not an existing regular file gives NULL without
// a message and leaves *error at 0; a file that cannot be read or is malformed gives NULL with
// *error 1. `error` may be NULL.
br_acl *br_acl_load_file_ex(const char *path, int default_action, int level, int *error);
// br_acl_load_file_ex of "dir/name".
br_acl *br_acl_load_dir(const char *name, const char *dir, int default_action, int level);
// The same from an open descriptor, read from its current position; `name` stands for the file
// in messages. A descriptor that is not a regular file gives NULL without a message.
br_acl *br_acl_load_fd(int fd, const char *name, int default_action, int level, int *error);
// The same from `length` bytes of text.
br_acl *br_acl_load_text(const char *text, size_t length, const char *name, int default_action,
                         int level, int *error);

// 1 when the key is allowed, 0 when denied, else the default action, with *defaulted set to 1
// (it is set to 0 first; may be NULL). -1 on a bad argument.
int br_acl_check_ex(const br_acl *acl, const char *key, int *defaulted);
// The level bits stored for the key (allowed first, then denied), 0 when it is in neither, -1 on
// a bad argument.
int br_acl_check_level(const br_acl *acl, const char *key);

// Stores the key with action 1 (allow) or 0 (deny) at level 1 to 7; "*" sets the default. A key
// already in either map is refused.
bool br_acl_add(br_acl *acl, const char *key, int action, int level);
// Removes the key from `allowed` (map 1) or `denied` (map 0); false when it is not there.
bool br_acl_remove(br_acl *acl, const char *key, int map);
// Drops the entries that repeat the default action.
bool br_acl_simplify(br_acl *acl);
// Merges `source` into `target`: a denial of any level always ends up denied, an allow never
// lifts a denial, and a source defaulting to deny makes the target default to deny.
bool br_acl_merge(br_acl *target, const br_acl *source, bool simplify);

// The object node "value": "allowed" and "denied" (key: level bits), "wildcard_level" and "*".
hf_json_node *br_acl_to_json(hf_json_node *parent, const br_acl *acl);
// Every allowed key with ":allow", every denied key with ":deny", then the default as "*",
// joined by ", " (or LF), each item followed by its level name when asked; a new string in *out.
bool br_acl_to_string(const br_acl *acl, char **out, bool multiline, bool level_names);
// Writes the file form to `path` (replacing it whole) when `overwrite` is set or no regular file
// is there.
bool br_acl_save_file(const br_acl *acl, const char *path, bool overwrite);
// Prints allowed and denied keys side by side with their level names.
void br_acl_dump(FILE *out, const br_acl *acl);
