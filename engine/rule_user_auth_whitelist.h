// The AUTH-stage exemption user_auth_whitelist: the authenticated user is on the authentication
// user white list of the administrator or of the level being checked (hook slot
// userauthwhitelist_hook).
//
// A rule function: the hook's answer (true = listed). A NULL state is refused with the text for
// EINVAL; an empty slot gives no hit.
#pragma once

#include "engine/smtp_state.h"

bool rule_user_auth_whitelist(smtp_state *state);
