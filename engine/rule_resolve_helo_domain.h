// The rule resolve_helo_domain: fires when the HELO is not a valid domain (as valid_helo_domain
// judges it, trimming included) or names a domain that has neither an A nor an MX record.
//
// The answer of DNS is cached in the state's `helo_resolves` (YES or NO) and trusted by every
// later call for the same request, so the question is asked at most once; a lookup failure gives
// no hit and caches nothing. The option byte of the rule hook table goes to the lookup.
//
// The check function of a registry rule (the `eval` of a spam_rule): true when the rule fires.
// A NULL state or a missing HELO is refused with the text for EINVAL (an error line) and gives
// no hit. Every field it reads comes from the client; the reasons are debug lines.
#pragma once

#include "engine/smtp_state.h"

bool rule_resolve_helo_domain(smtp_state *state);
