/*
 * Turns the command line into one filled record that the rest of the program reads. A static table
 * gives every list its switch, file name and kind, and the option table is built from it, so a
 * list's index there is also the id its switch stores. Parsing runs in a fixed order: clear the
 * record, let the option library fill it, cross-check the combination, then derive the operation,
 * file, kind and level directory. The cross-checks depend on that order, because they read the
 * record before anything is derived.
 */
#include "tools/listmgr/qv_listmgr_options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "library/hf_opt.h"

// Shared by the parser, the cross-checks and the main program. A null string means the option was
// not given, which differs from an empty comment.
listmgr_options listmgr_opts;

// Position is meaning here: the range and RBL tests below compare fixed ids, so inserting or
// reordering a row means updating them too. For example, 'I' is row 5 and its file is
// "ip_whitelist.range". Short names share one option table with h, l, a, d, c, C and H, so a new
// row needs a letter outside those as well.
const listmgr_list listmgr_lists[LISTMGR_LIST_COUNT + 1] = {
    {"Unknown List", 0, nullptr, LISTMGR_NEITHER, nullptr},
    {"user_exempt", 'u', "to_whitelist.lst", LISTMGR_WHITELIST,
     "The user exemption list (when recipient matches, no checking done)"},
    {"from_wl", 'f', "from_whitelist.lst", LISTMGR_WHITELIST,
     "The from whitelist (when sender matches, no checking done)"},
    {"from_bl", 'k', "from_blacklist.lst", LISTMGR_BLACKLIST,
     "The from blacklist (when sender matches, message is rejected)"},
    {"ip_wl", 'i', "ip_whitelist.lst", LISTMGR_WHITELIST,
     "The ip whitelist (when sending server IP matches, no checking done)"},
    {"ip_range_wl", 'I', "ip_whitelist.range", LISTMGR_WHITELIST,
     "The ip range whitelist (when sending server IP is within range, no checking done)"},
    {"ip_bl", 'b', "ip_blacklist.lst", LISTMGR_BLACKLIST,
     "The ip blacklist (when sending server IP matches, message is rejected)"},
    {"ip_range_bl", 'B', "ip_blacklist.range", LISTMGR_BLACKLIST,
     "The ip range blacklist (when sending server IP is within range, message is rejected)"},
    {"hostname_bl", 'O', "hostname_blacklist.lst", LISTMGR_BLACKLIST,
     "The hostname blacklist (when PTR record contains text, message is rejected)"},
    {"helo_bl", 'e', "helo_blacklist.lst", LISTMGR_BLACKLIST,
     "The HELO blacklist (when HELO contains text, message is rejected)"},
    {"country_bl", 'g', "country_blacklist.lst", LISTMGR_BLACKLIST,
     "The country blacklist (when country of sending server IP matches, message is rejected)"},
    {"subject_header_bl", 's', "subject_header_blacklist.lst", LISTMGR_BLACKLIST,
     "The subject header blacklist (when subject header contains text, message is rejected)"},
    {"attachment_ext_bl", 'y', "attachment_extensions_blacklist.lst", LISTMGR_BLACKLIST,
     "The attachment extensions blacklist (when attachment filename ends with extension, "
     "message is rejected)"},
    {"ip_auth_wl", 'z', "ip_auth_whitelist.lst", LISTMGR_WHITELIST,
     "The ip authentication whitelist (when authenticating server IP matches, no "
     "authentication checks are done)"},
    {"ip_range_auth_wl", 'Z', "ip_auth_whitelist.range", LISTMGR_WHITELIST,
     "The ip range authentication whitelist (when authenticating server IP is within range, "
     "no authentication checks are done)"},
    {"user_auth_wl", 'x', "user_auth_whitelist.lst", LISTMGR_WHITELIST,
     "The user authentication whitelist (when authentication user matches, no authentication "
     "checks are done)"},
    {"ip_rl_exempt", 'r', "rl_whitelist.lst", LISTMGR_WHITELIST,
     "The inbound ratelimiter exemption list (when sending server IP matches, no rate limiting "
     "done)"},
    {"user_rl_exempt", 'o', "ra_whitelist.lst", LISTMGR_WHITELIST,
     "The outbound ratelimiter exemption list (when authenticated user matches, no rate "
     "limiting done)"},
    {"rbl_available", 'R', "rbl.available", LISTMGR_NEITHER, "The available RBL list"},
    {"rbl_enabled", 'E', "rbl.enabled", LISTMGR_NEITHER, "The enabled RBL list"},
};

bool listmgr_is_range_list(uint32_t list_id) {
    return list_id == 5 || list_id == 7 || list_id == 14;
}

bool listmgr_is_rbl_list(uint32_t list_id) { return list_id == 18 || list_id == 19; }

