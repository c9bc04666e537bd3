// The connect-stage rule check_connection_confirmed_dyna: check_confirmed_dyna for clients that
// connected to port 25; any other port (or none) gives no hit. A missing state is an error line
// (EINVAL) and no hit.
#pragma once

#include "engine/smtp_state.h"

bool rule_check_connection_confirmed_dyna(smtp_state *state);
