// The AUTH-stage check block_auth_tarn: the client IP lies in one of the block maps of abusive
// authenticating networks (hook slot authtarn_hook).
//
// A rule function of the AUTH stage: the hook's answer (true = the check hits). The state goes to
// the hook unchecked; an empty slot gives no hit.
#pragma once

#include "engine/smtp_state.h"

bool rule_block_auth_tarn(smtp_state *state);
