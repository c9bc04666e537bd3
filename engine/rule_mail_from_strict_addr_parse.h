// The rule mail_from_strict_addr_parse: fires when the sender is not a valid address. A bounce
// sender (none, empty or "(null)") is valid.
//
// The result is cached in the state's `rfc` (1 valid, 2 invalid) and trusted by every later call
// for the same request.
//
// The check function of a registry rule (the `eval` of a spam_rule): true when the rule fires.
// A NULL state is refused with the text for EINVAL and gives no hit. Every field it reads comes
// from the client; the reasons are debug lines.
#pragma once

#include "engine/smtp_state.h"

bool rule_mail_from_strict_addr_parse(smtp_state *state);
