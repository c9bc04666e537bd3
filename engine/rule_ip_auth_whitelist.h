// The AUTH-stage exemption ip_auth_whitelist: the client IP is on the authentication IP white
// list of the administrator or of the level being checked (hook slot ipauthwhitelist_hook).
//
// A rule function: the hook's answer (true = listed). A NULL state is refused with the text for
// EINVAL; an empty slot gives no hit.
#pragma once

#include "engine/smtp_state.h"

bool rule_ip_auth_whitelist(smtp_state *state);
