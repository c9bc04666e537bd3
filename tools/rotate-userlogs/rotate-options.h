// The command line of quorvane-rotate-userlogs, read with the option parser (hf_opt.h): one -f
// per log name (required, in the order given) and -h for the usage.
//
// One process-wide record holds the names; parse_rotate_options registers rotate_options_cleanup
// to run at exit before it parses, and the names belong to the record. The arguments are
// untrusted: a log name becomes the last component of a path in a user's tree, so a name that
// is not one path component (empty, ".", "..", or holding '/') is refused. The usage goes to
// standard output for -h, complaints to standard error; a failed parse (or -h) gives false.
#pragma once

#include "library/hf_nulltermlist.h"

struct rotate_options {
    hf_nullterm_list<char> files;  // the log names, heap strings
};

extern rotate_options rotate_opts;

bool parse_rotate_options(int argc, char **argv);
void rotate_options_cleanup();
