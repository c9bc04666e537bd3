// The end-of-data rule fake_bounce_multi_rcpts: fires for a bounce (the state's `ndr`) whose
// recipient count is not exactly one; a real bounce goes back to one sender.
//
// A rule function: true when the rule fires. A NULL state is refused with the text for EINVAL
// and gives no hit. The reasons are debug lines.
#pragma once

#include "engine/smtp_state.h"

bool rule_fake_bounce_multi_rcpts(smtp_state *state);
