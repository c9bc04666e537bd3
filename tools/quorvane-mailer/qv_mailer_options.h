// The command line of quorvane-mailer: the template file (-f), its directory (-d, by default the
// installed templates in /etc/quorvane/email/template/) and the placeholder bindings (-b), given
// as pieces "key:value" separated by ';'. A key is the literal text replaced in the template; the
// value is everything after the key's first ':'.
//
// One process-wide record holds the result. parse_mailer_options releases what an earlier parse
// left there, registers mailer_options_cleanup to run at exit (once), and fills the record; the
// strings and the map belong to the record and are released by the cleanup.
//
// Untrusted input: the arguments. The usage goes to standard output for -h and after "Cannot find
// template"; the option parser's complaints and "Error parsing data bindings" go to standard
// error; other failures are logged. A failed parse gives false.
#pragma once

#include "library/hf_hashmap.h"

struct mailer_options {
    char *file;           // the template's file name (-f)
    char *directory;      // the template directory (-d, or the default)
    char *template_path;  // directory and file joined
    char *bind;           // the raw bindings (-b)
    hf_hashmap *bind_map; // key -> value copies; NULL without -b
};

extern mailer_options qv_mailer_opts;

bool parse_mailer_options(int argc, char **argv);
void mailer_options_cleanup();
