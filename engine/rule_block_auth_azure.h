// The AUTH-stage check block_auth_azure: the client IP lies in the block map of a cloud
// provider's address space (hook slot authazure_hook).
//
// A rule function of the AUTH stage: the hook's answer (true = the check hits). The state goes to
// the hook unchecked; an empty slot gives no hit.
#pragma once

#include "engine/smtp_state.h"

bool rule_block_auth_azure(smtp_state *state);
