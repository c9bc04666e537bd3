// The verdict of each SMTP stage: what the connection child (qvd-funcs.h) calls by stage.
//
// Each verdict function takes the SMTP session state built from the request, completes its
// derived client data (local host, IPv6, routable, country, reverse names), sets the check
// context (the level the checks read and the hosting users' log directories), runs the engine's
// checks in a fixed order, writes the log lines and counters of the outcome and sets the verdict
// that the child sends back: 1 passed, 2 exempt, 3 quarantine, 4 not passed, while 0 leaves the
// request unanswered.
//
// The recipient verdict (is_spam) runs, in order: the exempt network of the build (nothing is
// answered), the inbound (per client IP) and outbound (per AUTH user) rate limits, the
// administrator's exemptions, the recipient's own disabling white list, the administrator's black
// lists, the user's exemptions, then the block and flag checks: the administrator's block maps
// and rules, the recipient's hosting user's block maps and rules, the DNS block lists. A blocking
// hit ends the verdict; the first flag-only hit is held and ends in quarantine when nothing
// blocks. Every recipient is counted towards the rate limits, and a spam verdict adds the penalty
// weight of "rl_spam_amount" / "ra_spam_amount".
//
// Settings are read anew at each call from "/etc/quorvane/control/" (below the installation
// root): the rate-limit settings through the rate limiter's reader, every limit clamped to 65535;
// a missing setting reads as 0. A hosting user's level is the home the domain protection database
// gives for the recipient's (or sender's, or AUTH user's) domain: its name lists are read through
// the list layer (capped, without following links, only the user's own files), block-map names
// from it must be all digits, and its log and counter files are opened without following links.
//
// Every text of the state comes from the SMTP client and is untrusted. An error of an engine check
// never rejects mail by itself: the verdict falls back to a held quarantine hit or to what was
// reached so far. Bad arguments are logged with the system's text for EINVAL.
#pragma once

#include <cstdint>

#include "engine/smtp_state.h"

// CONNECT on port "25": exempt (2) by the IP white list, not passed (4) when a connect rule hits
// (logged as SPAM), else passed (1). True when it set the verdict.
bool is_connect_block(smtp_state *state, uint32_t *verdict);
// AUTH stage, and CONNECT on ports "587" and "465": true when the session is refused (the caller
// answers 4), false when it passes (1). Writes the authentication log line.
bool is_auth_block(smtp_state *state);
// RCPT stage, one recipient: true when it blocked or quarantined; the verdict tells which.
bool is_spam(smtp_state *state, uint32_t *verdict);
// End-of-data stage: true when it set the verdict; false leaves the caller to answer 1.
bool is_data_block(smtp_state *state, uint32_t *verdict);

// Derived client data: the bounce flag, local host, IPv6, routable, the country (when unset) and
// the reverse names (when not looked up yet).
bool __populate_state(smtp_state *state);
// The configuration directory ("<home>/quorvane/") of the hosting user who protects the domain
// of `address`, as a new heap string; NULL when the address has no domain or the domain is not
// protected.
char *__fetch_user_home(const char *address);
// Adds to the state's log_prefix, each once: the "logs" directory of `home` (when given), of the
// sender's and of the AUTH user's configuration directory. False (list emptied) on no memory.
bool __assemble_log_paths(const char *home, smtp_state *state);

// Whether the session is exempt from the inbound limit: IPv6, local host, authenticated, a mail
// user agent, or an IP listed in "/etc/quorvane/rl_whitelist.lst".
bool is_inbound_ratelimit_exempt(const smtp_state *state);
// Whether the session is exempt from the outbound limit: no AUTH user, a user matching
// "/etc/quorvane/ra_whitelist.lst", or (with "ra_exclude_internal") a local recipient domain.
bool is_outbound_ratelimit_exempt(const char *recipient, const char *auth_user);
// Queues the penalty of a spam verdict for the key: the direction's spam amount less one (255
// when the setting is missing, negative or above 256; nothing for 1).
void add_spam_amount(int direction, const char *key);

// The user-level block-map and rule checks at the configuration directory `home`; each moves
// the state's level there. True when the checks ran (the hit is in the state).
bool user_qbl(smtp_state *state, const char *home);
bool user_spam_hit(smtp_state *state, const char *home);
// Every recipient-level check of one recipient at the end-of-data stage, stopping at the first
// that hits: true when one hit (flag-only hits count).
bool check_recipient_hits(smtp_state *state, const char *home);
