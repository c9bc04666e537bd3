// The rule block_nonauth_ipv6: fires for an IPv6 client that neither authenticated nor is the
// local host.
//
// The check function of a registry rule (the `eval` of a spam_rule): true when the rule fires.
// A NULL state is refused with the text for EINVAL and gives no hit. Every field it reads comes
// from the client; the reasons are debug lines.
#pragma once

#include "engine/smtp_state.h"

bool rule_block_nonauth_ipv6(smtp_state *state);
