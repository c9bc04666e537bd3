// The rule block_all_mail: fires for every state, for recipients who accept only white-listed
// mail (the white lists run before it).
//
// The check function of a registry rule (the `eval` of a spam_rule): true when the rule fires.
// A NULL state is refused with the text for EINVAL and gives no hit. Every field it reads comes
// from the client; the reasons are debug lines.
#pragma once

#include "engine/smtp_state.h"

bool rule_block_all_mail(smtp_state *state);
