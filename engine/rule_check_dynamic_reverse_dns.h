// The rule check_dynamic_reverse_dns: fires when every PTR name of the client matches the
// dynamic-host patterns and none is exempt. The test is hook slot 1 of the rule hook table; the
// rule makes sure the client's PTR names are known first (looked up once per request and cached
// in the state) and gives no hit while the slot is empty. A missing state is an error line
// (EINVAL) and no hit.
#pragma once

#include "engine/smtp_state.h"

bool rule_check_dynamic_reverse_dns(smtp_state *state);
