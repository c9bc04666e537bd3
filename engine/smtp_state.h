// The SMTP session state: everything the engine knows about one request, that is one SMTP stage
// of one message (or one end-of-data statistics report).
//
// The packet converter creates a record, the verdict functions and checks fill in derived data
// and the hit, the message logs read it, and whoever created it destroys it once the answer is
// out. The record owns every text and list in it except `rdns`, which borrows one name of
// `ptr_list` (or of an earlier list kept for it); whoever replaces a text frees the old one
// first, and a new PTR list goes in through smtp_state_set_ptr_list. Texts are NUL-terminated heap
// strings (NULL when unknown), lists are `hf_list`s of heap strings (NULL when empty).
//
// The texts come from the mail server's command line through the socket and are untrusted: the
// printers below make them printable. The check context names the level being checked twice:
// config_dir is its path, for messages and for the log directories; config_home and
// config_owner are what every read of a hosting user's tree goes through (smtp_state_tree).
//
// Failures are reported through the error log call; constructors return NULL.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "engine/quorvane-file.h"
#include "library/hf_list.h"

// The stage of a request.
enum smtp_stage : uint32_t {
    SMTP_STAGE_UNKNOWN = 0,
    SMTP_STAGE_INIT = 1,
    SMTP_STAGE_AUTH = 2,
    SMTP_STAGE_HELO = 3,
    SMTP_STAGE_MAIL = 4,
    SMTP_STAGE_RCPT = 5,
    SMTP_STAGE_DATA = 6,
    SMTP_STAGE_EOH = 7,
    SMTP_STAGE_DATAEND = 8,
};

// The cached result of a DNS check; 0 means the lookup has not run yet.
enum resolve_status : uint32_t {
    RESOLVE_UNKNOWN = 0,
    RESOLVE_YES = 1,
    RESOLVE_NO = 2,
    RESOLVE_TEMPFAIL = 3,
};

struct smtp_state {
    char *session_uuid;
    char *ip_addr;
    char *port;
    const char *rdns;  // borrowed: one entry of ptr_list (or rdns_kept), never freed by itself
    char **ptr_list;   // NULL-terminated array of lower-case PTR names
    char *helo;
    char *transaction_uuid;
    char *mail_from;  // NULL, empty or "(null)" mean a bounce
    char *rcpt_to;
    hf_list *rcpt_list;
    char *auth_user;
    char *country;  // "**" when unknown
    char *helo_country;
    char *mail_country;
    uint32_t rfc;  // strict syntax of mail_from: 0 not checked, 1 valid, 2 invalid
    uint8_t mua;
    uint8_t ndr;
    uint8_t tls;
    smtp_stage state;
    resolve_status helo_resolves;
    resolve_status mail_resolves;
    resolve_status rdns_resolves;
    char *config_dir;     // check context: "/etc/quorvane/" or a user's "<home>/quorvane/"
    char *config_home;    // check context: the user's home at the user level; NULL: administrator
    uid_t config_owner;   // check context: the user who owns config_home
    hf_list *log_prefix;  // check context: per-user log directories, each at most once
    char *spam_hit;       // the hit: name of what decided (labels may be appended)
    char *rejection;      // the hit: the rejection notice
    uint8_t flag_only;    // the hit only flags the message
    uint8_t ipv6;
    uint8_t localhost;
    uint8_t routable;
    char *subject_header;
    char *from_header;
    char *from_header_name;
    char *from_header_addr;
    char *to_header;
    hf_list *to_header_name_list;
    hf_list *to_header_addr_list;
    char *cc_header;
    hf_list *cc_header_name_list;
    hf_list *cc_header_addr_list;
    hf_list *attachments_list;
    uint32_t rcpt_count;
    float spam_threshold;
    float spam_score;
    float other_score;
    float hf_score;
    uint8_t evade_sa;
    int32_t hf_count;
    // An earlier ptr_list that rdns still borrows from after a later lookup replaced the list
    // (smtp_state_set_ptr_list); freed with the record.
    char **rdns_kept;
};

// A zeroed record at stage INIT; NULL when it cannot be allocated.
smtp_state *new_smtp_state();
// Frees every owned text and list, the PTR names, then the record. NULL is ignored.
void destroy_smtp_state(smtp_state *state);
// Clears the check context (config_dir, config_home, config_owner, log_prefix) and the hit
// (spam_hit, rejection, flag_only); every other field stays.
void reset_smtp_state(smtp_state *state);
// Clears the hit alone (spam_hit, rejection, flag_only); NULL is ignored.
void smtp_state_clear_hit(smtp_state *state);

// Sets the level the checks read: with a NULL home the administrator level (config_dir
// "/etc/quorvane/" below the installation root), else the tree of the hosting user who owns
// `home`, as the account database gives both (config_dir "<home>/quorvane/"). False when memory
// runs out; the old level then stays.
bool smtp_state_set_level(smtp_state *state, const char *home, uid_t owner);
// The level of the check context for the list functions (quorvane-file.h): the administrator's
// when no home is set. It borrows config_home and is valid until the level changes.
qv_tree smtp_state_tree(const smtp_state *state);

// Makes `names` (a NULL-terminated name array, or NULL) the state's ptr_list and takes it over.
// The old list is freed, unless rdns borrows one of its names: then it is kept for the life of
// the record, so the chosen name stays valid.
void smtp_state_set_ptr_list(smtp_state *state, char **names);

// Printed names; "UNKNOWN" for 0 and for any value outside the enumeration.
const char *smtp_stage_name(uint32_t stage);
const char *resolve_status_name(uint32_t status);

// Writes every field through the info log call, one line each, between two "===========" lines.
void dump_smtp_state(const smtp_state *state);

// A printf-like sink that takes a level first, as the log sink and syslog do.
using state_print_callback = void (*)(int level, const char *format, ...);
// Writes a short summary of the state through `callback` at `level`; every line ends in "\n"
// when `newline` is non-zero. Control characters of the texts reach the sink as '?'.
void print_state(state_print_callback callback, int level, const smtp_state *state, int newline);
