// The rule require_local_sender_domain: fires when an authenticated session sends from a domain
// that is not one of the machine's local domains (/etc/localdomains).
//
// The check function of a registry rule (the `eval` of a spam_rule): true when the rule fires.
// A NULL state is refused with the text for EINVAL and gives no hit. Every field it reads comes
// from the client; the reasons are debug lines.
#pragma once

#include "engine/smtp_state.h"

bool rule_require_local_sender_domain(smtp_state *state);
