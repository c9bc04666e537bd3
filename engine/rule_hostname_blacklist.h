// The rule hostname_blacklist: a reverse name of the client is on the host-name black list of the
// level being checked (hook slot hostnameblacklist_hook).
//
// A rule function: the hook's answer (true = listed). A NULL state is refused with the text for
// EINVAL; an empty slot gives no hit.
#pragma once

#include "engine/smtp_state.h"

bool rule_hostname_blacklist(smtp_state *state);
