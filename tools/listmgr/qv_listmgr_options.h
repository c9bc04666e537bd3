// The command line of quorvane-listmgr: the option table (one level, one operation, one list)
// and its cross-checks.
//
// parse_listmgr_options fills the process-wide record `listmgr_opts`, zeroed beforehand. The
// option parser prints the usage on standard output and its complaints on standard error; the
// cross-checks write their message to standard error and then the usage to standard output. The
// strings of the record are owned by it and freed at exit; `file` points into the list table.
//
// Untrusted input: every argument. The home prefix is a path the caller names; the entries and
// comments are handed to the list and range editors, which validate them.
#pragma once

#include <cstdint>

enum listmgr_operation : uint32_t {
    LISTMGR_NONE = 0,
    LISTMGR_LIST = 1,
    LISTMGR_ADD = 2,
    LISTMGR_DELETE = 3,
    LISTMGR_CONVERT = 4,
};

// Kinds of list: what an entry on it does to a message.
enum listmgr_list_kind : uint32_t {
    LISTMGR_NEITHER = 0,
    LISTMGR_WHITELIST = 1,
    LISTMGR_BLACKLIST = 2,
};

struct listmgr_options {
    char *home;           // the level's directory: the prefix, "/" where needed, "quorvane"
    uint32_t operation;   // listmgr_operation
    uint32_t list_kind;   // listmgr_list_kind of the chosen list
    uint32_t list_id;     // 1-19, 0 for none
    const char *file;     // the list's file name, from the table
    char *add;            // the entry of -a
    char *delete_;        // the entry of -d (`delete` is a keyword)
    char *comment;        // the comment of -c (may be empty)
};

extern listmgr_options listmgr_opts;

struct listmgr_list {
    const char *long_name;
    char short_name;
    const char *file;
    uint32_t kind;
    const char *help;
};

inline constexpr uint32_t LISTMGR_LIST_COUNT = 19;
// Indexed by list id; entry 0 is the placeholder "Unknown List".
extern const listmgr_list listmgr_lists[LISTMGR_LIST_COUNT + 1];

// The IP range files (ids 5, 7 and 14).
bool listmgr_is_range_list(uint32_t list_id);
// The two DNS block-list name lists (ids 18 and 19).
bool listmgr_is_rbl_list(uint32_t list_id);

// Parses and cross-checks the command line into `listmgr_opts`; false after printing why (and
// after the help option).
bool parse_listmgr_options(int argc, char **argv);
