// The rule require_helo: fires when the client gave no HELO or an empty one.
//
// The check function of a registry rule (the `eval` of a spam_rule): true when the rule fires.
// A NULL state is refused with the text for EINVAL and gives no hit. Every field it reads comes
// from the client; the reasons are debug lines.
#pragma once

#include "engine/smtp_state.h"

bool rule_require_helo(smtp_state *state);
