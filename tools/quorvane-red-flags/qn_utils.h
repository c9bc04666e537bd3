// The helpers of the red-flag collectors: finding and running outside programs, reading the
// first line or all lines of a file, cutting columns out of a line, one DNS probe through the
// system resolver, and building the report's lists and JSON arrays.
//
// Outside programs are looked up only in the fixed PATH below the installation root and run from
// an argument vector (never through a shell); what they print is untrusted text that the callers
// check before use. Files of the product's own directories (/etc/quorvane, /var/log/quorvane),
// which the service account can write, are opened without following a symbolic link in any
// component and only when they are regular files with one link owned by root or the service
// account; a planted link, FIFO or foreign file is refused with one error line.
//
// Ownership: returned strings are malloc'd and freed by the caller; lists hold malloc'd strings
// and are released with hf_destroy_list and free. Failures are logged once (bad arguments with
// the text for EINVAL) and reported as NULL, false or -1.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "library/hf_fd.h"
#include "library/hf_json.h"
#include "library/hf_list.h"

// The search path of every outside program the collectors run, and the PATH the report sets.
inline constexpr const char QN_FIXED_PATH[] = "/usr/local/bin:/usr/bin:/usr/local/sbin:/usr/sbin";

// The executable `name` in the first directory of QN_FIXED_PATH (below the installation root)
// that holds one; "" when none does, which skips the check that needs it.
std::string find_program(const char *name);

// Runs argv (argv[0] an absolute path, NULL-terminated) and returns a copy of the first line it
// printed, with its newline, at most 1023 characters; NULL when it printed nothing, could not run
// or did not exit with 0.
char *get_stdout_from_command(const char *const argv[]);
// Runs argv as above and stores in `output` the first `limit` bytes it printed; false when it
// could not run or did not exit with 0.
bool get_output_from_command(const char *const argv[], size_t limit, std::string &output);

// A copy of the first line of the file at `path` (a system file, such as one below /sys), cut
// at 511 characters, without its line end; NULL when it is missing, empty or not a regular file.
char *__get_first_line_in_file(const char *path);
// The first line of an open file as above.
char *__get_first_line_in_fd(int fd);

// Opens `name` (a relative path) below the product directory `dir` (a fixed absolute path such as
// "/etc/quorvane", taken below the installation root) for reading, as the header describes. An
// empty owner when it is missing (silently) or refused (logged).
hf_unique_fd open_product_file(const char *dir, const char *name);
// Reads the lines of such a file into *lines: split at "\n", each trimmed, empty lines included
// (an empty file gives NULL). False when the file is missing, refused or unreadable.
bool __get_lines_in_file(const char *dir, const char *name, hf_list **lines);

// A trimmed copy of the 0-based column `n` of a line (columns are runs of non-blank text); NULL
// when the line has fewer columns.
char *__get_column_in_line(const char *line, int n);
// A copy of the text before the second blank of a log line; NULL when it has fewer than two.
char *__get_timestamp_from_log_line(const char *line);

// One A query for `name` through the system resolver: 1 when the answer has response code 0 and
// records, 0 when its response code is not 0, -1 on any failure or an empty answer.
int lookup_dns(const char *name);
// The same query sent only to the name server at `server` (port 53 of an IPv4 or IPv6 address),
// with the system resolver's time-out and attempts; the same results.
int lookup_dns_at(const char *name, const struct sockaddr *server, socklen_t length);

// Adds to the object `parent` an array named `name` of the non-empty strings of `list`; false
// (and no array) when an element cannot be added.
bool add_json_string_list(const char *name, const hf_list *list, hf_json_node *parent);
// Appends the decimal text of `number` to the list, which owns it.
bool append_number_to_list(uint64_t number, hf_list **list);
// Appends or prepends a copy of `text` to the list, which owns it.
bool append_text_to_list(const char *text, hf_list **list);
bool prepend_text_to_list(const char *text, hf_list **list);

// True when the first `prefix` bits of `address` (4 bytes for family 2, 16 for family 10) equal
// those of the address text `network`. Family 2 takes a prefix of at most 32, family 10 at most
// 128; anything else is refused with EINVAL.
bool ip_in_subnet(const void *address, const char *network, int prefix, int family);

// The text with every control character replaced by '?', for the report's list output.
std::string printable_text(const char *text);
