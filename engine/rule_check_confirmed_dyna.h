// The rule check_confirmed_dyna: fires when every PTR name of the client matches the confirmed
// dynamic-host patterns and none is exempt. The test is hook slot 3 of the rule hook table; the
// rule makes sure the client's PTR names are known first (looked up once per request and cached
// in the state) and gives no hit while the slot is empty. A missing state is an error line
// (EINVAL) and no hit.
#pragma once

#include "engine/smtp_state.h"

bool rule_check_confirmed_dyna(smtp_state *state);
