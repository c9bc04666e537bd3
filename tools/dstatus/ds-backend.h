// The command line of quorvane-dstatus, its usage text and the standard-error log sink.
//
// load_options reads the options "h:a:d:q:rD" with the system's getopt into a new
// dstatus_options record that the caller frees with dstatus_options_destroy. Every complaint
// about the command line goes to standard error, followed by the usage text; such a command line
// ends the program with status 0 (callers tell it apart only by that text). The arguments are
// untrusted: the domain must pass hf_valid_domain and is lower-cased; the home is kept as given
// (the operations check it where they need it).
#pragma once

#include <cstdint>

enum : uint8_t {
    DS_OP_NONE = 0,
    DS_OP_ADD = 1,          // -a
    DS_OP_DELETE = 2,       // -d
    DS_OP_QUERY = 3,        // -q
    DS_OP_REMOVE_HOME = 4,  // -r
    DS_OP_DUMP = 5,         // -D
};

struct dstatus_options {
    char *home;         // the first non-empty -h, or NULL
    char *domain;       // the first non-empty -a, -d or -q, lower-cased; or NULL
    uint8_t operation;  // DS_OP_*
};

// What load_options made of the command line.
enum class dstatus_parse {
    ok,      // *options holds the record
    usage,   // a command-line error: complaint and usage printed; the program ends with 0
    failed,  // no argument vector or no memory (logged, or printed): the program ends with 1
};

dstatus_parse load_options(int argc, char **argv, dstatus_options **options);
void dstatus_options_destroy(dstatus_options *options);

// Writes the usage text to standard error.
void dstatus_usage();
