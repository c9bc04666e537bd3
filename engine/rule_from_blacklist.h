// The rule from_blacklist: the sender is on the sender black list of the level being checked
// (hook slot fromblacklist_hook).
//
// A rule function: the hook's answer (true = listed). A NULL state is refused with the text for
// EINVAL; an empty slot gives no hit.
#pragma once

#include "engine/smtp_state.h"

bool rule_from_blacklist(smtp_state *state);
