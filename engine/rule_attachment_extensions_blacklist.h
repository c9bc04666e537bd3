// The rule attachment_extensions_blacklist: an attachment's name ends with an entry of the
// attachment black list of the level being checked (hook slot attachmentblacklist_hook); an
// end-of-data rule.
//
// A rule function: the hook's answer (true = listed). A NULL state is refused with the text for
// EINVAL; an empty slot gives no hit.
#pragma once

#include "engine/smtp_state.h"

bool rule_attachment_extensions_blacklist(smtp_state *state);
