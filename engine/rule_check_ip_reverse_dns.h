// The rule check_ip_reverse_dns: fires when the client's IP has no PTR name (no such name, or an
// answer without names), looking the names up when no earlier rule of the request has, and
// caching the answer for the others. A DNS failure is cached as TEMPFAIL and never fires. A
// missing state is an error line (EINVAL) and no hit.
#pragma once

#include "engine/smtp_state.h"

bool rule_check_ip_reverse_dns(smtp_state *state);