namespace {

// Lets the unique_ptr in the parse function release the option table on every return path.
struct opts_deleter {
    void operator()(hf_opts *opts) const { hf_opts_destroy(opts); }
};

// Serves both as the reset before a parse and as the exit handler. Zeroing the record afterwards
// leaves null pointers, so running it again frees nothing twice. The file member is left alone
// because it points into the static table.
void free_listmgr_options() {
    free(listmgr_opts.home);
    free(listmgr_opts.add);
    free(listmgr_opts.delete_);
    free(listmgr_opts.comment);
    listmgr_opts = {};
}

// The && chain stops at the first registration that fails, and the result then stays false to the
// end. -l and -C store straight into the operation member, while -a and -d only store their text.
bool build_table(hf_opts *opts) {
    bool ok = hf_opts_add_heading(opts, "\n    Required Arguments") &&
              hf_opts_add(opts, "home", 'h', "The home path prefix to the list file",
                          HF_OPT_STRING | HF_OPT_REQUIRED, listmgr_options, home) &&
              hf_opts_add_heading(opts, "\n    Select Operation") &&
              hf_opts_add(opts, "list", 'l', "List all entries in the list file",
                          HF_OPT_SWITCH_VALUE(LISTMGR_LIST), listmgr_options, operation) &&
              hf_opts_add(opts, "add", 'a', "Add a new entry to the list file",
                          HF_OPT_STRING | HF_OPT_NOT_EMPTY, listmgr_options, add) &&
              hf_opts_add(opts, "delete", 'd', "Delete an entry from the list file",
                          HF_OPT_STRING | HF_OPT_NOT_EMPTY, listmgr_options, delete_) &&
              hf_opts_add(opts, "comment", 'c',
                          "Add a comment to an entry in the list file, use in combination with "
                          "-a or -d",
                          HF_OPT_STRING, listmgr_options, comment) &&
              hf_opts_add(opts, "convert", 'C', "Convert file format of ip range list files",
                          HF_OPT_SWITCH_VALUE(LISTMGR_CONVERT), listmgr_options, operation) &&
              hf_opts_add_heading(opts, "\n    Select List");
    // Starts at 1 to skip the placeholder row; id 0 is kept to mean that no list switch was given.
    for (uint32_t id = 1; ok && id <= LISTMGR_LIST_COUNT; ++id) {
        const listmgr_list &list = listmgr_lists[id];
        ok = hf_opts_add(opts, list.long_name, list.short_name, list.help,
                         HF_OPT_SWITCH_VALUE(id), listmgr_options, list_id);
    }
    return ok && hf_opts_add_heading(opts, "\n    Miscellaneous Arguments") &&
           __hf_opts_add(opts, "help", 'H', "Prints this usage", HF_OPT_HELP, 0);
}

// The level's directory: the prefix, a '/' unless it ends in one, then "quorvane".
bool complete_home() {
    // "/home/u" becomes "/home/u/quorvane", "/etc/" becomes "/etc/quorvane", and an empty prefix
    // becomes "/quorvane". The main program cuts exactly this suffix off again to recover the
    // prefix, so the two must change together.
    std::string home = listmgr_opts.home != nullptr ? listmgr_opts.home : "";
    if (home.empty() || home.back() != '/') home += '/';
    home += "quorvane";
    // Copied with strdup because the record's strings are released with free. The old string is
    // dropped only once the copy exists, so a failure leaves the record still owning a valid
    // pointer.
    char *completed = strdup(home.c_str());
    if (completed == nullptr) return false;
    free(listmgr_opts.home);
    listmgr_opts.home = completed;
    return true;
}

// The first cross-check that fails, or NULL.
const char *cross_check() {
    listmgr_options &o = listmgr_opts;
    // At this point the operation member is nonzero only for -l or -C, so each way of choosing an
    // operation counts once. "-a x -l" gives 1 + 0 + 1 = 2 and is refused, as is a line with none
    // of them.
    const int operations = (o.add != nullptr) + (o.delete_ != nullptr) + (o.operation != 0);
    if (operations != 1) return "Must specify exactly one operation\n";
    // An add or delete still has LISTMGR_NONE here, so this catches a comment given with -l or -C.
    if (o.operation != LISTMGR_NONE && o.comment != nullptr) {
        return "Cannot specify comment without add or delete operation\n";
    }
    // Id 0 is no range list either, so -C without a list switch gets this message rather than the
    // one about a missing list.
    if (o.operation == LISTMGR_CONVERT && !listmgr_is_range_list(o.list_id)) {
        return "Can only specify convert operation on ip range list files\n";
    }
    if (o.comment != nullptr && o.list_id == 0) return "Must specify a list file to operate on\n";
    if (o.comment != nullptr && listmgr_is_rbl_list(o.list_id)) {
        return "Cannot specify comment on RBL list files\n";
    }
    if (o.list_id == 0) return "Must specify a list file to operate on\n";
    return nullptr;
}

}  // namespace

bool parse_listmgr_options(int argc, char **argv) {
    static bool registered = false;
    if (!registered) {
        // Registered before any string is stored, so early failures are cleaned up at exit too.
        // The flag keeps repeated calls from adding the handler again, and a failed registration
        // is retried on the next call.
        registered = atexit(free_listmgr_options) == 0;
    }
    free_listmgr_options();
    std::unique_ptr<hf_opts, opts_deleter> opts(hf_opts_create(nullptr, nullptr));
    if (!opts || !build_table(opts.get())) return false;
    if (!hf_opts_getopt_ex(opts.get(), &listmgr_opts, nullptr, argc, argv)) return false;
    if (const char *complaint = cross_check()) {
        fputs(complaint, stderr);
        hf_opts_usage(opts.get(), argc > 0 && argv[0] != nullptr ? argv[0] : "", stdout);
        return false;
    }
    // Must follow the cross-check: set earlier, a lone -a would count as two operations and its
    // comment would be rejected.
    if (listmgr_opts.add != nullptr) listmgr_opts.operation = LISTMGR_ADD;
    if (listmgr_opts.delete_ != nullptr) listmgr_opts.operation = LISTMGR_DELETE;
    // The cross-check has refused id 0, so the placeholder row with its null file name is never
    // picked.
    listmgr_opts.file = listmgr_lists[listmgr_opts.list_id].file;
    listmgr_opts.list_kind = listmgr_lists[listmgr_opts.list_id].kind;
    return complete_home();
}
