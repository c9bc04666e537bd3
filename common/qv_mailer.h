// The product's use of the mail composer: templates installed in
// /etc/quorvane/email/template/, and mails to the administrator, whose address comes from the
// control file admin_email (the sender from qv_sender_address when that holds a valid address,
// else the administrator's). Results as for the composer.
//
// Untrusted input: a template name may come from a command line and becomes a path component,
// so it must be a strict name (qv_valid_template_name); any other is refused with an error line.
// Nothing else is logged here beyond what the composer logs.
#pragma once

#include <string>

#include "library/hf_mailer.h"

// True for a template name: 1 to 255 ASCII letters, digits, '_', '-' and '.', the first a letter
// or a digit (so never "..", never a '/').
bool qv_valid_template_name(const char *name);
// Sets the template to the installed file `name`.
bool qv_mailer_set_template_file(hf_mailer *mailer, const char *name);
// The administrator's address (admin_email, trimmed) into *admin, and the sender into *sender:
// qv_sender_address (trimmed) when it holds a valid address that does not begin with '-', else
// the administrator's. False when admin_email is not a regular file that can be read; the
// administrator's address itself is not checked here.
bool qv_admin_addresses(std::string *admin, std::string *sender);
// Sends to the administrator, binding "{{SENDER}}" and "{{RECIPIENT}}".
bool qv_mailer_send_to_admin(hf_mailer *mailer);
