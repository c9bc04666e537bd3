// The mail composer: short notification mails built from templates and handed to the local
// sendmail-compatible program.
//
// A template is a complete message (header lines, one empty line, the body) with LF or CR LF
// line ends. Sending fills it in: the host name is added to the Subject line (server
// identification, on by default), every binding replaces its placeholder everywhere, in the order
// the bindings were made, then "{{DATE}}" and "{{MESSAGEID}}" are filled. The extra headers go
// after the template's own; the result is written to sendmail's standard input.
//
// Ownership: hf_mailer_create returns a record released with hf_mailer_destroy, which frees
// everything the record owns. Setters with a copy flag copy the value when it is set and
// otherwise take over the caller's malloc'd allocation (lists: the list and its strings), which
// the record then frees; on failure nothing is taken over. hf_mailer_add_bind_data without the
// copy flag only refers to the caller's value, which must outlive the sending.
//
// Untrusted input: addresses, bound values and extra header lines. Addresses must pass the
// address syntax check and may not begin with '-'; extra headers must be single header lines;
// a bound value that holds CR or LF is refused where its placeholder stands in the headers.
//
// Failures: bad arguments are logged with the text for EINVAL and give false or NULL; refused
// addresses and headers are reported at debug level by the checks; a sendmail that cannot be
// started, fails or dies is logged. No send is retried.
#pragma once

#include <cstdint>
#include <cstdio>

#include "library/hf_hashmap.h"
#include "library/hf_list.h"

enum class hf_mailer_type : int32_t { UNKNOWN = 0, SENDMAIL = 1 };
enum class hf_mailer_source : int32_t { UNKNOWN = 0, TEMPLATE_STRING = 1, TEMPLATE_FILE = 2 };

struct hf_mailer {
    hf_mailer_type mailer_type;
    bool (*send)(hf_mailer *mailer);  // the transport's send operation
    bool (*available)();              // the transport's availability test
    hf_mailer_source source_type;
    char *source;                     // template text or template path
    hf_hashmap *bind_data;            // placeholder -> value text, in binding order
    char *sender;
    hf_list *recipients;              // address strings
    char *subject;                    // set by no operation; released with the record
    hf_list *headers;                 // extra header lines
    char *body;                       // the message as rendered by the last send
    bool server_identification;       // add " (<host name>)" to the Subject line
};

hf_mailer *hf_mailer_create(hf_mailer_type type);
// A record for the sendmail-compatible program.
hf_mailer *hf_mailer_create_default();
void hf_mailer_destroy(hf_mailer *mailer);

// Stores the type; true when it names a known transport, whose operations are installed.
bool hf_mailer_set_mailer(hf_mailer *mailer, hf_mailer_type type);
// A template text, or the path of a template file (which must be a regular file).
bool hf_mailer_set_template_ex(hf_mailer *mailer, hf_mailer_source type, const char *source,
                               bool copy);

// Replaces all bindings by `map` (not empty; a copy or the map itself).
bool hf_mailer_set_bind_data(hf_mailer *mailer, hf_hashmap *map, bool copy);
// Binds `placeholder` to `value`, replacing an earlier value.
bool hf_mailer_add_bind_data(hf_mailer *mailer, const char *placeholder, const char *value,
                             bool copy);
bool hf_mailer_clear_bind_data(hf_mailer *mailer);

bool hf_mailer_set_sender(hf_mailer *mailer, const char *address, bool copy);
bool hf_mailer_add_recipient(hf_mailer *mailer, const char *address, bool copy);
// Replaces the recipients when every address in `list` is acceptable.
bool hf_mailer_set_recipients(hf_mailer *mailer, hf_list *list, bool copy);
bool hf_mailer_clear_recipients(hf_mailer *mailer);

bool hf_mailer_add_header(hf_mailer *mailer, const char *header, bool copy);
// Replaces the extra headers when every line in `list` is a header.
bool hf_mailer_set_headers(hf_mailer *mailer, hf_list *list, bool copy);
bool hf_mailer_clear_headers(hf_mailer *mailer);

bool hf_mailer_set_server_identification(hf_mailer *mailer, bool on);

// Renders the template and hands the message to the transport; true when it took it.
bool hf_mailer_send(hf_mailer *mailer);

// A debug listing of the record.
void hf_mailer_dump(FILE *stream, const hf_mailer *mailer);

// The sendmail transport. Available when one of the known sendmail paths below the installation
// root is an executable regular file; sending runs that very program, never one found through
// PATH.
bool __sendmail_available();
bool __sendmail_send(hf_mailer *mailer);
// True when the first line of `text` is a header line ("Name: value") and `text` holds no CR or
// LF at all.
bool __is_header(const char *text);
