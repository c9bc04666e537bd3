// Rule descriptors, the process-wide rule registry and hook table, and rejection notices.
//
// A `spam_rule` names one check of the engine: its name (the key of enabled-rule lists, flag-only
// lists, custom rejection files and logs), its check function, its default rejection message
// with placeholders, and four flags saying whether the check runners may run it for
// authenticated sessions, bounces, localhost clients and IPv6 clients. `rule_list` holds the
// registered descriptors in registration order and owns them (release each with destroy_rule);
// it is NULL until engine start-up builds it.
//
// `rule_hook_table` is the one table of function pointers through which the rules reach list
// files, pattern files and provider checks without knowing where those live, plus the recipient
// log hook and the rejection-text provider. It is all zero until set_rule_hooks fills it; an
// absent rule hook makes every rule that uses it report no hit. Both globals are written once
// at start-up, before the first request, and only read afterwards (the system has no threads).
//
// build_rejection_notice turns a fired rule into the text of the SMTP rejection. The state's
// fields (IP, reverse name, HELO, sender, recipient) come from the client and are untrusted: they
// are inserted as they are, in one pass over the template, so a placeholder inside them is never
// expanded. The notice is a new heap string the caller frees (normally by storing it in the
// state's `rejection`).
//
// Bad arguments are error lines with the system's text for EINVAL, allocation failures with the
// text for ENOMEM; the result is then NULL.
#pragma once

#include <cstdint>

#include "engine/smtp_state.h"
#include "library/hf_list.h"

// A rule's check: true when the rule fires for the state.
using rule_eval = bool (*)(smtp_state *state);
// A hook of the table: true when the state's value is listed or the provider test hits.
using rule_hook = bool (*)(smtp_state *state);
// Writes the per-recipient log line and counters; `type` is a log_type.
using recipient_log_hook = void (*)(smtp_state *state, const char *reason, uint32_t type);
// The custom rejection text of a rule as a new heap string, or NULL for the rule's own message.
using rejection_text_provider = char *(*)(const char *rule_name, const smtp_state *state);

struct spam_rule {
    char *name;
    rule_eval eval;  // NULL for the rules whose test lives elsewhere (rate limits, block lists)
    char *message;
    uint8_t allow_mua;
    uint8_t allow_ndr;
    uint8_t allow_localhost;
    uint8_t allow_ipv6;
};

// The slots in the order set_rule_hooks takes them; each is named after the hook that engine
// start-up puts there.
struct rule_hook_table {
    uint8_t dns_option;  // passed as the option byte of the rules' DNS lookups
    rule_hook dynaregex_hook;
    rule_hook spamregex_hook;
    rule_hook confirmedregex_hook;
    rule_hook fromwhitelist_hook;
    rule_hook fromblacklist_hook;
    rule_hook headerfromblacklist_hook;
    rule_hook helowhitelist_hook;
    rule_hook heloblacklist_hook;
    rule_hook hostnameblacklist_hook;
    rule_hook ipwhitelist_hook;
    rule_hook ipblacklist_hook;
    rule_hook countryblacklist_hook;
    rule_hook towhitelist_hook;
    rule_hook ipauthwhitelist_hook;
    rule_hook userauthwhitelist_hook;
    rule_hook attachmentblacklist_hook;
    rule_hook authamazon_hook;
    rule_hook authazure_hook;
    rule_hook authgoogle_hook;
    rule_hook authtarn_hook;
    ::recipient_log_hook recipient_log_hook;
    ::rejection_text_provider rejection_text_provider;
};

extern struct rule_hook_table rule_hook_table;
// The registry: entries hold spam_rule pointers, in registration order.
extern hf_list *rule_list;

// Stores all 23 values into rule_hook_table, in slot order; absent pointers are allowed.
void set_rule_hooks(uint8_t dns_option, rule_hook dynaregex, rule_hook spamregex,
                    rule_hook confirmedregex, rule_hook fromwhitelist, rule_hook fromblacklist,
                    rule_hook headerfromblacklist, rule_hook helowhitelist, rule_hook heloblacklist,
                    rule_hook hostnameblacklist, rule_hook ipwhitelist, rule_hook ipblacklist,
                    rule_hook countryblacklist, rule_hook towhitelist, rule_hook ipauthwhitelist,
                    rule_hook userauthwhitelist, rule_hook attachmentblacklist,
                    rule_hook authamazon, rule_hook authazure, rule_hook authgoogle,
                    rule_hook authtarn, recipient_log_hook recipient_log,
                    rejection_text_provider provider);

// The registry: a new list of the descriptors of every rule the engine knows, in registration
// order (the order in which the recipient checks run the enabled rules), each with its check
// function, flags and default message (linking to the rule's page on the best-practices site of
// the build, QV_BEST_PRACTICES_SITE); a descriptor that cannot be made is left out. NULL when
// not even one could be made. The caller owns the list and its descriptors (destroy_rule).
hf_list *create_rule_list();

// A new descriptor with copies of `name` and `message`; NULL for an absent or empty name or
// message, or when memory runs out.
spam_rule *new_rule(const char *name, rule_eval eval, uint8_t allow_mua, uint8_t allow_ndr,
                    uint8_t allow_localhost, uint8_t allow_ipv6, const char *message);
// Frees the name, the message and the record; NULL is ignored.
void destroy_rule(spam_rule *rule);
// strcmp of the rule's name against `text`; -1 when either is absent.
int rule_name_compare(const spam_rule *rule, const char *text);

// The notice of a fired rule: the provider's text for the rule (when a provider is given and has
// one) or the rule's message, with %IP%, %RDNS%, %HELO%, %FROM%, %RCPT% and %TO% replaced by the
// state's values ("unknown" for an absent field; %IP% stays when the state has no IP).
char *build_rejection_notice(const spam_rule *rule, const smtp_state *state,
                             rejection_text_provider provider);
