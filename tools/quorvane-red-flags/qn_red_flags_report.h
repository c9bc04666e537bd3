// The red-flags report: its command line, the run of every collector, and the two forms of the
// result (a list for people, one JSON object for the control panel), written to standard output
// or to the panel's file "/etc/quorvane/control/red_flags_data".
//
// The panel's file is replaced whole (temporary file beside it, then rename) with mode 0644; the
// control directory is reached without following links, so a link planted there by the service
// account is replaced, never written through.
//
// Texts in the record come from outside (command output, file lines, DNS names): the JSON writer
// escapes them and the list form prints control characters as '?'.
//
// Ownership: convert_red_flags_to_json returns a new tree the caller destroys with
// hf_json_destroy_node. Failures are logged once and reported as false or NULL; option errors
// are printed for the user.
#pragma once

#include <cstdint>
#include <cstdio>

#include "library/hf_json.h"
#include "tools/quorvane-red-flags/qn_red_flags.h"

// Where the report goes and in which form.
enum red_flags_mode : uint8_t { RED_FLAGS_MODE_NONE = 0, RED_FLAGS_MODE_PRINT = 1, RED_FLAGS_MODE_FILE = 2 };
enum red_flags_format : uint8_t {
    RED_FLAGS_FORMAT_NONE = 0,
    RED_FLAGS_FORMAT_LIST = 1,
    RED_FLAGS_FORMAT_JSON = 2,
};

struct red_flags_options {
    uint8_t mode;    // red_flags_mode
    uint8_t format;  // red_flags_format
};

// Parses the command line into `options` (zero-filled first) and checks that one mode and one
// format were chosen. False after any failure, the help option included; the usage and the
// messages have then been printed.
bool parse_red_flags_options(red_flags_options *options, int argc, char **argv);

// The collectors in the order the report runs them, ended by NULL.
extern void (*const red_flag_collectors[])(red_flags *);
// Runs every collector on the record.
void retrieve_red_flags(red_flags *flags);

// The list form.
void dump_red_flags(FILE *out, const red_flags *flags);
// The JSON form: one object of up to 35 members.
hf_json_node *convert_red_flags_to_json(const red_flags *flags);

// Writes the report in the chosen form to standard output or to the panel's file; false when it
// could not be written.
bool write_red_flags(const red_flags *flags, const red_flags_options &options);
