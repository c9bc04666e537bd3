// The rule rfc_mail_from: fires when the sender is not a valid address, or claims the domain
// localhost or localhost.localdomain (any letter case) while the client is not 127.0.0.1. A
// bounce sender (none, empty or "(null)") is skipped; a local part at localhost is judged as an
// address, so such a sender passes from 127.0.0.1.
//
// A sender that begins or ends with a blank is trimmed in the state first, in place, so later
// rules and the logs see the trimmed address. The cache `rfc` is neither read nor written: a
// bounce sender is skipped whether or not the strict syntax test has run.
//
// The check function of a registry rule (the `eval` of a spam_rule): true when the rule fires.
// A NULL state is refused with the text for EINVAL and gives no hit. Every field it reads comes
// from the client; the reasons are debug lines.
#pragma once

#include "engine/smtp_state.h"

bool rule_rfc_mail_from(smtp_state *state);
