// The rule valid_ptr: fires when the client has no acceptable PTR name, that is none that is a
// valid domain other than "localhost.localdomain". The first acceptable name becomes the state's
// rdns. A lookup made here is cached only when it finds names, so the rule fires for a client
// without names when it is the first rule of the request to ask, and gives no hit once another
// rule has cached the answer NO. A missing state is an error line (EINVAL) and no hit.
#pragma once

#include "engine/smtp_state.h"

bool rule_valid_ptr(smtp_state *state);
