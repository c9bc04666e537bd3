// The rule check_dynamic_reverse_dns_default: fires when every PTR name of the client holds its
// address as four groups of one to three digits joined by '-', '_' or '.' (the names that access
// providers give their dynamic addresses) and no name is exempt by
// "/etc/quorvane/dynaregex/exempt.cregexes". The first name that is not such a name, or is
// exempt, becomes the state's rdns. The PTR lookup is shared with the other rules of the request
// through the state's cache. A missing state is an error line (EINVAL) and no hit.
#pragma once

#include "engine/smtp_state.h"

bool rule_check_dynamic_reverse_dns_default(smtp_state *state);
