// What the rule modules share: the tests of state fields that every rule makes first, the
// trimming of a state text, and the calls of the slots of the rule hook table that the list and
// provider rules are made of.
//
// The state's texts come from the client and may hold anything; nothing here keeps them. The
// callers' reasons are logged in the caller's name (RULE_SITE), as the caller's own lines.
#pragma once

#include <strings.h>

#include "engine/hfspamrule.h"
#include "engine/smtp_state.h"

// Where a rule function calls from: its name, source file and line, for its log lines.
struct rule_site {
    const char *function;
    const char *file;
    int line;
};
#define RULE_SITE (rule_site{__func__, __FILE_NAME__, __LINE__})

// True for a present, non-empty text.
inline bool rule_has_text(const char *text) { return text != nullptr && *text != '\0'; }

// True for the senders a bounce arrives with: none, an empty one, or "(null)" in any letter
// case. Rules judge such a sender as the bounce sender, never as a malformed address.
inline bool rule_is_bounce_sender(const char *sender) {
    return !rule_has_text(sender) || strcasecmp(sender, "(null)") == 0;
}

// Trims the white space around a state text (HELO, sender) in place when the text begins or ends
// with a blank; the pointer stays, so every later reader sees the trimmed text. An empty or
// absent text stays as it is.
void rule_trim_blank_ends(char **text);

// True when a client's country can be judged: present, not empty and not the catch-all "**"
// of an unknown country. Otherwise the debug line that says why, in the caller's name.
bool rule_country_known(rule_site site, const char *country);

// The answer of a hook slot; an empty slot means no hit. The state is handed on unchecked.
inline bool rule_call_hook(rule_hook hook, smtp_state *state) {
    return hook != nullptr && hook(state);
}

// The same for a rule that refuses a NULL state (the text for EINVAL, no hit).
bool rule_ask_hook(rule_site site, smtp_state *state, rule_hook hook);

// A list rule over one text field of the state: no hit for a NULL state (EINVAL) or when the
// field is absent or empty (the debug line `missing`); otherwise the debug line
// "<checking> [<value>]" and the hook's answer.
bool rule_ask_list_hook(rule_site site, smtp_state *state, char *smtp_state::*field,
                        const char *missing, const char *checking, rule_hook hook);
