// The rule helo_whitelist: the HELO is on a HELO white list (hook slot helowhitelist_hook,
// which engine start-up leaves empty, so the rule never fires there).
//
// A rule function: true when the hook answers that the value is listed. A NULL state is refused
// with the text for EINVAL; an empty slot or a missing value gives no hit. The value comes from
// the client; the reasons are debug lines.
#pragma once

#include "engine/smtp_state.h"

bool rule_helo_whitelist(smtp_state *state);
