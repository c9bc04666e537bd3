// The end-of-data rule fake_bounce_undisclosed_rcpts: fires for a bounce (the state's `ndr`)
// whose To: or Cc: header is one of the undisclosed-recipients values, or that has neither
// header; a real bounce names its recipient.
//
// A rule function: true when the rule fires. A NULL state is refused with the text for EINVAL
// and gives no hit. The header values come from the message; the reasons are debug lines.
#pragma once

#include "engine/smtp_state.h"

bool rule_fake_bounce_undisclosed_rcpts(smtp_state *state);

// True when the whole header value is "undisclosed-recipients:;", "undisclosed-recipients: ;" or
// "recipient list not shown: ;", letter case ignored. An absent or empty value is refused with
// the text for EINVAL (an error line) and gives false.
bool __header_is_undisclosed(const char *value);
