// The rule block_mail_from_self: fires when sender and recipient are the same address, letter
// case ignored (a common forgery).
//
// The check function of a registry rule (the `eval` of a spam_rule): true when the rule fires.
// A NULL state is refused with the text for EINVAL and gives no hit. Every field it reads comes
// from the client; the reasons are debug lines.
#pragma once

#include "engine/smtp_state.h"

bool rule_block_mail_from_self(smtp_state *state);
