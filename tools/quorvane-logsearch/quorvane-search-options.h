// The command line of the log search, read once into a search_options record and checked as a
// whole.
//
// qvls_load_options reads the options with the standard option scanner (which reports unknown
// options on standard error itself), checks every value and then the combination. It returns a
// new record that the caller releases with qvls_free_options, or NULL after every reason was
// logged (error lines; the program prints them on standard output). Every text in a returned
// record is a non-empty, trimmed heap copy owned by the record; a text field is NULL when its
// option was not given. All arguments are untrusted.
#pragma once

#include <cstdint>
#include <ctime>

#include "library/hf_list.h"

// Result kinds of the -A -Q -H -I -R filters, as stored in `types`.
enum search_kind : int32_t {
    SEARCH_KIND_SPAM = 1,
    SEARCH_KIND_QUARANTINE = 2,
    SEARCH_KIND_HAM = 3,
    SEARCH_KIND_EXEMPT = 4,
    SEARCH_KIND_RATELIMIT = 5,
};

struct search_options {
    char *dir;               // -D: directory of the main and end-of-data logs; NULL: the default
    char *session_uuid;      // -S
    char *transaction_uuid;  // -T
    char *helo;              // -h, wildcards allowed
    char *sender;            // -f, wildcards allowed
    char *recipient;         // -r, wildcards allowed
    char *auth_user;         // -a, wildcards allowed
    int32_t mua;             // -m / -M: 0 no filter, 1 only "mua" yes, 2 only "mua" no
    char *ip;                // -i, wildcards allowed
    char *port;              // -p
    char *rdns;              // -d, wildcards allowed
    char *start_date;        // -s "YYYY-mm-dd"
    time_t begin;            // -s or -b: start of the time window
    char *end_date;          // -e "YYYY-mm-dd"
    time_t end;              // -e or -z: end of the time window
    hf_list *types;          // result kinds in the order given; each entry's data is the kind
    uint32_t limit;          // -l: most lines to print; 0 = no limit
    uint8_t bounce;          // -E: only bounces
    int64_t offset;          // -o: seconds taken off the date window
    char *country;           // -c: two-letter code
    char *subject;           // -u, wildcards allowed
    char *header_from;       // -F, wildcards allowed
    uint8_t extended;        // -x: joined results
    int32_t search_mode;     // 0 = the main log is read, 1 = the end-of-data log is read
};

// Reads argv with the option string "D:S:T:h:f:r:a:b:z:i:p:d:s:e:l:o:c:u:F:xmMAQHIRE" from its
// start (operands are ignored). NULL when the command line is refused.
search_options *qvls_load_options(int argc, char **argv);
// Frees every text, the kind list and the record; NULL is ignored.
void qvls_free_options(search_options *options);
// The usage text on standard output.
void qvls_usage(const char *program);

// False when the text holds two '*' in a row (true for NULL or empty).
bool valid_wildcards(const char *text);
// A UUID in the 8-4-4-4-12 hexadecimal form, either case.
bool valid_uuid(const char *text);
// An address "u@d" in which '*' may stand for a whole local part or domain.
bool valid_email(const char *text);
