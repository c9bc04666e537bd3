// The rule block_ip_in_addr: fires when the domain part of the sender or of the recipient is a
// bare IPv4 or IPv6 address (an address literal in square brackets does not count).
//
// The check function of a registry rule (the `eval` of a spam_rule): true when the rule fires.
// A NULL state is refused with the text for EINVAL and gives no hit. Every field it reads comes
// from the client; the reasons are debug lines.
#pragma once

#include "engine/smtp_state.h"

bool rule_block_ip_in_addr(smtp_state *state);
