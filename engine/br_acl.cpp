/*
 * Keeps allow and deny decisions in two hash maps from upper-cased key to level bits, plus a
 * default for keys in neither. The path, directory and descriptor loaders all end in
 * `br_acl_load_text`, the one parser, which builds a record or destroys it at the first malformed
 * line. Lookups ask the allowed map before the denied one, while a merge lets denials win, so the
 * two treat a key that stands in both maps differently. Changes are made in place, and a merge
 * that fails half way leaves the target partly changed. The saved text is the form the parser
 * reads, and it carries no levels.
 */
#include "engine/br_acl.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "library/hf_clibs.h"
#include "library/hf_fd.h"
#include "library/hf_file.h"
#include "library/hf_safe.h"

namespace {

// Storing, lookup and removal by callers' keys all go through this folding, so "us" and "US" meet
// in one entry. A new entry point that skips it would miss stored keys.
std::string upper(std::string_view key) {
    std::string out(key);
    // The cast matters for bytes above 127: where char is signed they would be negative, and
    // `toupper` is undefined for negative values other than EOF.
    for (char &c : out) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return out;
}

// Narrows the view without copying, so the result points into the caller's text and must not
// outlive it. Text of nothing but white space comes back empty.
std::string_view trim(std::string_view text) {
    while (!text.empty() && isspace(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isspace(static_cast<unsigned char>(text.back()))) {
        text.remove_suffix(1);
    }
    return text;
}

// The sizes are compared first because `strncasecmp` looks at no more than `word.size()`
// characters: without that test "allowed" would pass as "allow".
bool same_word(std::string_view text, std::string_view word) {
    return text.size() == word.size() && strncasecmp(text.data(), word.data(), word.size()) == 0;
}

// The level bits a pair holds inline.
int64_t level_of(const hash_pair_t *pair) {
    int64_t level = 0;
    // Copies the bytes of the `value` member itself instead of following it as a pointer. This
    // holds only for maps filled with 8-byte inline integers, as both maps of a record are.
    memcpy(&level, &pair->value, sizeof level);
    return level;
}

// The pairs of a map in insertion order.
std::vector<const hash_pair_t *> pairs_of(const hf_hashmap *map) {
    // The pointers are collected before the caller's loop starts, so a loop body that removes a
    // pair does not have to read `next` from it afterwards.
    std::vector<const hash_pair_t *> pairs;
    for (const hash_pair_t *p = map->first; p != nullptr; p = p->next) pairs.push_back(p);
    return pairs;
}

bool contains(const hf_hashmap *map, const char *key) { return hf_map_fetch(map, key, nullptr); }

// ORs `bits` into the level of a key already in `map`.
bool add_bits(hf_hashmap *map, const char *key, int64_t bits) {
    int64_t level = 0;
    // A key that is absent makes the fetch fail and nothing is written. Bits are only added: an
    // entry at level 1 that receives 4 ends at 5, shown as "(SU)".
    return hf_map_fetch_int64(map, key, &level) && hf_map_update_int64(map, key, level | bits);
}

const char *action_word(int action) { return action == BR_ACL_ALLOW ? "allow" : "deny"; }

// The member `name` of `node`: an object of the map's keys and their level bits.
bool add_levels(hf_json_node *node, const char *name, const hf_hashmap *map) {
    // Nothing is cleaned up here on failure; `br_acl_to_json` destroys the whole of `node` when
    // this returns false.
    hf_json_node *members = hf_json_create_node_object_ex(node, name, nullptr);
    if (members == nullptr) return false;
    for (const hash_pair_t *pair : pairs_of(map)) {
        if (hf_json_create_node_int64_ex(members, pair->key, level_of(pair)) == nullptr) {
            return false;
        }
    }
    return true;
}

// Shared exit of the loaders for input that exists but cannot be used. `acl` may be NULL, when
// reading or allocation failed before there was a record.
br_acl *fail_load(br_acl *acl, int *error) {
    br_acl_destroy(acl);
    if (error != nullptr) *error = 1;
    return nullptr;
}

}  // namespace

const char *br_acl_level_name(int level) {
    // The table is indexed by the bit mask itself, so its order is fixed by the bit values: system
    // 1 plus user 4 is 5, which picks "(SU)". Index 0 serves for every value outside 1 to 7.
    static constexpr const char *kNames[] = {"(?)", "(S)", "(D)", "(SD)",
                                             "(U)", "(SU)", "(DU)", "(SDU)"};
    return level >= 1 && level <= 7 ? kNames[level] : kNames[0];
}

br_acl *br_acl_create(int default_action, int default_level) {
    // Zeroed memory leaves both map pointers NULL, which lets `br_acl_destroy` release a record
    // whose second map could not be created.
    br_acl *acl = static_cast<br_acl *>(calloc(1, sizeof(br_acl)));
    if (acl == nullptr) {
        HF_REPORT_ENOMEM();
        return nullptr;
    }
    acl->allowed = hf_map_create(0, 0);
    acl->denied = hf_map_create(0, 0);
    if (acl->allowed == nullptr || acl->denied == nullptr) {
        HF_REPORT_ENOMEM();
        br_acl_destroy(acl);
        return nullptr;
    }
    acl->wildcard = default_action;
    acl->wildcard_level = default_level;
    return acl;
}

void br_acl_destroy(br_acl *acl) {
    if (acl == nullptr) return;
    // Either map can be NULL when a create or a copy stopped half way.
    if (acl->allowed != nullptr) hf_map_destroy(acl->allowed);
    if (acl->denied != nullptr) hf_map_destroy(acl->denied);
    free(acl);
}

br_acl *br_acl_copy(const br_acl *acl) {
    if (acl == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    br_acl *copy = static_cast<br_acl *>(calloc(1, sizeof(br_acl)));
    if (copy == nullptr) {
        HF_LOG_ERROR("Failed to create empty acl for copy");
        return nullptr;
    }
    copy->wildcard = acl->wildcard;
    copy->wildcard_level = acl->wildcard_level;
    // The copy needs maps of its own: `br_acl_destroy` frees the maps of each record, so shared
    // ones would be freed twice.
    copy->allowed = hf_map_copy_ex(acl->allowed, 0, 0);
    if (copy->allowed == nullptr) {
        HF_LOG_ERROR("Failed to create hashamp copy of allowed list");
        br_acl_destroy(copy);
        return nullptr;
    }
    copy->denied = hf_map_copy_ex(acl->denied, 0, 0);
    if (copy->denied == nullptr) {
        HF_LOG_ERROR("Failed to create hashamp copy of denied list");
        br_acl_destroy(copy);
        return nullptr;
    }
    return copy;
}

br_acl *br_acl_load_text(const char *text, size_t length, const char *name, int default_action,
                         int level, int *error) {
    if ((text == nullptr && length > 0) || name == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    if (error != nullptr) *error = 0;
    // The default starts as unset and is settled only after the last line, since a "*" entry may
    // stand anywhere in the text.
    br_acl *acl = br_acl_create(BR_ACL_UNSET, level);
    if (acl == nullptr) return fail_load(acl, error);
    const std::string_view all(text != nullptr ? text : "", length);
    bool wildcard_seen = false;
    // Every line is judged by itself; the line break after the last line starts no new one.
    size_t pos = 0;
    // The test stands at the end so that empty text is still judged as one empty line, which has
    // no ':' and therefore fails the load.
    do {
        const size_t lf = all.find('\n', pos);
        const size_t end = lf == std::string_view::npos ? all.size() : lf;
        const std::string_view line = all.substr(pos, end - pos);
        // Moves past the LF, or one past the end when the last line has none. "US:deny" is 7 bytes
        // and "US:deny" with its LF is 8; both leave `pos` at 8, and the loop ends after one line.
        pos = end + 1;
        // Comes before the syntax checks, so a comment line needs no ':' and may hold any bytes.
        if (line.find('#') != std::string_view::npos) continue;
        // Keys are stored as C strings: a NUL would cut one short, and the entry would change on
        // its way through the file.
        if (line.find('\0') != std::string_view::npos) {
            HF_LOG_ERROR("Invalid syntax in control files: [%s]\n", name);
            return fail_load(acl, error);
        }
        // The first ':' divides the line. A second one stays in the action, which then matches
        // neither word and fails the load.
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            HF_LOG_ERROR("Invalid syntax in control files: [%s]\n", name);
            return fail_load(acl, error);
        }
        // Trimming also drops a CR before the LF, so "us : Allow" from a file with CRLF line ends
        // gives the key "us" and the action "Allow".
        const std::string key(trim(line.substr(0, colon)));
        const std::string action(trim(line.substr(colon + 1)));
        int value = BR_ACL_UNSET;
        if (same_word(action, "allow")) {
            value = BR_ACL_ALLOW;
        } else if (same_word(action, "deny")) {
            value = BR_ACL_DENY;
        } else {
            HF_LOG_ERROR("Invalid entry in ACL control file [%s]: [%s:%s]", name, key.c_str(),
                         action.c_str());
            return fail_load(acl, error);
        }
        // Unlike a repeated key, a repeated "*" replaces what was read before: "*:allow" followed
        // by "*:deny" leaves the default at deny.
        if (key == "*") {
            acl->wildcard = value;
            acl->wildcard_level = level;
            wildcard_seen = true;
            continue;
        }
        const std::string upper_key = upper(key);
        // Only the map of this line's action is looked at below, so a key listed both ways is not
        // noticed here and enters both maps.
        hf_hashmap *map = value == BR_ACL_ALLOW ? acl->allowed : acl->denied;
        // A line that repeats an entry adds nothing.
        if (contains(map, upper_key.c_str())) continue;
        if (!hf_map_store_int64(map, upper_key.c_str(), level)) return fail_load(acl, error);
    } while (pos < all.size());
    // `default_action` applies only when the text had no "*" entry. The level is that of the load
    // in either case.
    if (!wildcard_seen) {
        acl->wildcard = default_action;
        acl->wildcard_level = level;
    }
    return acl;
}

br_acl *br_acl_load_fd(int fd, const char *name, int default_action, int level, int *error) {
    if (fd < 0 || name == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    if (error != nullptr) *error = 0;
    struct stat st {};
    // Checked before reading because a read from a pipe or a device could block. *error stays 0,
    // so the caller can tell this from a file that is broken.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    size_t length = 0;
    hf_unique_malloc<char> text(hf_fd_get_contents_ex(fd, &length));
    // From here on the file is known to be a regular one, so a failed read counts as an error and
    // sets *error to 1.
    if (text == nullptr) return fail_load(nullptr, error);
    return br_acl_load_text(text.get(), length, name, default_action, level, error);
}

br_acl *br_acl_load_file_ex(const char *path, int default_action, int level, int *error) {
    if (path == nullptr || *path == '\0') {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    if (error != nullptr) *error = 0;
    // A missing file is a normal case for an optional list: no message, and *error stays 0.
    if (!hf_file_exists_ex(path, HF_FTYPE_REG)) return nullptr;
    size_t length = 0;
    hf_unique_malloc<char> text(hf_file_get_contents_ex(path, &length));
    if (text == nullptr) return fail_load(nullptr, error);
    return br_acl_load_text(text.get(), length, path, default_action, level, error);
}

br_acl *br_acl_load_dir(const char *name, const char *dir, int default_action, int level) {
    if (name == nullptr || dir == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    const std::string path = std::string(dir) + "/" + name;
    // No error pointer is passed on, so NULL stands for an absent file as well as for a malformed
    // one.
    return br_acl_load_file_ex(path.c_str(), default_action, level, nullptr);
}

int br_acl_check_ex(const br_acl *acl, const char *key, int *defaulted) {
    if (defaulted != nullptr) *defaulted = 0;
    if (acl == nullptr || key == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return -1;
    }
    const std::string upper_key = upper(key);
    if (contains(acl->allowed, upper_key.c_str())) return BR_ACL_ALLOW;
    if (contains(acl->denied, upper_key.c_str())) return BR_ACL_DENY;
    if (defaulted != nullptr) *defaulted = 1;
    // The default may itself be -1, the same number as the result for a bad argument. `defaulted`
    // tells them apart: 1 for an unset default, 0 for a bad argument.
    return acl->wildcard;
}

int br_acl_check_level(const br_acl *acl, const char *key) {
    if (acl == nullptr || key == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return -1;
    }
    const std::string upper_key = upper(key);
    int64_t level = 0;
    if (hf_map_fetch_int64(acl->allowed, upper_key.c_str(), &level) ||
        hf_map_fetch_int64(acl->denied, upper_key.c_str(), &level)) {
        return static_cast<int>(level);
    }
    // The level of the default is not consulted, so a key decided by the default gives 0 and not
    // `wildcard_level`.
    return 0;
}

bool br_acl_add(br_acl *acl, const char *key, int action, int level) {
    // The level must be a non-empty mix of the three bits, 1 to 7, so that each entry added here
    // has a level name.
    if (acl == nullptr || key == nullptr || (action != BR_ACL_ALLOW && action != BR_ACL_DENY) ||
        level < 1 || level > 7) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    // "*" never becomes a map entry. It overwrites the previous default without a check for a
    // conflict, unlike the keys below.
    if (strcmp(key, "*") == 0) {
        acl->wildcard = action;
        acl->wildcard_level = level;
        return true;
    }
    const std::string upper_key = upper(key);
    hf_hashmap *target = action == BR_ACL_ALLOW ? acl->allowed : acl->denied;
    const hf_hashmap *other = action == BR_ACL_ALLOW ? acl->denied : acl->allowed;
    const char *target_name = action == BR_ACL_ALLOW ? "ALLOW" : "DENY";
    const char *other_name = action == BR_ACL_ALLOW ? "DENY" : "ALLOW";
    // Keeps a key from standing in both maps. To turn an allow into a denial, the caller removes
    // the key first and then adds it.
    if (contains(other, upper_key.c_str())) {
        HF_LOG_ERROR("Cannot add key [%s] to %s because it already exists in %s", upper_key.c_str(),
                     target_name, other_name);
        return false;
    }
    if (!hf_map_store_int64(target, upper_key.c_str(), level)) {
        HF_LOG_ERROR("Failed to store [%s] in target %s acl", upper_key.c_str(), target_name);
        return false;
    }
    return true;
}

bool br_acl_remove(br_acl *acl, const char *key, int map) {
    if (acl == nullptr || key == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    const std::string upper_key = upper(key);
    // Any value of `map` other than `BR_ACL_ALLOW` selects the denied keys. "*" has no special
    // meaning here, so the default cannot be removed.
    if (!hf_map_remove(map == BR_ACL_ALLOW ? acl->allowed : acl->denied, upper_key.c_str())) {
        HF_LOG_ERROR("Failed to remove [%s] from acl", upper_key.c_str());
        return false;
    }
    return true;
}

bool br_acl_simplify(br_acl *acl) {
    if (acl == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    // With an allow default the allowed keys change no answer, and likewise the denied keys under
    // a deny default. Clearing them does lose their level bits, so `br_acl_check_level` then gives
    // 0 for them. An unset default repeats nothing and leaves both maps alone.
    hf_hashmap *repeats = acl->wildcard == BR_ACL_ALLOW  ? acl->allowed
                          : acl->wildcard == BR_ACL_DENY ? acl->denied
                                                         : nullptr;
    if (repeats != nullptr && !hf_map_clear(repeats)) {
        HF_LOG_ERROR("Failed to create empty map for acl simplification");
        return false;
    }
    return true;
}

// Works in a fixed order: denials, allows, default, then simplification. The denials go first so
// that the allows are checked against a target that already holds them; a key the source lists
// both ways therefore ends up denied. Keys from the source are used as stored, already
// upper-cased.
bool br_acl_merge(br_acl *target, const br_acl *source, bool simplify) {
    if (target == nullptr || source == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    // A denial of any level ends up in the target's denied keys.
    for (const hash_pair_t *pair : pairs_of(source->denied)) {
        const char *key = pair->key;
        const int64_t bits = level_of(pair);
        // The check also answers deny when only the default says so, hence the second test: bits
        // can be added only to a key that is really listed.
        if (br_acl_check_ex(target, key, nullptr) == BR_ACL_DENY && contains(target->denied, key)) {
            if (!add_bits(target->denied, key, bits)) {
                HF_LOG_ERROR("Failed to update [%s] in target denied list", key);
                return false;
            }
            continue;
        }
        // The allow and its level bits go away together. A target that allows US at 1, merged with
        // a source that denies US at 4, ends with US denied at 4, not 5.
        if (contains(target->allowed, key) && !hf_map_remove(target->allowed, key)) {
            HF_LOG_ERROR("Failed to remove [%s] from target allow list for merge", key);
            return false;
        }
        if (!hf_map_store_int64(target->denied, key, bits)) {
            HF_LOG_ERROR("Failed to add key [%s] to DENY", key);
            return false;
        }
    }
    // An allow is added or widened, but never lifts a denial.
    for (const hash_pair_t *pair : pairs_of(source->allowed)) {
        const char *key = pair->key;
        const int64_t bits = level_of(pair);
        const int answer = br_acl_check_ex(target, key, nullptr);
        // The answer may come from the default, so under a target that denies by default an allow
        // for an unlisted key is skipped too.
        if (answer == BR_ACL_DENY) continue;
        // An allow that comes only from the default has no entry to widen; such a key goes on to
        // the store below and gets its own entry.
        if (answer == BR_ACL_ALLOW && contains(target->allowed, key)) {
            if (!add_bits(target->allowed, key, bits)) {
                HF_LOG_ERROR("Failed to update [%s] in target allowed list", key);
                return false;
            }
            continue;
        }
        if (!hf_map_store_int64(target->allowed, key, bits)) {
            HF_LOG_ERROR("Failed to add key [%s] to ALLOW", key);
            return false;
        }
    }
    if (source->wildcard == BR_ACL_DENY) {
        // When both sides deny by default, only keys allowed by both stay allowed. With US and DE
        // allowed in the target and only DE in the source, US is removed and DE stays.
        if (target->wildcard == BR_ACL_DENY) {
            for (const hash_pair_t *pair : pairs_of(target->allowed)) {
                if (contains(source->allowed, pair->key)) continue;
                // The copy keeps the name usable in the error line whatever the removal does to
                // the pair.
                const std::string key = pair->key;
                if (!hf_map_remove(target->allowed, key.c_str())) {
                    HF_LOG_ERROR("Failed to remove [%s] from target allow list", key.c_str());
                    return false;
                }
            }
        }
        target->wildcard = BR_ACL_DENY;
        // The source's level replaces the old one here; the bits are not combined as they are for
        // keys.
        target->wildcard_level = source->wildcard_level;
    }
    // Must follow the change of the default, which decides which of the two maps is cleared.
    if (simplify && !br_acl_simplify(target)) {
        HF_LOG_ERROR("Failed to simplify target list");
        return false;
    }
    return true;
}

hf_json_node *br_acl_to_json(hf_json_node *parent, const br_acl *acl) {
    if (acl == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    // Built without a parent and attached only when complete, so a failure on the way leaves the
    // parent as it was.
    hf_json_node *node = hf_json_create_node_object_ex(nullptr, "value", nullptr);
    bool built = node != nullptr && add_levels(node, "allowed", acl->allowed) &&
                 add_levels(node, "denied", acl->denied) &&
                 hf_json_create_node_int_ex(node, "wildcard_level", acl->wildcard_level) != nullptr;
    // An unset default is logged but does not fail the call: the node is returned without a "*"
    // member.
    if (built && acl->wildcard != BR_ACL_ALLOW && acl->wildcard != BR_ACL_DENY) {
        HF_LOG_ERROR("Detected invalid wildcard: %d\n", acl->wildcard);
    } else if (built) {
        built = hf_json_create_node_string_ex(node, "*", action_word(acl->wildcard)) != nullptr;
    }
    if (!built) {
        HF_LOG_ERROR("Could not create json node from acl");
        hf_json_destroy_node(node);
        return nullptr;
    }
    if (parent != nullptr && !hf_json_add_node(parent, node)) {
        HF_LOG_ERROR("Error appending new node to parent node");
        hf_json_destroy_node(node);
        return nullptr;
    }
    return node;
}

bool br_acl_to_string(const br_acl *acl, char **out, bool multiline, bool level_names) {
    if (acl == nullptr || out == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    std::vector<std::string> items;
    for (const auto &[map, suffix] : {std::pair{acl->allowed, ":allow"}, {acl->denied, ":deny"}}) {
        for (const hash_pair_t *pair : pairs_of(map)) {
            std::string item = std::string(pair->key) + suffix;
            if (level_names) item += br_acl_level_name(static_cast<int>(level_of(pair)));
            items.push_back(std::move(item));
        }
    }
    // With an unset default this stays empty but is still added as an item, so the text then ends
    // with a separator: "US:allow" and an LF in the multiline form.
    std::string wildcard;
    if (acl->wildcard == BR_ACL_ALLOW || acl->wildcard == BR_ACL_DENY) {
        wildcard = std::string("*:") + action_word(acl->wildcard);
        if (level_names) wildcard += br_acl_level_name(acl->wildcard_level);
    }
    items.push_back(std::move(wildcard));
    std::string text;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) text += multiline ? "\n" : ", ";
        text += items[i];
    }
    // The caller releases the string with free(), so it has to come from malloc. *out is written
    // only on success.
    char *copy = strdup(text.c_str());
    if (copy == nullptr) {
        HF_REPORT_ENOMEM();
        return false;
    }
    *out = copy;
    return true;
}

bool br_acl_save_file(const br_acl *acl, const char *path, bool overwrite) {
    if (acl == nullptr || path == nullptr || *path == '\0') {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    // Declining to replace an existing file gives false without a message.
    if (!overwrite && hf_file_exists_ex(path, HF_FTYPE_REG)) return false;
    char *raw = nullptr;
    // Level names are left out because the parser accepts only the bare words: "allow(S)" would
    // fail the whole file. Reloaded entries all take the level given to the loader.
    if (!br_acl_to_string(acl, &raw, true, false)) {
        HF_LOG_ERROR("Failed to convert acl to multiline string");
        return false;
    }
    hf_unique_malloc<char> text(raw);
    // Loaders read without a lock, so the file is replaced whole, keeping the mode it had.
    struct stat st {};
    mode_t mode = 0;
    if (stat(path, &st) == 0 && S_ISREG(st.st_mode)) {
        mode = st.st_mode & 07777;
    } else {
        // A new file gets the usual creation mode; a umask of 022, for instance, gives 0644.
        mode = 0666 & ~hf_current_umask();
    }
    if (!hf_replace_file(path, text.get(), strlen(text.get()), mode)) {
        HF_LOG_ERROR("Failed to open file [%s]: [%s]", path, strerror(errno));
        return false;
    }
    return true;
}

void br_acl_dump(FILE *out, const br_acl *acl) {
    if (out == nullptr || acl == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return;
    }
    struct cell {
        std::string key;
        const char *level;
    };
    std::vector<cell> columns[2];
    for (int c = 0; c < 2; ++c) {
        for (const hash_pair_t *pair : pairs_of(c == 0 ? acl->allowed : acl->denied)) {
            columns[c].push_back({pair->key, br_acl_level_name(static_cast<int>(level_of(pair)))});
        }
    }
    // Taken before the default is added. That is enough, because the default joins a column only
    // when it is shorter than the other one.
    const size_t rows = std::max(columns[0].size(), columns[1].size());
    // The default stands below the keys of its column; when both columns are the same length it
    // gets a last row of its own.
    bool own_row = false;
    if (acl->wildcard == BR_ACL_ALLOW || acl->wildcard == BR_ACL_DENY) {
        std::vector<cell> &column = columns[acl->wildcard == BR_ACL_ALLOW ? 0 : 1];
        // Also true when the default's column is the longer one: 3 allowed keys, 1 denied and an
        // allow default compare 3 with 3, so "*" is printed after the loop. With a deny default it
        // would take the second row of the denied column.
        own_row = column.size() == rows;
        if (!own_row) column.push_back({"*", br_acl_level_name(acl->wildcard_level)});
    }
    fprintf(out, "    [ALLOW]              [DENY]\n");
    const auto at = [&](int c, size_t row) {
        // A row past the end of the shorter column prints as blanks, which keeps the other column
        // in place.
        return row < columns[c].size() ? columns[c][row] : cell{"", ""};
    };
    for (size_t row = 0; row < rows; ++row) {
        const cell allowed = at(0, row);
        const cell denied = at(1, row);
        // The numbers are minimum widths with the text right-aligned; a key of more than 8
        // characters is printed whole and pushes the rest of its row to the right.
        fprintf(out, "  %*s%*s%*s%*s\n", 8, allowed.key.c_str(), 3, allowed.level, 18,
                denied.key.c_str(), 3, denied.level);
    }
    if (own_row) {
        const char *level = br_acl_level_name(acl->wildcard_level);
        const bool allow = acl->wildcard == BR_ACL_ALLOW;
        fprintf(out, "  %*s%*s%*s%*s\n", 8, allow ? "*" : "", 3, allow ? level : "", 12,
                allow ? "" : "*", 3, allow ? "" : level);
    }
}
