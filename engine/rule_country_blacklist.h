// The rule country_blacklist: the client's country, as the state already holds it, is on the
// country black list of the level being checked (hook slot countryblacklist_hook). The country is
// not looked up here: an unknown one ("**" or none) gives no hit.
//
// A rule function: true when the hook answers that the country is listed. A NULL state is
// refused with the text for EINVAL; an empty slot gives no hit. The reasons are debug lines.
#pragma once

#include "engine/smtp_state.h"

bool rule_country_blacklist(smtp_state *state);
