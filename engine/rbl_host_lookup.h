// DNS block-list lookups: is the client IPv4 address of an SMTP session state listed by a zone?
//
// The question is the usual one: an A query for the four octets of the address in reverse order
// under the zone ("10.2.0.192.zone." for 192.0.2.10), and an answer inside 127.0.0.0/24 means
// listed. The query name is built from the parsed address, so only a whole, valid IPv4 address
// ever makes a query; IPv6 clients are never listed. Zones come from the administrator's
// `rbl.enabled`; a trailing dot on a zone is dropped before the name is built.
//
// Each call makes one query through the system resolver (no cache); the DNS option byte is the
// one in rule_hook_table. Every failure is an error line and counts as not listed, so a block
// list that does not answer never blocks mail.
#pragma once

#include "engine/smtp_state.h"

// The query name for the state's client IP under `zone`, as a new heap string the caller frees;
// NULL on failure.
char *quorvane_rbl_host(const smtp_state *state, const char *zone);
// True when `zone` lists the state's client IP; false when it does not or anything fails.
bool is_rbl_hit(const smtp_state *state, const char *zone);
