// The rule ip_whitelist: the client IP is on the IP white list of the level being checked
// (hook slot ipwhitelist_hook).
//
// A rule function: true when the hook answers that the value is listed. A NULL state is refused
// with the text for EINVAL; an empty slot or a missing value gives no hit. The value comes from
// the client; the reasons are debug lines.
#pragma once

#include "engine/smtp_state.h"

bool rule_ip_whitelist(smtp_state *state);
