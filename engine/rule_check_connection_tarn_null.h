// The connect-stage rule check_connection_tarn_null: fires for a client that connected to
// port 25 from a public IPv4 address listed in the block map "/var/cache/qbl/45". A missing
// map lists nobody. A missing state is an error line (EINVAL) and no hit.
#pragma once

#include "engine/smtp_state.h"

bool rule_check_connection_tarn_null(smtp_state *state);
