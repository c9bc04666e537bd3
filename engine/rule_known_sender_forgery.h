// The rule known_sender_forgery: fires when the sender's domain is restricted by the known sender
// forgery definitions (/etc/quorvane/control/valid_domain_ips) and the client IP lies outside
// every network given for it. The definitions are read anew at every check; a missing file, an
// empty sender or a client without an IP address gives no hit.
//
// The check function of a registry rule (the `eval` of a spam_rule): true when the rule fires.
// A NULL state is refused with the text for EINVAL and gives no hit. Every field it reads comes
// from the client; the reasons are debug lines.
#pragma once

#include "engine/smtp_state.h"

bool rule_known_sender_forgery(smtp_state *state);
