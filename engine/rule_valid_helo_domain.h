// The rule valid_helo_domain: fires when the HELO is not a valid domain name (an empty HELO
// included) or is exactly "localhost.localdomain". A missing HELO is not judged here.
//
// A HELO that begins or ends with a blank is trimmed in the state first, in place, so later
// rules and the logs see the trimmed name.
//
// The check function of a registry rule (the `eval` of a spam_rule): true when the rule fires.
// A NULL state is refused with the text for EINVAL and gives no hit. Every field it reads comes
// from the client; the reasons are debug lines.
#pragma once

#include "engine/smtp_state.h"

bool rule_valid_helo_domain(smtp_state *state);
