// The rule local_require_auth: fires when the sender's domain is one of the machine's local
// domains (/etc/localdomains) but the session is not authenticated.
//
// The check function of a registry rule (the `eval` of a spam_rule): true when the rule fires.
// A NULL state is refused with the text for EINVAL and gives no hit. Every field it reads comes
// from the client; the reasons are debug lines.
#pragma once

#include "engine/smtp_state.h"

bool rule_local_require_auth(smtp_state *state);
