// The AUTH-stage check block_auth_google: the client is a rented compute host of the second cloud
// provider known by its host names, by its reverse names (hook slot authgoogle_hook).
//
// A rule function of the AUTH stage: the hook's answer (true = the check hits). The state goes to
// the hook unchecked; an empty slot gives no hit.
#pragma once

#include "engine/smtp_state.h"

bool rule_block_auth_google(smtp_state *state);
