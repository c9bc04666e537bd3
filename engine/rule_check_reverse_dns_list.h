// The rule check_reverse_dns_list: fires when every PTR name of the client matches the patterns
// of host names that were abusive in the past and none is exempt. The test is hook slot 2 of the
// rule hook table; the rule makes sure the client's PTR names are known first (looked up once per
// request and cached in the state) and gives no hit while the slot is empty. A missing state is
// an error line (EINVAL) and no hit.
#pragma once

#include "engine/smtp_state.h"

bool rule_check_reverse_dns_list(smtp_state *state);
