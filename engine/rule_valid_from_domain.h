// The rule valid_from_domain: fires when the sender has no '@', when its domain is not a valid
// domain, or when the domain has neither an A nor an MX record. A domain that is an IP address
// passes; a bounce sender (empty or "(null)") is not judged.
//
// A sender that begins or ends with a blank is trimmed in the state first, in place. The answer
// of DNS (and the pass of an IP address) is cached in the state's `mail_resolves` and trusted by
// every later call for the same request; syntax failures and lookup failures cache nothing. The
// option byte of the rule hook table goes to the lookup.
//
// The check function of a registry rule (the `eval` of a spam_rule): true when the rule fires.
// A NULL state or a missing sender is refused with the text for EINVAL (an error line) and
// gives no hit. Every field it reads comes from the client; the reasons are debug lines.
#pragma once

#include "engine/smtp_state.h"

bool rule_valid_from_domain(smtp_state *state);
