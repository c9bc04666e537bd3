// The rule from_header_blacklist: the address of the From: header is on the sender black list of
// the level being checked (hook slot headerfromblacklist_hook); an end-of-data rule.
//
// A rule function: the hook's answer (true = listed). A NULL state is refused with the text for
// EINVAL; an empty slot gives no hit.
#pragma once

#include "engine/smtp_state.h"

bool rule_from_header_blacklist(smtp_state *state);
